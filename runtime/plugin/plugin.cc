#include "runtime/plugin/plugin.h"

#include "platform/cli/command.h"
#include "platform/strfmt/strfmt.h"
#include "runtime/plugin/builtins.h"

namespace plugin {

namespace {
// Stored for the process; nothing in this program reads it.
int32_t verbosity = 0;
}  // namespace

Plugin::Plugin(std::unique_ptr<cli::Command> root) : Cmd(root.get()), root_(std::move(root)) {}
Plugin::~Plugin() = default;

void Plugin::AddCommands(std::vector<std::unique_ptr<cli::Command>> commands) {
  for (auto& c : commands) {
    if (c) Cmd->AddCommand(std::move(c));
  }
}

void Plugin::AddCommands(std::unique_ptr<cli::Command> command) {
  if (command) Cmd->AddCommand(std::move(command));
}

errors::Error Plugin::Execute() {
  propagateTargetAnnotation(Cmd);
  return Cmd->Execute();
}

void propagateTargetAnnotation(cli::Command* cmd) {
  if (cmd->HasParent()) {
    const auto& parentAnn = cmd->Parent()->Annotations;
    auto it = parentAnn.find("target");
    if (it != parentAnn.end() && cmd->Annotations.find("target") == cmd->Annotations.end()) {
      cmd->Annotations["target"] = it->second;
    }
  }
  for (cli::Command* child : cmd->Commands()) propagateTargetAnnotation(child);
}

std::string getPluginInvokedAs(const PluginDescriptor& descriptor) {
  std::string name = descriptor.Name;
  for (const auto& entry : descriptor.CommandMap) {
    if (entry.SourceCommandPath.empty()) name = entry.DestinationCommandPath;
  }
  return name;
}

std::unique_ptr<cli::Command> newRootCmd(PluginDescriptor* descriptor) {
  auto root = std::make_unique<cli::Command>();
  root->Use = descriptor->Name;
  root->Short = descriptor->Description;
  root->Aliases = descriptor->Aliases;
  root->Annotations[cli::CommandDisplayNameAnnotation] = getPluginInvokedAs(*descriptor);
  root->DisableAutoGenTag = true;
  root->CompletionOptions.HiddenDefaultCmd = true;
  // The host's layout for every command of the tree.
  root->SetUsageFunc([](const cli::Command& c) { return printHelp(c); });
  root->AddCommand(newDescribeCmd(descriptor->Description));
  root->AddCommand(newVersionCmd(descriptor->Version));
  root->AddCommand(newInfoCmd(descriptor));
  return root;
}

Result<std::unique_ptr<Plugin>> NewPlugin(PluginDescriptor* descriptor) {
  ApplyDefaultConfig(*descriptor);
  if (errors::Error err = ValidatePlugin(*descriptor)) {
    return strfmt::Errorf("invalid PluginDescriptor specified: %w", err);
  }
  auto p = std::make_unique<Plugin>(newRootCmd(descriptor));
  p->Cmd->AddCommand(newLintCmd());
  p->Cmd->AddCommand(newGenerateDocsCmd(descriptor));
  p->Cmd->AddCommand(newPostInstallCmd(descriptor));
  p->Cmd->PersistentFlags().Int32Var(&verbosity, "verbose", 0,
                                     "Sets the log level between 0 to 9 for this command invocation.");
  return p;
}

}  // namespace plugin
