// lint: checks the plug-in's command words and flag names against the standard
// vocabulary (runtime/plugin/lint).
#include <memory>
#include <string>

#include "platform/cli/command.h"
#include "runtime/plugin/builtins.h"
#include "runtime/plugin/lint/lint.h"

namespace plugin {

std::unique_ptr<cli::Command> newLintCmd() {
  auto cmd = std::make_unique<cli::Command>("lint");
  cmd->Short = std::string("Lint on ") + kCommandFramework + " command structure";
  cmd->Long =
      "Lint this command's full flag and cmd tree. The cmd or flag will be skipped when annotated with 'no-lint'";
  cmd->Hidden = true;
  cmd->SilenceUsage = true;
  cmd->RunE = [](cli::Command& c, const std::vector<std::string>&) -> errors::Error {
    auto runner = lint::NewCommandLinter(&c);
    if (!runner) return runner.error();
    if (runner->Run()) return {};
    if (auto err = runner->Output()) return err;
    return errors::New(std::string(kCommandFramework) + " command linting failed");
  };
  return cmd;
}

}  // namespace plugin
