// Running other programs: a program with arguments, an environment built on top
// of ours (or a clean one), a working directory, data fed to its standard input,
// and its standard output and error captured, passed through or discarded.
//
//   proc::Command cmd{.path = "docker-credential-pass", .args = {"get"}, .stdinData = "registry.example"};
//   Result<proc::Output> r = proc::Run(cmd);
//   if (!r) return r.error();             // could not be started
//   if (!r->Success()) ...                // ran and failed: r->exitCode, r->err
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/errors/result.h"

namespace proc {

enum class Stream {
  Capture,  // collected into Output
  Inherit,  // the program writes to our own stream
  Discard,  // /dev/null
  // Standard error only: goes wherever standard output goes (2>&1), so a
  // captured stdout holds both, interleaved as written.
  ToStdout,
};

struct Command {
  // A path (with a "/") or a name searched in PATH.
  std::string path;
  // The arguments after the program name.
  std::vector<std::string> args;
  // "KEY=VALUE" entries set on top of the base environment (later entries win).
  std::vector<std::string> env;
  // Start from an empty environment instead of this process's.
  bool clearEnv = false;
  // Working directory; empty keeps ours.
  std::string dir;
  // Bytes written to the program's standard input, which is then closed.
  // Without it the program reads /dev/null (or our stdin with inheritStdin).
  std::optional<std::string> stdinData;
  bool inheritStdin = false;
  Stream stdoutMode = Stream::Capture;
  Stream stderrMode = Stream::Capture;
};

struct Output {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, or 0
  std::string out;
  std::string err;

  bool Success() const { return exitCode == 0; }
  // "exit status 3" or "signal: killed", as users of Go tools know it.
  std::string StatusText() const;
};

// Runs the command to its end. The error is only for a program that could not
// be started ("exec: \"x\": executable file not found in $PATH", a bad working
// directory, ...); a program that ran and failed gives an Output with its status.
Result<Output> Run(const Command& cmd);

// Finds an executable by name in PATH (a name with "/" is checked as given).
Result<std::string> LookPath(const std::string& name);

}  // namespace proc
