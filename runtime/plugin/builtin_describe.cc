// describe, version and post-install: the small built-ins the host calls while
// registering and installing the plug-in.
#include <memory>
#include <string>

#include "platform/cli/command.h"
#include "runtime/plugin/builtins.h"

namespace plugin {

std::unique_ptr<cli::Command> newDescribeCmd(const std::string& description) {
  auto cmd = std::make_unique<cli::Command>("describe");
  cmd->Short = "Describes the plugin";
  cmd->Hidden = true;
  cmd->RunE = [description](cli::Command& c, const std::vector<std::string>&) -> errors::Error {
    c.OutOrStdout() << description << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<cli::Command> newVersionCmd(const std::string& version) {
  auto cmd = std::make_unique<cli::Command>("version");
  cmd->Short = "Version the plugin";
  cmd->Hidden = true;
  cmd->RunE = [version](cli::Command& c, const std::vector<std::string>&) -> errors::Error {
    c.OutOrStdout() << version << "\n";
    return {};
  };
  return cmd;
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
