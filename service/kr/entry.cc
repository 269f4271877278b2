#include "service/kr/entry.h"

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
#include "service/kr/internal/bake/bake.h"
#include "service/kr/v1alpha3/release.h"

namespace kr {

namespace {

// The plug-in's identity as the host registers it.
plugin::PluginDescriptor makeDescriptor() {
  plugin::PluginDescriptor d;
  d.Name = "rudedoziro-devedoz";
  d.Description = "Kubernetes release operations";
  d.Version = buildinfo::Version;
  d.BuildSHA = buildinfo::SHA;
  d.Group = "Run";
  d.Aliases = {"kr", "rudedoziro-devedozs"};
  return d;
}

const std::map<std::string, bool>& defaultFeatureFlags() {
  static const std::map<std::string, bool> flags{{"features.global.zev-version-v1alpha3-beta", true}};
  return flags;
}

// Bound to the persistent --log-file flag; only bake reads it (by name).
std::string logFile;

// The bake command, or null when it cannot be built (then the plug-in runs
// with the release commands only).
std::unique_ptr<cli::Command> getBakeCmd() { return bake::GetCommand(); }

// The one failure line: a red cross, two blanks, the error's text and a blank.
void printFailure(const errors::Error& err) {
  std::string cross = component::IsTTYEnabled() ? "\x1b[31m\xE2\x9C\x96\x1b[0m" : "\xE2\x9C\x96";
  // One line whatever the error carries: a server's message may hold line
  // breaks or terminal controls.
  std::cout << cross << "  " << strfmt::EscapeNonPrintable(err.Message()) << " " << std::endl;
}

}  // namespace

int Main(int argc, char** argv) {
  // A closed pipe (`get ... | head -1`) ends output quietly instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  component::NewStyler();
  // Reads WOX_CLI_LOG_LEVEL now, so that a bad value is reported once at start.
  clilog::Initialize();
  cli::Command::SetProcessArgs(argc, argv);

  static plugin::PluginDescriptor descriptor = makeDescriptor();
  auto p = plugin::NewPlugin(&descriptor);
  if (!p) {
    printFailure(p.error());
    return 1;
  }
  plugin::Plugin& kr = **p;
  kr.Cmd->PersistentFlags().StringVar(&logFile, "log-file", "", "Log file path");

  if (errors::Error err = config::ConfigureDefaultFeatureFlagsIfMissing(descriptor.Name, defaultFeatureFlags())) {
    printFailure(err);
    return 1;
  }

  kr.AddCommands(v1alpha3::Commands());
  if (auto bakeCmd = getBakeCmd()) kr.AddCommands(std::move(bakeCmd));

  if (errors::Error err = kr.Execute()) {
    printFailure(err);
    return 1;
  }
  return 0;
}

}  // namespace kr
