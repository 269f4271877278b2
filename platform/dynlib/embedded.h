// A shared object carried inside the executable's read-only data and opened on
// first use, so that the plug-in stays one file while a part that few commands
// need (the build engine client with gRPC, protobuf and OpenSSL) is loaded and
// relocated only by the commands that use it.
//
// The bytes are copied into an anonymous in-memory file (memfd_create), sealed
// against any further change, and opened from /proc/self/fd: no path on disk is
// written or trusted, and nothing else can alter the file between the copy and
// the opening. The libraries the module needs are found the usual way. The
// module (and its in-memory file) stays for the life of the process.
//
//   static dynlib::EmbeddedModule m("kr-part", bytes);
//   if (void* f = m.Symbol("entry")) ... else m.Load() is the reason
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/dynlib/dynlib.h"
#include "platform/errors/error.h"

namespace dynlib {

class EmbeddedModule {
 public:
  // `name` names the in-memory file (seen in /proc/PID/maps); `image` is the
  // module's bytes, which must outlive the object.
  EmbeddedModule(const char* name, std::string_view image) : name_(name), image_(image) {}
  EmbeddedModule(const EmbeddedModule&) = delete;
  EmbeddedModule& operator=(const EmbeddedModule&) = delete;

  // Opens the module once; every later call returns the same result.
  errors::Error Load();

  // The address of `symbol`, or nullptr when the module cannot be opened or has
  // no such symbol.
  void* Symbol(const char* symbol);

  // The address of `symbol`; a module that cannot be opened or lacks the
  // symbol ends the process with status 127 after writing the reason to
  // stderr, as Library::Need does. errno is left as it was.
  void* Need(const char* symbol);

 private:
  const char* name_;
  std::string_view image_;
  std::once_flag once_;
  void* handle_ = nullptr;
  errors::Error err_;
};

}  // namespace dynlib
