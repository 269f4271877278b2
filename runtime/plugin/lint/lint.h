// Command linting: checks a plug-in's command words and flag names against a
// standard vocabulary (cli_terms.yaml, embedded in the program).
//
//   auto runner = lint::NewCommandLinter(lintCmd);   // lintCmd: the running `lint` command
//   if (!runner) return runner.error();
//   if (!runner->Run()) { runner->Output(); return failure; }
//
// Two linters run in this order: BRMTerms (the root's word must be a noun, its
// children's words nouns or verbs) and BRMFlags (flag names must be standard
// command flags, persistent flag names standard global flags). A command or flag
// annotated "no-lint" is skipped where noted.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace cli {
class Command;
}

namespace lint {

// Annotation key (on a command or a flag) that exempts it from linting.
inline constexpr const char* NoLintAnnotation = "no-lint";

// The standard vocabulary.
struct kavinaTerms {
  std::vector<std::string> Nouns;        // "nouns"
  std::vector<std::string> Verbs;        // "verbs"
  std::vector<std::string> GlobalFlags;  // "global-flags"
  std::vector<std::string> CmdFlags;     // "command-flags"
};

// The embedded vocabulary document.
std::string_view embeddedTerms();

// Decodes a vocabulary document; the error is the YAML reader's.
Result<kavinaTerms> decodeTerms(std::string_view yamlText);

// Findings per command use text, each command's findings in order of detection.
using Results = std::map<std::string, std::vector<std::string>>;

struct commandLintConfig {
  kavinaTerms cliTerms;
  cli::Command* cmd = nullptr;  // the `lint` command
};

// A linter: Init with the configuration, then Execute for its findings.
class commandLint {
 public:
  virtual ~commandLint() = default;
  virtual Results Execute() = 0;
  virtual void Init(const commandLintConfig& config) = 0;
};

// Command words: the root (the parent of `lint`) must be named by a noun and
// its children by nouns or verbs ("lint" and "help" excepted). Grandchildren are
// not checked. A root annotated "no-lint" is not checked at all.
class BRMTerms : public commandLint {
 public:
  Results Execute() override;
  void Init(const commandLintConfig& config) override;

 private:
  cli::Command* cmd = nullptr;
  std::vector<std::string> nouns;
  std::vector<std::string> verbs;
};

// Flag names, from the root down through every command that has flags.
class BRMFlags : public commandLint {
 public:
  Results Execute() override;
  void Init(const commandLintConfig& config) override;

 private:
  void lintCommand(cli::Command* c);

  cli::Command* cmd = nullptr;
  std::vector<std::string> cmdFlags;
  std::vector<std::string> globalFlags;
  Results results;
};

class CommandLintRunner {
 public:
  CommandLintRunner(Results results, commandLintConfig config)
      : results(std::move(results)), config(std::move(config)) {}

  // Runs every linter and collects their findings; true when nothing was found.
  bool Run();
  // Prints the findings as a table (COMMAND, LINT) on the lint command's
  // standard output, then a line "---".
  errors::Error Output();

  const Results& Findings() const { return results; }

 private:
  Results results;
  commandLintConfig config;
};

// The runner for the `lint` command `cmd`, with the embedded vocabulary. When
// the vocabulary cannot be decoded, prints "Unmarshal: <error>" through the
// command and returns the error.
Result<CommandLintRunner> NewCommandLinter(cli::Command* cmd);
// The same with a given vocabulary document.
Result<CommandLintRunner> newCommandLinterFrom(cli::Command* cmd, std::string_view termsYAML);

}  // namespace lint
