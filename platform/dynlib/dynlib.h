// Shared libraries opened on first use instead of at start-up.
//
// Every start of the plug-in (a help page, a completion request) would otherwise
// pay for mapping and relocating libcurl, libarchive and the Windows
// image libraries (wimlib, hivex, libntfs-3g) with their dependency chains
// (GSSAPI, LDAP, libxml2, ICU, fuse, ...), although only the commands that talk
// to a server, read an archive or write a disk need them. The packages that use
// such a C library link its forwarding functions (platform/dynlib/curl, ...):
// each defines the library's own function names, opens the library on the first
// call and resolves the real function once.
//
//   dynlib::Library& lib = ...;          // one static per library
//   if (auto err = lib.Load()) ...       // optional: report a missing library as an error
//   void* f = lib.Need("curl_easy_init");  // the address, or exit naming the package
#pragma once

#include <mutex>
#include <string>

#include "platform/errors/error.h"

namespace dynlib {

class Library {
 public:
  // `soname` is the versioned name the library is opened by ("libcurl.so.4");
  // `package` names the Debian package that installs it, for the error text.
  Library(const char* soname, const char* package) : soname_(soname), package_(package) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the library once; every later call returns the same result.
  errors::Error Load();

  // The address of `symbol`, or nullptr when the library or the symbol is missing.
  void* Symbol(const char* symbol);

  // The address of `symbol` (a function or data). A missing library or symbol
  // ends the process with status 127 after writing the reason (naming the
  // package) to stderr, as the dynamic loader does for a library linked the
  // usual way. errno is left as it was.
  void* Need(const char* symbol);

  const char* Soname() const { return soname_; }

 private:
  const char* soname_;
  const char* package_;
  std::once_flag once_;
  void* handle_ = nullptr;
  errors::Error err_;
};

namespace internal {
// Writes "<program>: <why>" to stderr and ends the process with status 127, as
// the dynamic loader does for a library or symbol that is missing.
[[noreturn]] void ExitMissing(const std::string& why);
}  // namespace internal

}  // namespace dynlib

// Defines `dynlib::Library& fn()` in an unnamed namespace: the library with
// that file name, opened on first use and naming `package` when missing.
#define KR_DYNLIB_LIBRARY(fn, soname, package) \
  namespace {                                  \
  dynlib::Library& fn() {                      \
    static dynlib::Library lib(soname, package); \
    return lib;                                \
  }                                            \
  }

// Defines the C function `name` of library `lib` (a dynlib::Library&) as a
// forwarder: `params` is its parenthesised parameter list with names, `args` the
// same names in parentheses. The real function is looked up on the first call.
#define KR_DYNLIB_FORWARD(lib, ret, name, params, args)                          \
  extern "C" ret name params {                                                   \
    static const auto real = reinterpret_cast<decltype(&::name)>((lib).Need(#name)); \
    return real args;                                                            \
  }
