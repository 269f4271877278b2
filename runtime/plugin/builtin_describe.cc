// describe, version and post-install: the small built-ins the host calls while
// registering and installing the plug-in.
#include <memory>
#include <string>

#include "platform/cli/command.h"
#include "runtime/plugin/builtins.h"

namespace plugin {

namespace {

// A hidden command that prints `text` and a line break.
std::unique_ptr<cli::Command> newPrintCmd(const char* use, const char* shortText, const std::string& text) {
  auto cmd = std::make_unique<cli::Command>(use);
  cmd->Short = shortText;
  cmd->Hidden = true;
  cmd->RunE = [text](cli::Command& c, const std::vector<std::string>&) -> errors::Error {
    c.OutOrStdout() << text << "\n";
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newDescribeCmd(const std::string& description) {
  return newPrintCmd("describe", "Describes the plugin", description);
}

std::unique_ptr<cli::Command> newVersionCmd(const std::string& version) {
  return newPrintCmd("version", "Version the plugin", version);
}

std::unique_ptr<cli::Command> newPostInstallCmd(PluginDescriptor* descriptor) {
  auto cmd = std::make_unique<cli::Command>("post-install");
  cmd->Short = "Run post install configuration for a plugin";
  cmd->Long = "Run post install configuration for a plugin";
  cmd->Hidden = true;
  cmd->SilenceUsage = true;
  cmd->RunE = [descriptor](cli::Command&, const std::vector<std::string>&) -> errors::Error {
    // NewPlugin installs a do-nothing hook; a descriptor used without it has
    // nothing to run either.
    if (!descriptor->PostInstallHook) return {};
    return descriptor->PostInstallHook();
  };
  return cmd;
}

}  // namespace plugin
