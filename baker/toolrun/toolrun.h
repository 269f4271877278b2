// The host's command-line tools as the Windows bake runs them: "dism.exe",
// "format.com" and "bcdboot.exe" with their output captured (and carried in the
// error when they fail), and any other program quietly.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/error.h"

namespace toolrun {

// "dism.exe" with `args`; failure "DISM command failed: %w\nOutput: %s".
// Logs Info "DISM command result" with output on success.
errors::Error RunDISMCommand(const std::vector<std::string>& args);

// "format.com" with `args`; failure "format.com failed: %w\nOutput: %s".
errors::Error RunFormatCommand(const std::vector<std::string>& args);

// "bcdboot.exe" with `args`; failure "bcdboot.exe failed: %w\nOutput: %s".
// Logs Info "BCDBoot output" with output on success.
errors::Error RunBCDBootCommand(const std::vector<std::string>& args);

// `program` with `args`, its output on our own streams when the default logger
// takes debug records, otherwise discarded. The run error is returned unchanged.
errors::Error QuietRun(const std::string& program, const std::vector<std::string>& args);

// Whether the bake runs on a Windows host (real or emulated).
bool IsWindows();

}  // namespace toolrun
