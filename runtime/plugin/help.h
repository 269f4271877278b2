// The host's help layout for every command of the plug-in. Command lines in help
// are written as the user types them through the host: "wox", then the plug-in's
// command path, or the host's own command when the host mapped a plug-in command
// to one of its commands (see InvocationContext).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/result.h"

namespace cli {
class Command;
}

namespace plugin {

// How the host invoked us, from WOX_CLI_INVOKED_GROUP, WOX_CLI_INVOKED_COMMAND
// and WOX_CLI_COMMAND_MAPPED_FROM.
class InvocationContext {
 public:
  InvocationContext(std::string group, std::string command, std::string source)
      : invokedGroup(std::move(group)), invokedCommand(std::move(command)), sourceCommandPath(std::move(source)) {}

  // The group path and command name that the user typed, as one string.
  std::string CLIInvocationString() const;
  const std::string& MappedSourceCommandPath() const { return sourceCommandPath; }
  const std::string& InvokedCommandName() const { return invokedCommand; }

 private:
  std::string invokedGroup;
  std::string invokedCommand;
  std::string sourceCommandPath;
};

// Read afresh on each call; empty when both the group and the command variable
// are empty, whatever the mapped-from variable holds.
std::optional<InvocationContext> GetInvocationContext();

// The whole usage text of a command in the host's layout.
std::string printHelp(const cli::Command& cmd);

// Joins the pieces that are not empty or blank with one blank, unchanged.
std::string buildInvocationString(const std::vector<std::string>& pieces);

std::string useLineEx(const cli::Command& cmd, const std::optional<InvocationContext>& ctx);
std::string commandPathEx(const cli::Command& cmd, const std::optional<InvocationContext>& ctx);
std::string aliasesWithMappedName(const cli::Command& cmd, const std::optional<InvocationContext>& ctx);

// The names from the mapped command (found by `path` from the root; the root
// itself for an empty path) down to `cmd`; an error when `cmd` is not below it.
Result<std::vector<std::string>> hierarchyFromMappedCommandPath(const std::string& path, const cli::Command& cmd);

using CommandMatch = std::function<bool(const cli::Command*, const std::string&)>;

// Follows `names` down from `cmd`; the last name is matched with `match`, the
// others by exact name. Returns (found command, its parent); see the .cc for the
// not-found results.
std::pair<cli::Command*, cli::Command*> findSubCommandByHierarchy(cli::Command* cmd, const std::vector<std::string>& names,
                                                                  const CommandMatch& match);

bool matchOnCommandName(const cli::Command* cmd, const std::string& name);

}  // namespace plugin
