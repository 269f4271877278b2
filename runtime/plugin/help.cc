#include "runtime/plugin/help.h"

#include <cstdlib>
#include <deque>
#include <sstream>

#include "platform/cli/command.h"
#include "platform/strfmt/strfmt.h"
#include "runtime/component/styler.h"

namespace plugin {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isBlank(const std::string& s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::vector<std::string> splitWords(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Trailing blanks removed, line breaks kept.
std::string trimTrailingBlanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

bool hasMappedSource(const std::optional<InvocationContext>& ctx) {
  return ctx && !ctx->MappedSourceCommandPath().empty();
}

const cli::Command* rootOf(const cli::Command& cmd) { return cmd.Root(); }

}  // namespace

std::string InvocationContext::CLIInvocationString() const {
  return buildInvocationString({invokedGroup, invokedCommand});
}

std::optional<InvocationContext> GetInvocationContext() {
  std::string group = envOr("WOX_CLI_INVOKED_GROUP");
  std::string command = envOr("WOX_CLI_INVOKED_COMMAND");
  if (group.empty() && command.empty()) return std::nullopt;
  return InvocationContext(group, command, envOr("WOX_CLI_COMMAND_MAPPED_FROM"));
}

std::string buildInvocationString(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (p.empty() || isBlank(p)) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

bool matchOnCommandName(const cli::Command* cmd, const std::string& name) { return cmd->Name() == name; }

std::pair<cli::Command*, cli::Command*> findSubCommandByHierarchy(cli::Command* cmd, const std::vector<std::string>& names,
                                                                  const CommandMatch& match) {
  if (names.empty()) return {cmd, cmd->Parent()};
  for (cli::Command* child : cmd->Commands()) {
    if (names.size() == 1) {
      if (match(child, names[0])) return {child, child->Parent()};
    } else if (child->Name() == names[0]) {
      return findSubCommandByHierarchy(child, std::vector<std::string>(names.begin() + 1, names.end()), match);
    }
  }
  if (names.size() == 1) return {nullptr, cmd};
  return {nullptr, nullptr};
}

Result<std::vector<std::string>> hierarchyFromMappedCommandPath(const std::string& path, const cli::Command& cmd) {
  const cli::Command* root = rootOf(cmd);
  const cli::Command* start = root;
  if (!path.empty()) {
    start = findSubCommandByHierarchy(const_cast<cli::Command*>(root), splitWords(path), matchOnCommandName).first;
  }
  std::deque<std::string> names;
  const cli::Command* cur = &cmd;
  while (cur != start && cur->HasParent()) {
    names.push_front(cur->Name());
    cur = cur->Parent();
  }
  if (cur != start) return strfmt::Errorf("fail to locate mapped command path '%s'", path);
  return std::vector<std::string>(names.begin(), names.end());
}

std::string useLineEx(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  if (!hasMappedSource(ctx)) return cmd.UseLine();
  auto hierarchy = hierarchyFromMappedCommandPath(ctx->MappedSourceCommandPath(), cmd);
  if (!hierarchy) return ctx->CLIInvocationString();
  std::vector<std::string> names = *hierarchy;
  if (!names.empty()) {
    if (component::BeginsWith(cmd.Use, names.back())) names.back() = cmd.Use;
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? " " : "") + names[i];
    return ctx->CLIInvocationString() + " " + joined;
  }
  std::string name = cmd.Name();
  if (component::BeginsWith(cmd.Use, name)) return ctx->CLIInvocationString() + cmd.Use.substr(name.size());
  return ctx->CLIInvocationString();
}

std::string commandPathEx(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  if (hasMappedSource(ctx)) return ctx->CLIInvocationString();
  return cmd.CommandPath();
}

std::string aliasesWithMappedName(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  std::string first;
  auto it = cmd.Annotations.find(cli::CommandDisplayNameAnnotation);
  if (it != cmd.Annotations.end()) {
    first = it->second;
  } else if (hasMappedSource(ctx)) {
    auto hierarchy = hierarchyFromMappedCommandPath(ctx->MappedSourceCommandPath(), cmd);
    first = (hierarchy && hierarchy->empty()) ? ctx->InvokedCommandName() : cmd.Name();
  } else {
    first = cmd.Name();
  }
  std::string out = first;
  for (const auto& a : cmd.Aliases) out += ", " + a;
  return out;
}

namespace {

std::string formatUsageHelpSection(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  std::string out = component::Bold("Usage:") + "\n";
  if (cmd.Runnable()) out += buildInvocationString({"  wox", useLineEx(cmd, ctx)}) + "\n";
  if (cmd.HasAvailableSubCommands()) {
    if (cmd.Runnable()) out += "\n";
    out += buildInvocationString({"  wox", commandPathEx(cmd, ctx), "[command]"}) + "\n";
  }
  return out;
}

std::string formatHelpFooter(const cli::Command& cmd, const std::optional<InvocationContext>& ctx) {
  std::string first = component::BeginsWith(cmd.CommandPath(), "wox ") ? "Use \"" : "Use \"wox";
  return "\n" + buildInvocationString({first, commandPathEx(cmd, ctx),
                                       "[command] --help\" for more information about a command."}) + "\n";
}

}  // namespace

std::string printHelp(const cli::Command& cmd) {
  const std::optional<InvocationContext> ctx = GetInvocationContext();
  std::string out = formatUsageHelpSection(cmd, ctx);

  if (!cmd.Aliases.empty()) {
    out += "\n" + component::Bold("Aliases:") + "\n  " + aliasesWithMappedName(cmd, ctx) + "\n";
  }
  if (cmd.HasExample()) {
    out += "\n" + component::Bold("Examples:") + "\n  " + cmd.Example + "\n";
  }
  if (cmd.HasAvailableSubCommands()) {
    out += "\n" + component::Bold("Available Commands:") + "\n";
    for (const cli::Command* child : cmd.Commands()) {
      if (!child->IsAvailableCommand()) continue;
      out += "  " + component::Rpad(child->Name(), child->NamePadding()) + " " + child->Short + "\n";
    }
  }
  if (cmd.HasAvailableLocalFlags()) {
    out += "\n" + component::Bold("Flags:") + "\n" + trimTrailingBlanks(cmd.LocalFlags().FlagUsages());
  }
  if (cmd.HasAvailableInheritedFlags()) {
    out += "\n" + component::Bold("Global Flags:") + "\n" + trimTrailingBlanks(cmd.InheritedFlags().FlagUsages());
  }
  if (cmd.HasHelpSubCommands()) {
    out += "\n" + component::Bold("Additional help topics:") + "\n";
    for (const cli::Command* child : cmd.Commands()) {
      if (!child->IsAdditionalHelpTopicCommand()) continue;
      out += "  " + component::Rpad(child->CommandPath(), child->CommandPathPadding()) + " " + child->Short + "\n";
    }
  }
  if (cmd.HasAvailableSubCommands()) out += formatHelpFooter(cmd, ctx);
  return out;
}

}  // namespace plugin
