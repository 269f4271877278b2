// The plug-in's start-up path with the release commands added, as the entry
// runs it: for benchmarking `get` side by side with kubectl while (or where)
// the built plug-in binary does not carry the commands yet.
#include <csignal>
#include <iostream>

#include "platform/cli/command.h"
#include "runtime/component/styler.h"
#include "runtime/config/config.h"
#include "runtime/plugin/plugin.h"
#include "service/kr/entry.h"
#include "service/kr/v1alpha3/release.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  component::NewStyler();
  cli::Command::SetProcessArgs(argc - 1, argv + 1);
  static plugin::PluginDescriptor d = kr::Descriptor();
  auto fail = [](const errors::Error& err) {
    std::cout << "\xE2\x9C\x96  " << err.Message() << " " << std::endl;
    return 1;
  };
  auto p = plugin::NewPlugin(&d);
  if (!p) return fail(p.error());
  static std::string logFile;
  (*p)->Cmd->PersistentFlags().StringVar(&logFile, "log-file", "", "Log file path");
  if (auto err = config::ConfigureDefaultFeatureFlagsIfMissing(d.Name, kr::DefaultFeatureFlags()))
    return fail(err);
  (*p)->AddCommands(v1alpha3::Commands());
  if (auto err = (*p)->Execute()) return fail(err);
  return 0;
}
