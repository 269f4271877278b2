// The libcurl functions the plug-in calls, each forwarding to libcurl opened on
// the first call (see platform/dynlib/dynlib.h): the module the plug-in carries
// when the build made one (CMakeLists.txt here), else libcurl.so.4.
#define CURL_DISABLE_TYPECHECK 1  // the type-checking macros would rename the definitions below
#include <curl/curl.h>

#include <cstdarg>

#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/embedded.h"

#if defined(KR_CURL_MODULE)
extern "C" const unsigned char kr_curl_module_begin[];
extern "C" const unsigned char kr_curl_module_end[];

namespace {
dynlib::EmbeddedModule& curlLib() {
  static dynlib::EmbeddedModule module(
      "kr-curl", std::string_view(reinterpret_cast<const char*>(kr_curl_module_begin),
                                  size_t(kr_curl_module_end - kr_curl_module_begin)));
  return module;
}
}  // namespace
#else
KR_DYNLIB_LIBRARY(curlLib, "libcurl.so.4", "libcurl4")
#endif

extern "C" CURLcode curl_global_init(long flags) {
  // A missing library is reported by the call that needs a transfer handle;
  // the plug-in never checks this result.
  static const auto real = reinterpret_cast<decltype(&::curl_global_init)>(curlLib().Need("curl_global_init"));
  return real(flags);
}

KR_DYNLIB_FORWARD(curlLib(), CURL*, curl_easy_init, (void), ())
KR_DYNLIB_FORWARD(curlLib(), void, curl_easy_cleanup, (CURL * h), (h))
KR_DYNLIB_FORWARD(curlLib(), void, curl_easy_reset, (CURL * h), (h))
KR_DYNLIB_FORWARD(curlLib(), CURLcode, curl_easy_perform, (CURL * h), (h))
KR_DYNLIB_FORWARD(curlLib(), const char*, curl_easy_strerror, (CURLcode code), (code))
KR_DYNLIB_FORWARD(curlLib(), curl_slist*, curl_slist_append, (curl_slist * list, const char* s), (list, s))
KR_DYNLIB_FORWARD(curlLib(), void, curl_slist_free_all, (curl_slist * list), (list))

// The option's number tells the type of its one argument (curl.h: CURLOPTTYPE_*):
// long, a data pointer, a function pointer, curl_off_t or a struct curl_blob*.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  static const auto real = reinterpret_cast<decltype(&::curl_easy_setopt)>(curlLib().Need("curl_easy_setopt"));
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {  // objects, strings, lists and functions
    rc = real(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = real(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = real(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO_* takes a pointer to where the answer is written.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static const auto real = reinterpret_cast<decltype(&::curl_easy_getinfo)>(curlLib().Need("curl_easy_getinfo"));
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(h, info, out);
}

KR_DYNLIB_FORWARD(curlLib(), CURLSH*, curl_share_init, (void), ())
KR_DYNLIB_FORWARD(curlLib(), CURLSHcode, curl_share_cleanup, (CURLSH * sh), (sh))

// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take a long (a curl_lock_data); the
// lock functions and the user data are pointers.
extern "C" CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  static const auto real = reinterpret_cast<decltype(&::curl_share_setopt)>(curlLib().Need("curl_share_setopt"));
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = real(sh, option, va_arg(ap, long));
  } else {
    rc = real(sh, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}
