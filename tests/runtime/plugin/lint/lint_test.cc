/*
 * Tests for the lint plug-in: decoding of the embedded vocabulary, the term check (BRMTerms) on a
 * root and its direct children, the flag check (BRMFlags) down the command tree, and the runner
 * that combines both and prints a table. Each test builds a small cli::Command tree through Tree.
 * Tree's run() first hands a linter the decoded embedded vocabulary and the lint command, then
 * executes it. Results are keyed by the full use string of the command they concern, and the
 * expectations pin down which commands and flags the linters skip.
 */
#include "runtime/plugin/lint/lint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/command.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Splits on every separator; std::getline yields no empty part after a trailing separator, so text
// ending in '\n' gives no empty last line, which the table test's line count relies on.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string p; std::getline(in, p, sep);) parts.push_back(p);
  return parts;
}

std::unique_ptr<cli::Command> command(const std::string& use) { return std::make_unique<cli::Command>(use); }

// A plug-in root with a `lint` child; the tests add the rest.
struct Tree {
  // AddCommand takes each child's unique_ptr, so the whole tree lives as long as root.
  std::unique_ptr<cli::Command> root;
  cli::Command* lint = nullptr;

  // The lint child is added in every tree, and the flag test shows the linters skip it.
  explicit Tree(const std::string& rootUse) : root(command(rootUse)) { lint = root->AddCommand(command("lint")); }

  cli::Command* add(const std::string& use) { return root->AddCommand(command(use)); }

  // Init must come before Execute; the config pairs the standard vocabulary with the lint command
  // the linter starts from.
  lint::Results run(lint::commandLint& linter) {
    linter.Init(lint::commandLintConfig{*lint::decodeTerms(lint::embeddedTerms()), lint});
    return linter.Execute();
  }
};

TEST(VocabularyTest, EmbeddedDocumentHasTheStandardListsAndSizes) {
  // The embedded document must open with the YAML document marker.
  ASSERT_EQ(lint::embeddedTerms().substr(0, 4), "---\n");
  auto terms = lint::decodeTerms(lint::embeddedTerms());
  ASSERT_TRUE(terms) << terms.error().Message();

  // Exact sizes pin the embedded lists, so adding or removing any word changes these counts.
  EXPECT_EQ(terms->Nouns.size(), 122u);
  EXPECT_EQ(terms->Verbs.size(), 46u);
  EXPECT_EQ(terms->GlobalFlags.size(), 17u);
  EXPECT_EQ(terms->CmdFlags.size(), 229u);

  // Compared element by element, so the verbs must stay in this document order.
  EXPECT_EQ(terms->Verbs,
            split("activate add add-binding apply attach build clean completion create delete deactivate "
                  "deregister describe disable download-bundle enable export fetch generate generate-docs "
                  "generate-from-local generate-token get import info init install list manage publish push "
                  "reattach register remove-binding reregister restore scale scan show triage unmanage "
                  "upload-bundle update upgrade validate version",
                  ' '));
  EXPECT_EQ(terms->GlobalFlags,
            split("column context debug help kube-api-burst kube-api-qps kubeconfig kubeconfig-context "
                  "kubeconfig-yaml log-file namespace no-color output-format v verbose verbosity yes",
                  ' '));

  // Sets drop repeats, so equal sizes below mean no word appears twice.
  std::set<std::string> nouns(terms->Nouns.begin(), terms->Nouns.end());
  std::set<std::string> flags(terms->CmdFlags.begin(), terms->CmdFlags.end());
  EXPECT_EQ(nouns.size(), terms->Nouns.size()) << "duplicate nouns";
  EXPECT_EQ(flags.size(), terms->CmdFlags.size()) << "duplicate command flags";
  for (const char* n : {"account", "app", "apps", "audit", "available-upgrades", "rudedoziro-devedoz", "os",
                        "post-install", "workload", "workload-cluster", "workspace"}) {
    EXPECT_TRUE(nouns.count(n)) << n;
  }
  for (const char* f : {"all", "all-namespaces", "docs-dir", "file", "output", "output-dir", "verbose", "wait",
                        "wait-timeout"}) {
    EXPECT_TRUE(flags.count(f)) << f;
  }
  // Words are lower case with hyphens.
  for (const auto* list : {&terms->Nouns, &terms->CmdFlags}) {
    for (const auto& w : *list) {
      // Nouns and command flags may hold only lower-case letters, digits and hyphens; verbs and
      // global flags are already pinned exactly above.
      EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
          << w;
    }
  }
}

