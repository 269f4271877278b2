// Running the host's command-line tools ("dism.exe", "format.com",
// "bcdboot.exe", "qemu-img.exe", any other program) by name, with a list of
// arguments, in the process's own environment.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/error.h"

namespace winhost {

enum class ToolStreams {
  Captured,   // standard output and error collected together into ToolResult::output
  Attached,   // the tool writes to our own standard output and error
  Discarded,  // both thrown away
};

struct ToolResult {
  // Standard output and error interleaved as written (Captured only).
  std::string output;
  // Empty on success; "exit status N" for a non-zero exit, or the start
  // failure ("exec: \"x\": executable file not found in $PATH").
  errors::Error err;
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual ToolResult Run(const std::string& program, const std::vector<std::string>& args,
                         ToolStreams streams) = 0;
};

}  // namespace winhost
