#include "baker/toolrun/toolrun.h"

#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/winhost/backend.h"

namespace toolrun {

namespace {

winhost::ToolResult runCaptured(const std::string& program, const std::vector<std::string>& args) {
  return winhost::DefaultHost().Tools().Run(program, args, winhost::ToolStreams::Captured);
}

}  // namespace

errors::Error RunDISMCommand(const std::vector<std::string>& args) {
  auto r = runCaptured("dism.exe", args);
  if (r.err) return strfmt::Errorf("DISM command failed: %w\nOutput: %s", r.err, r.output);
  slog::Info("DISM command result", slog::String("output", r.output));
  return {};
}

errors::Error RunFormatCommand(const std::vector<std::string>& args) {
  auto r = runCaptured("format.com", args);
  if (r.err) return strfmt::Errorf("format.com failed: %w\nOutput: %s", r.err, r.output);
  return {};
}

errors::Error RunBCDBootCommand(const std::vector<std::string>& args) {
  auto r = runCaptured("bcdboot.exe", args);
  if (r.err) return strfmt::Errorf("bcdboot.exe failed: %w\nOutput: %s", r.err, r.output);
  slog::Info("BCDBoot output", slog::String("output", r.output));
  return {};
}

errors::Error QuietRun(const std::string& program, const std::vector<std::string>& args) {
  auto streams = slog::Default().Enabled(slog::LevelDebug) ? winhost::ToolStreams::Attached
                                                           : winhost::ToolStreams::Discarded;
  return winhost::DefaultHost().Tools().Run(program, args, streams).err;
}

bool IsWindows() { return winhost::IsWindows(); }

}  // namespace toolrun
