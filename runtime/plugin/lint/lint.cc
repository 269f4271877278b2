#include "runtime/plugin/lint/lint.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/cli/command.h"
#include "platform/strfmt/strfmt.h"
#include "platform/yaml/reader.h"
#include "runtime/component/output_writer.h"

namespace lint {

extern const std::string_view kEmbeddedTerms;  // cli_terms_embedded.cc, made from cli_terms.yaml

std::string_view embeddedTerms() { return kEmbeddedTerms; }

namespace {

// The value of the first `key` entry of a mapping, or null when there is none.
const yaml::RawNode* find(const yaml::RawNode& mapping, std::string_view key) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const auto& k = mapping.children[i];
    if (k.IsScalar() && k.value == key) return &mapping.children[i + 1];
  }
  return nullptr;
}

// Reads one list of words; a missing or null key leaves the list empty.
errors::Error decodeList(const yaml::RawNode& doc, const char* key, std::vector<std::string>& out) {
  const yaml::RawNode* node = find(doc, key);
  if (!node || node->IsNull()) return {};
  if (!node->IsSequence()) {
    return strfmt::Errorf("yaml: line %d: cannot unmarshal %q into a list of strings", node->line, key);
  }
  for (const auto& item : node->children) {
    if (!item.IsScalar()) {
      return strfmt::Errorf("yaml: line %d: cannot unmarshal a non-text entry of %q into string", item.line, key);
    }
    out.push_back(item.value);
  }
  return {};
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

Result<kavinaTerms> decodeTerms(std::string_view yamlText) {
  auto doc = yaml::ReadFirst(yamlText);
  if (!doc) return doc.error();
  kavinaTerms terms;
  if (doc->IsNull()) return terms;
  if (!doc->IsMapping()) {
    return strfmt::Errorf("yaml: line %d: cannot unmarshal the document into the vocabulary: a mapping is expected",
                          doc->line);
  }
  if (auto err = decodeList(*doc, "nouns", terms.Nouns)) return err;
  if (auto err = decodeList(*doc, "verbs", terms.Verbs)) return err;
  if (auto err = decodeList(*doc, "global-flags", terms.GlobalFlags)) return err;
  if (auto err = decodeList(*doc, "command-flags", terms.CmdFlags)) return err;
  return terms;
}

// ---- BRMTerms

void BRMTerms::Init(const commandLintConfig& config) {
  cmd = config.cmd ? config.cmd->Parent() : nullptr;
  nouns = config.cliTerms.Nouns;
  verbs = config.cliTerms.Verbs;
}

Results BRMTerms::Execute() {
  Results results;
  if (cmd == nullptr || cmd->Annotations.count(NoLintAnnotation) > 0) return results;

  std::string rawUse = cmd->Name();
  if (!contains(nouns, rawUse)) {
    results[cmd->Use].push_back(
        strfmt::Sprintf("unknown top-level term %s, expected standard noun", rawUse));
  }
  for (cli::Command* child : cmd->Commands()) {
    std::string childUse = child->Name();
    if (childUse == "lint" || childUse == "help") continue;
    if (!contains(nouns, childUse) && !contains(verbs, childUse)) {
      results[cmd->Use].push_back(
          strfmt::Sprintf("unknown subcommand term %s, expected standard term", childUse));
    }
  }
  return results;
}

// ---- BRMFlags

void BRMFlags::Init(const commandLintConfig& config) {
  cmd = config.cmd ? config.cmd->Root() : nullptr;
  cmdFlags = config.cliTerms.CmdFlags;
  globalFlags = config.cliTerms.GlobalFlags;
  results.clear();
}

Results BRMFlags::Execute() {
  results.clear();
  if (cmd != nullptr) lintCommand(cmd);
  return results;
}

void BRMFlags::lintCommand(cli::Command* c) {
  if (c->Use == "lint") return;

  // Flags defined on this command itself; flags it inherits are its ancestors'
  // business, and its own persistent flags are checked as global flags below.
  c->LocalNonPersistentFlags().VisitAll([&](cli::Flag& flag) {
    if (flag.Annotations.count(NoLintAnnotation) > 0) return;
    if (!contains(cmdFlags, flag.Name)) {
      results[c->Use].push_back(strfmt::Sprintf("unexpected flag %s, expected standard flag", flag.Name));
    }
  });
  if (c->PersistentFlags().HasFlags()) {
    c->PersistentFlags().VisitAll([&](cli::Flag& flag) {
      if (!contains(globalFlags, flag.Name)) {
        results[c->Use].push_back(
            strfmt::Sprintf("unexpected global flag %s, expected standard flag", flag.Name));
      }
    });
  }
  for (cli::Command* child : c->Commands()) {
    if (child->Flags().HasFlags() || child->PersistentFlags().HasFlags()) lintCommand(child);
  }
}

// ---- CommandLintRunner

bool CommandLintRunner::Run() {
  std::vector<std::unique_ptr<commandLint>> linters;
  linters.push_back(std::make_unique<BRMTerms>());
  linters.push_back(std::make_unique<BRMFlags>());
  for (auto& linter : linters) {
    linter->Init(config);
    for (auto& [use, findings] : linter->Execute()) {
      auto& all = results[use];
      all.insert(all.end(), findings.begin(), findings.end());
    }
  }
  return std::all_of(results.begin(), results.end(), [](const auto& kv) { return kv.second.empty(); });
}

errors::Error CommandLintRunner::Output() {
  std::ostream& out = config.cmd->OutOrStdout();
  auto writer = component::NewOutputWriter(out, "table", {"command", "lint"});
  for (const auto& [use, findings] : results) {
    for (const auto& finding : findings) writer->AddRow({use, finding});
  }
  writer->Render();
  out << "---\n";
  return {};
}

Result<CommandLintRunner> newCommandLinterFrom(cli::Command* cmd, std::string_view termsYAML) {
  auto terms = decodeTerms(termsYAML);
  if (!terms) {
    cmd->Printf("Unmarshal: %v\n", terms.error());
    return terms.error();
  }
  return CommandLintRunner(Results{}, commandLintConfig{std::move(*terms), cmd});
}

Result<CommandLintRunner> NewCommandLinter(cli::Command* cmd) {
  return newCommandLinterFrom(cmd, embeddedTerms());
}

}  // namespace lint
