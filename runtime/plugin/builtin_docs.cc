// generate-docs: Markdown reference pages of the command tree as users meet it
// inside the host: under a "wox" root, with every command map entry's command
// copied to the host path it stands for.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/doc.h"
#include "platform/strfmt/strfmt.h"
#include "runtime/plugin/builtins.h"
#include "runtime/plugin/help.h"

namespace plugin {

namespace {

constexpr const char* kDefaultDocsDir = "docs/cli/commands";

std::vector<std::string> fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Null when `dir` is an existing directory.
errors::Error checkDocsDir(const std::string& dir) {
  constexpr const char* kMessage =
      "error reading docs output directory '%v', make sure directory exists or provide docs output "
      "directory as input value to '--docs-dir' flag";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return strfmt::Errorf((std::string(kMessage) + ": %w").c_str(), dir, strfmt::PathError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return strfmt::Errorf(kMessage, dir);
  return {};
}

// Places `copy` under the documentation root at the entry's destination path,
// creating empty commands for missing intermediate levels.
void mapCommand(cli::Command* docsRoot, std::unique_ptr<cli::Command> copy, const CommandMapEntry* entry) {
  if (entry == nullptr || entry->DestinationCommandPath.empty()) return;
  std::vector<std::string> path = fields(entry->DestinationCommandPath);
  for (size_t i = 0; i < path.size(); ++i) {
    std::vector<std::string> prefix(path.begin(), path.begin() + static_cast<long>(i) + 1);
    auto [found, parent] = findSubCommandByHierarchy(docsRoot, prefix, matchOnCommandName);
    if (parent == nullptr) return;  // even the parent level is missing
    if (found != nullptr) continue;
    if (i + 1 < path.size()) {
      parent->AddCommand(std::make_unique<cli::Command>(path[i]));
      continue;
    }
    copy->Hidden = false;
    if (!entry->Description.empty()) copy->Short = entry->Description;
    if (!entry->Aliases.empty()) {
      std::vector<std::string> aliases{path.back()};
      aliases.insert(aliases.end(), entry->Aliases.begin(), entry->Aliases.end());
      copy->Aliases = std::move(aliases);
    }
    copy->Use = path.back();
    parent->AddCommand(std::move(copy));
    return;
  }
}

// A fresh documentation tree: the "wox" root, a copy of the plug-in's tree under
// it, and a copy of each mapped command at its host path. The plug-in's own tree
// is left unchanged.
std::unique_ptr<cli::Command> rebuildWoxCommandTree(cli::Command* pluginRoot, const PluginDescriptor& descriptor) {
  auto docsRoot = std::make_unique<cli::Command>("wox");
  docsRoot->Short = "The main WOX CLI";
  docsRoot->DisableAutoGenTag = true;
  cli::Command* attached = docsRoot->AddCommand(pluginRoot->Clone());

  std::vector<CommandMapEntry> entries = descriptor.CommandMap;
  std::stable_sort(entries.begin(), entries.end(), [](const CommandMapEntry& a, const CommandMapEntry& b) {
    return a.SourceCommandPath > b.SourceCommandPath;
  });
  for (const auto& entry : entries) {
    auto [source, sourceParent] =
        findSubCommandByHierarchy(pluginRoot, fields(entry.SourceCommandPath), matchOnCommandName);
    if (source == nullptr) continue;
    mapCommand(docsRoot.get(), source->Clone(), &entry);
    // Only the mapped copy of the plug-in's root is documented.
    if (source == pluginRoot) attached->Hidden = true;
  }
  return docsRoot;
}

}  // namespace

std::unique_ptr<cli::Command> newGenerateDocsCmd(PluginDescriptor* descriptor) {
  auto cmd = std::make_unique<cli::Command>("generate-docs");
  cmd->Short = std::string("Generate ") + kCommandFramework + " CLI docs for all subcommands";
  cmd->Hidden = true;
  cmd->Flags().StringP("docs-dir", "d", kDefaultDocsDir, "destination for docs output");
  cmd->RunE = [descriptor](cli::Command& c, const std::vector<std::string>&) -> errors::Error {
    auto dir = c.Flags().GetString("docs-dir");
    if (!dir) return dir.error();
    std::string docsDir = dir->empty() ? kDefaultDocsDir : *dir;
    if (auto err = checkDocsDir(docsDir)) return err;

    auto docsRoot = rebuildWoxCommandTree(c.Root(), *descriptor);
    auto noPrefix = [](const std::string&) { return std::string(); };
    auto linkHandler = [](const std::string& link) {
      return link.rfind("wox", 0) == 0 ? link : strfmt::Sprintf("wox_%s", link);
    };
    if (auto err = cli::GenMarkdownTreeCustom(*docsRoot, docsDir, noPrefix, linkHandler)) {
      return strfmt::Errorf("error generating docs %q", err.Message());
    }
    return {};
  };
  return cmd;
}

}  // namespace plugin
