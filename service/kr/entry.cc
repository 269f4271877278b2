#include "service/kr/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "platform/cli/command.h"
#include "platform/strfmt/strfmt.h"
#include "runtime/component/styler.h"
#include "runtime/config/config.h"
#include "runtime/log/log.h"
#include "runtime/plugin/buildinfo/buildinfo.h"
#include "runtime/plugin/plugin.h"
#include "platform/slog/slog.h"
#include "service/kr/internal/bake/bake.h"
#include "service/kr/stdout_guard.h"
#include "service/kr/v1alpha3/release.h"
#include "service/log/log.h"

namespace kr {

namespace {

// Bound to the persistent --log-file flag; only bake reads it (by name).
std::string logFile;

// The bake command, or null when it cannot be built (then the plug-in runs
// with the release commands only).
std::unique_ptr<cli::Command> getBakeCmd() { return bake::GetCommand(); }

// The one failure line: a red cross, two blanks, the error's text and a blank.
// It goes to standard output, or to standard error when standard output is
// the stream that broke.
void printFailure(const errors::Error& err, bool toStderr = false) {
  std::string cross = component::IsTTYEnabled() ? "\x1b[31m\xE2\x9C\x96\x1b[0m" : "\xE2\x9C\x96";
  // One line whatever the error carries: a server's message may hold line
  // breaks or terminal controls.
  std::string text = strfmt::EscapeNonPrintable(err.Message());
  if (toStderr) {
    std::cerr << cross << "  " << text << " " << std::endl;
    return;
  }
  std::cout << cross << "  " << text << " " << std::endl;
}

// Marks the commands that read the client configuration: only they register
// the feature flag defaults, and with them pass through the configuration lock.
constexpr const char* kReadsClientConfig = "kr/reads-client-config";

void markReadsClientConfig(cli::Command& cmd) {
  if (cmd.Runnable()) cmd.Annotations[kReadsClientConfig] = "true";
  for (cli::Command* child : cmd.Commands()) markReadsClientConfig(*child);
}

// A --log-file that cannot be opened is an error for every command. The file
// receives the lines the CLI and service loggers write to their log file.
errors::Error useLogFile(const std::string& path) {
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return strfmt::Errorf("error opening log file %s: %w", path, strfmt::PathError("open", path, errno));
  ::close(fd);
  clilog::DefaultWriter().SetFile(path);
  svclog::DefaultWriter().SetFile(path);
  return {};
}

// The hook that runs before every command of the tree except bake (which
// has its own setup and opens the log file itself).
errors::Error beforeCommand(cli::Command& cmd, const plugin::PluginDescriptor& descriptor) {
  if (auto err = useLogFile(logFile)) {
    cmd.SilenceUsage = true;
    return err;
  }
  if (cmd.Annotations.count(kReadsClientConfig) != 0) {
    if (errors::Error err = config::ConfigureDefaultFeatureFlagsIfMissing(descriptor.Name, DefaultFeatureFlags())) {
      // A configuration that cannot be read ends the run with the failure line only.
      cmd.SilenceErrors = true;
      cmd.SilenceUsage = true;
      return err;
    }
  }
  return {};
}

// The exit status after the run, given its error: a failed write to standard
// output is a failure too (reported on standard error); a reader that closed
// the pipe is not.
int finish(const errors::Error& runErr) {
  int writeErr = internal::FlushStdout();
  // The bake's log lines go to standard output through the structured logger.
  if (auto logOut = std::dynamic_pointer_cast<slog::FdWriter>(slog::StdoutWriter()); writeErr == 0 && logOut) {
    writeErr = logOut->FirstErrno();
  }
  bool stdoutBroken = writeErr != 0 && !internal::IsClosedPipe(writeErr);
  if (runErr) {
    printFailure(runErr, writeErr != 0);
    return 1;
  }
  if (stdoutBroken) {
    printFailure(strfmt::PathError("write", "/dev/stdout", writeErr), true);
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  // A closed pipe (`get ... | head -1`) ends output quietly instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  internal::GuardStdout();
  component::NewStyler();
  // Reads WOX_CLI_LOG_LEVEL now, so that a bad value is reported once at start.
  clilog::Initialize();
  cli::Command::SetProcessArgs(argc, argv);

  static plugin::PluginDescriptor descriptor = Descriptor();
  auto p = plugin::NewPlugin(&descriptor);
  if (!p) return finish(p.error());
  plugin::Plugin& kr = **p;
  kr.Cmd->PersistentFlags().StringVar(&logFile, "log-file", "", "Log file path");
  kr.Cmd->PersistentPreRunE = [](cli::Command& cmd, const std::vector<std::string>&) {
    return beforeCommand(cmd, descriptor);
  };

  // Help, completion, version, describe, info, lint and generate-docs need no
  // configuration: they neither wait for the configuration lock nor create it.
  auto releaseCommands = v1alpha3::Commands();
  for (auto& c : releaseCommands) markReadsClientConfig(*c);
  kr.AddCommands(std::move(releaseCommands));
  if (auto bakeCmd = getBakeCmd()) kr.AddCommands(std::move(bakeCmd));

  return finish(kr.Execute());
}

}  // namespace kr
