// The hidden built-in commands every plug-in carries. newRootCmd adds describe,
// version and info; NewPlugin adds lint, generate-docs and post-install.
#pragma once

#include <memory>
#include <string>

#include "runtime/plugin/descriptor.h"

namespace cli {
class Command;
}

namespace plugin {

// The command framework in use; lint and generate-docs name it in their texts.
inline constexpr const char* kCommandFramework = "cli";

// The descriptor is held by reference: later changes (by info) are seen.
std::unique_ptr<cli::Command> newDescribeCmd(const std::string& description);
std::unique_ptr<cli::Command> newVersionCmd(const std::string& version);
std::unique_ptr<cli::Command> newInfoCmd(PluginDescriptor* descriptor);
std::unique_ptr<cli::Command> newLintCmd();
std::unique_ptr<cli::Command> newGenerateDocsCmd(PluginDescriptor* descriptor);
std::unique_ptr<cli::Command> newPostInstallCmd(PluginDescriptor* descriptor);

// The version under which the plug-in runtime is recorded in the program's
// build information ("" when not listed).
std::string getPluginRuntimeVersion();

}  // namespace plugin
