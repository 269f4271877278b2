#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/strfmt/strfmt.h"

namespace dynlib {

errors::Error Library::Load() {
  std::call_once(once_, [this] {
    // Lazy binding: the calls of the library and its chain (libcurl brings
    // GSSAPI, LDAP, SSH, IDN, ...) that allow it are resolved when first made,
    // not all at opening; most of them are never made.
    handle_ = dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = dlerror();
      err_ = errors::New(strfmt::Sprintf("cannot load %s (install the package %s): %s", soname_, package_,
                                         why ? why : "unknown error"));
    }
  });
  return err_;
}

void* Library::Symbol(const char* symbol) {
  if (Load()) return nullptr;
  return dlsym(handle_, symbol);
}

void* Library::Need(const char* symbol) {
  // The forwarded function runs right after this look-up, and some callers read
  // errno after a call that may leave it alone on success (hivex_node_get_child
  // says "not found" with errno 0): opening the library must not change it.
  const int saved = errno;
  std::string why;
  if (errors::Error err = Load()) {
    why = err.Message();
  } else if (void* addr = dlsym(handle_, symbol)) {
    errno = saved;
    return addr;
  } else {
    why = strfmt::Sprintf("%s has no function %s (the package %s is too old)", soname_, symbol, package_);
  }
  internal::ExitMissing(why);
}

void internal::ExitMissing(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::fflush(stderr);
  _exit(127);
}

}  // namespace dynlib
