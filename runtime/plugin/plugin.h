// The plug-in framework: turns a descriptor into the root command of a tree that
// the host `wox` runs as a plug-in, with the host's help layout, the hidden
// built-in commands and the invocation context.
//
//   plugin::PluginDescriptor descriptor{...};
//   auto p = plugin::NewPlugin(&descriptor);   // validates; error = "invalid PluginDescriptor specified: ..."
//   p->AddCommands(std::move(myCommands));
//   errors::Error err = p->Execute();
#pragma once

#include <memory>
#include <vector>

#include "platform/errors/result.h"
#include "runtime/plugin/descriptor.h"
#include "runtime/plugin/help.h"

namespace cli {
class Command;
}

namespace plugin {

class Plugin {
 public:
  explicit Plugin(std::unique_ptr<cli::Command> root);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The root command (owned by the plug-in).
  cli::Command* Cmd;

  // Adds the commands, in the given order, as children of the root.
  void AddCommands(std::vector<std::unique_ptr<cli::Command>> commands);
  void AddCommands(std::unique_ptr<cli::Command> command);

  // Propagates the "target" annotation, then runs the tree on the process's
  // command line and returns the run's error.
  errors::Error Execute();

 private:
  std::unique_ptr<cli::Command> root_;
};

// The descriptor is used by reference: it must outlive the plug-in.
Result<std::unique_ptr<Plugin>> NewPlugin(PluginDescriptor* descriptor);

// The display name of the root: the destination of the last command-map entry
// whose source is the root, or the plug-in's name.
std::string getPluginInvokedAs(const PluginDescriptor& descriptor);

std::unique_ptr<cli::Command> newRootCmd(PluginDescriptor* descriptor);

// Gives every descendant without its own "target" annotation its parent's.
void propagateTargetAnnotation(cli::Command* cmd);

}  // namespace plugin
