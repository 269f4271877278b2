// info: the plug-in information the host records when it installs the plug-in.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cli/command.h"
#include "platform/json/json.h"
#include "runtime/plugin/builtins.h"
#include "runtime/plugin/buildinfo/buildinfo.h"

namespace plugin {

namespace {

// The processor architecture of this build, in the host's (Go's) naming.
constexpr const char* binaryArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::vector<std::string> fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Fills the aliases and description of command map entries that leave them out,
// from the plug-in commands the entries name.
void updateCommandLevelMapEntries(cli::Command* root, PluginDescriptor& descriptor) {
  for (auto& entry : descriptor.CommandMap) {
    if (entry.SourceCommandPath.empty()) continue;
    auto found = root->Find(fields(entry.SourceCommandPath));
    if (found.err || found.cmd == nullptr) continue;
    if (entry.Aliases.empty()) entry.Aliases = found.cmd->Aliases;
    if (entry.Description.empty()) entry.Description = found.cmd->Short;
  }
}

// The descriptor's fields in declaration order, then the runtime's own facts;
// empty optional fields are left out as the host expects.
nlohmann::ordered_json pluginInfo(const PluginDescriptor& d) {
  nlohmann::ordered_json j;
  j["name"] = d.Name;
  j["description"] = d.Description;
  j["version"] = d.Version;
  j["buildSHA"] = d.BuildSHA;
  j["digest"] = d.Digest;
  j["group"] = d.Group;
  j["docURL"] = d.DocURL;
  if (d.Hidden) j["hidden"] = true;
  j["completionType"] = d.CompletionType;
  if (!d.CompletionArgs.empty()) j["completionArgs"] = d.CompletionArgs;
  if (!d.CompletionCommand.empty()) j["completionCmd"] = d.CompletionCommand;
  if (!d.Aliases.empty()) j["aliases"] = d.Aliases;
  if (!d.DefaultFeatureFlags.empty()) {
    nlohmann::ordered_json flags = nlohmann::ordered_json::object();
    for (const auto& [name, on] : d.DefaultFeatureFlags) flags[name] = on;  // std::map: sorted, as Go writes maps
    j["defaultFeatureFlags"] = flags;
  }
  if (!d.CommandMap.empty()) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& e : d.CommandMap) {
      nlohmann::ordered_json o;
      o["srcPath"] = e.SourceCommandPath;
      o["dstPath"] = e.DestinationCommandPath;
      o["overrides"] = e.Overrides;
      o["description"] = e.Description;
      if (!e.Aliases.empty()) o["aliases"] = e.Aliases;
      entries.push_back(o);
    }
    j["commandMap"] = entries;
  }
  j["pluginRuntimeVersion"] = getPluginRuntimeVersion();
  j["binaryArch"] = binaryArch();
  return j;
}

}  // namespace

// The runtime library is built from the same source tree and revision as the
// program, so its version is the program's build stamp.
std::string getPluginRuntimeVersion() { return buildinfo::Version; }

std::unique_ptr<cli::Command> newInfoCmd(PluginDescriptor* descriptor) {
  auto cmd = std::make_unique<cli::Command>("info");
  cmd->Short = "Plugin info";
  cmd->Hidden = true;
  cmd->RunE = [descriptor](cli::Command& c, const std::vector<std::string>&) -> errors::Error {
    updateCommandLevelMapEntries(c.Root(), *descriptor);
    auto text = json::Marshal(pluginInfo(*descriptor));
    if (!text) return text.error();
    c.OutOrStdout() << *text << "\n";
    return {};
  };
  return cmd;
}

}  // namespace plugin