TEST(VocabularyTest, DecodeRejectsMalformedDocuments) {
  // An unclosed flow list, a scalar where a list belongs, a top-level list and a list item that is
  // a mapping must all fail to decode.
  for (const char* doc : {"nouns: [a, b", "nouns: just-a-word", "- a\n- b\n", "verbs:\n  - {x: 1}\n"}) {
    EXPECT_FALSE(lint::decodeTerms(doc)) << doc;
  }
  // Keys absent from a valid document come out as empty lists rather than as an error.
  auto partial = lint::decodeTerms("---\nverbs: [get]\n");
  ASSERT_TRUE(partial);
  EXPECT_THAT(partial->Verbs, ElementsAre("get"));
  EXPECT_THAT(partial->Nouns, IsEmpty());
}

TEST(VocabularyTest, LinterCreationReportsAnUndecodableVocabulary) {
  Tree tree("rudedoziro-devedoz");
  std::ostringstream out;
  tree.lint->SetOut(&out);
  // A vocabulary that cannot be decoded makes creation fail and writes "Unmarshal: " plus the
  // error message to the lint command's output.
  auto runner = lint::newCommandLinterFrom(tree.lint, "nouns: [a, b");
  ASSERT_FALSE(runner);
  EXPECT_EQ(out.str(), "Unmarshal: " + runner.error().Message() + "\n");
}

// The root use is a standard noun and "get", "os", "post-install", "help" and "lint" are accepted;
// "frobnicate" sits one level down and is never looked at, so only "bake" is reported.
TEST(BRMTermsTest, ChecksTheRootAndItsChildrenOnly) {
  Tree tree("rudedoziro-devedoz");
  tree.add("get KUBERNETES_RELEASE_NAME");
  cli::Command* os = tree.add("os");
  os->AddCommand(command("frobnicate"));  // grandchildren are not checked
  tree.add("bake");
  tree.add("help [command]");
  tree.add("post-install");

  lint::BRMTerms terms;
  auto results = tree.run(terms);
  // Every term finding is filed under the root's key, so one key holds them all.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results["rudedoziro-devedoz"], ElementsAre("unknown subcommand term bake, expected standard term"));
}

TEST(BRMTermsTest, UnknownRootWordIsReportedUnderTheRootUse) {
  Tree tree("bakery IMAGE");
  tree.add("polish");
  lint::BRMTerms terms;
  auto results = tree.run(terms);
  // Only the first word of a use is checked, while the key keeps the whole use; the top-level
  // finding comes before the subcommand findings.
  EXPECT_THAT(results["bakery IMAGE"], ElementsAre("unknown top-level term bakery, expected standard noun",
                                                   "unknown subcommand term polish, expected standard term"));
}

TEST(BRMTermsTest, RootAnnotatedNoLintIsSkipped) {
  Tree tree("bakery");
  // An empty value suffices: the annotation's presence on the root skips the whole term check.
  tree.root->Annotations["no-lint"] = "";
  tree.add("polish");
  lint::BRMTerms terms;
  EXPECT_THAT(tree.run(terms), IsEmpty());
}

