#include "platform/dynlib/embedded.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"

namespace dynlib {

namespace {

// A sealed in-memory file holding `image`, or -1 with errno set.
int sealedCopy(const char* name, std::string_view image) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (int e = fs::WriteAll(fd, image)) {
    close(fd);
    errno = e;
    return -1;
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

errors::Error EmbeddedModule::Load() {
  std::call_once(once_, [this] {
    int fd = sealedCopy(name_, image_);
    if (fd < 0) {
      err_ = errors::New(strfmt::Sprintf("%s: in-memory copy: %s", name_, strfmt::ErrnoText(errno)));
      return;
    }
    // Every reference is resolved now: a library missing on this machine is
    // reported here, not as a crash in the middle of a command.
    std::string path = strfmt::Sprintf("/proc/self/fd/%d", fd);
    // The file stays open for the life of the process: the loader knows an
    // object by the name it was opened by, and a closed descriptor's number
    // (hence the same /proc path) would be reused by the next module.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      close(fd);
      const char* why = dlerror();
      err_ = errors::New(strfmt::Sprintf("%s: %s", name_, why ? why : "unknown error"));
    }
  });
  return err_;
}

void* EmbeddedModule::Symbol(const char* symbol) {
  if (Load()) return nullptr;
  return dlsym(handle_, symbol);
}

void* EmbeddedModule::Need(const char* symbol) {
  const int saved = errno;
  if (errors::Error err = Load()) internal::ExitMissing(err.Message());
  void* addr = dlsym(handle_, symbol);
  if (addr == nullptr) internal::ExitMissing(strfmt::Sprintf("%s has no function %s", name_, symbol));
  errno = saved;
  return addr;
}

}  // namespace dynlib