TEST(BRMFlagsTest, ChecksLocalAndPersistentFlagsDownTheTree) {
  Tree tree("rudedoziro-devedoz");
  tree.root->PersistentFlags().String("log-file", "", "Log file path");
  tree.root->PersistentFlags().Int32("verbose", 0, "level");
  // log-file and verbose are standard global flags; trace is not, so it is reported as a global
  // flag.
  tree.root->PersistentFlags().Bool("trace", false, "not a standard global flag");

  cli::Command* get = tree.add("get KUBERNETES_RELEASE_NAME");
  // all and output are standard command flags, and shorthand letters are not reported.
  get->Flags().BoolP("all", "a", false, "all");
  get->Flags().StringP("output", "o", "", "format");
  get->Flags().Bool("colour", false, "not standard");
  get->Flags().Bool("legacy", false, "exempted");
  // SetAnnotation's result tests false on success; the no-lint annotation exempts this local flag,
  // so legacy is not reported.
  ASSERT_FALSE(get->Flags().SetAnnotation("legacy", "no-lint", {"true"}));

  cli::Command* bake = tree.add("bake");
  bake->Flags().StringP("file", "f", "", "file");
  bake->Flags().BoolP("keepCache", "s", false, "keep");
  bake->PersistentFlags().String("log-format", "json", "format");
  // debug is a standard global flag, but log-format is reported although it carries the
  // annotation.
  bake->PersistentFlags().Bool("debug", false, "global");
  // The annotation does not exempt persistent flags.
  ASSERT_FALSE(bake->PersistentFlags().SetAnnotation("log-format", "no-lint", {"true"}));
  cli::Command* bakeSub = bake->AddCommand(command("layer"));
  // layer is reached because bake has flags, and its finding is keyed by its own use.
  bakeSub->Flags().Bool("fast", false, "checked: its parent has flags");

  // A command without flags is not descended into.
  cli::Command* os = tree.add("os");
  cli::Command* osGet = os->AddCommand(command("get KUBERNETES_RELEASE_NAME"));
  osGet->Flags().Bool("unchecked", false, "never reached");

  tree.lint->Flags().Bool("whatever", false, "lint itself is skipped");

  lint::BRMFlags flags;
  auto results = tree.run(flags);
  EXPECT_THAT(results["rudedoziro-devedoz"], ElementsAre("unexpected global flag trace, expected standard flag"));
  EXPECT_THAT(results["get KUBERNETES_RELEASE_NAME"], ElementsAre("unexpected flag colour, expected standard flag"));
  EXPECT_THAT(results["bake"], ElementsAre("unexpected flag keepCache, expected standard flag",
                                           "unexpected global flag log-format, expected standard flag"));
  // Findings are grouped per command in the order local flags, then persistent flags.
  EXPECT_THAT(results["layer"], ElementsAre("unexpected flag fast, expected standard flag"));
  // Exactly four commands have findings: the root, get, bake and layer.
  EXPECT_EQ(results.size(), 4u);
}

TEST(CommandLintRunnerTest, CollectsFindingsAndPrintsThemAsATable) {
  Tree tree("rudedoziro-devedoz");
  tree.add("bake")->Flags().Bool("keepCache", false, "keep");
  std::ostringstream out;
  tree.lint->SetOut(&out);

  // Uses the embedded vocabulary and runs both checks.
  auto runner = lint::NewCommandLinter(tree.lint);
  ASSERT_TRUE(runner);
  // Run returns false when there is any finding.
  EXPECT_FALSE(runner->Run());
  EXPECT_THAT(runner->Findings().at("rudedoziro-devedoz"),
              ElementsAre("unknown subcommand term bake, expected standard term"));
  EXPECT_THAT(runner->Findings().at("bake"), ElementsAre("unexpected flag keepCache, expected standard flag"));

  EXPECT_FALSE(runner->Output());
  // One header row, one row per finding ordered by command key (bake before the root), then a
  // closing "---".
  std::vector<std::string> lines = split(out.str(), '\n');
  ASSERT_EQ(lines.size(), 4u) << out.str();
  // Two-space indent, columns padded with spaces, trailing padding included.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("  COMMAND +LINT +"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("  bake +unexpected flag keepCache, expected standard flag +"));
  EXPECT_THAT(lines[2],
              ::testing::MatchesRegex("  rudedoziro-devedoz +unknown subcommand term bake, expected standard term +"));
  EXPECT_EQ(lines[3], "---");
}

TEST(CommandLintRunnerTest, StandardTreeHasNoFindings) {
  Tree tree("rudedoziro-devedoz");
  tree.root->PersistentFlags().String("log-file", "", "Log file path");
  tree.add("get KUBERNETES_RELEASE_NAME")->Flags().BoolP("all", "a", false, "all");
  tree.add("os");
  auto runner = lint::NewCommandLinter(tree.lint);
  ASSERT_TRUE(runner);
  // With no findings Run returns true and Findings stays empty.
  EXPECT_TRUE(runner->Run());
  EXPECT_THAT(runner->Findings(), IsEmpty());
}

}  // namespace
