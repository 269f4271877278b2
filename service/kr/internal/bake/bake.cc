#include "service/kr/internal/bake/bake.h"

#include <string>
#include <vector>

#include "baker/cmd/cmd.h"

namespace bake {

errors::Error initializeBakerEnvironment(cli::Command& command) {
  cmd::SetupOptions opts;
  auto format = command.Flags().GetString("log-format");
  if (!format) return format.error();
  auto level = command.Flags().GetString("log-level");
  if (!level) return level.error();
  opts.logFormat = *format;
  opts.logLevel = *level;
  if (cli::Flag* dryRun = command.Flags().Lookup("dry-run")) opts.dryRun = dryRun->Value->String() == "true";
  if (cli::Flag* logFile = command.Root()->PersistentFlags().Lookup("log-file")) {
    opts.logFile = logFile->Value->String();
  }
  return cmd::SetupBakerEnvironment(command, opts);
}

std::unique_ptr<cli::Command> GetCommand() { return GetCommand(nullptr); }

std::unique_ptr<cli::Command> GetCommand(std::shared_ptr<cmd::Packager> packager) {
  std::unique_ptr<cli::Command> root = cmd::New(std::move(packager));
  cli::Command* found = nullptr;
  for (cli::Command* c : root->Commands()) {
    if (c->Name() == "bake") found = c;
  }
  if (found == nullptr) return nullptr;
  std::unique_ptr<cli::Command> bakeCmd = root->RemoveCommand(found);

  // The root's persistent flags become the bake command's own (shared objects).
  root->PersistentFlags().VisitAll([&](cli::Flag& flag) {
    if (bakeCmd->PersistentFlags().Lookup(flag.Name) == nullptr) {
      bakeCmd->PersistentFlags().AddFlag(root->PersistentFlags().LookupShared(flag.Name));
    }
  });

  cmd::RegisterLogFlagCompletions(*bakeCmd);

  cli::RunEFunc previous = bakeCmd->PersistentPreRunE;
  bakeCmd->PersistentPreRunE = [previous](cli::Command& c, const std::vector<std::string>& args) -> errors::Error {
    if (auto err = initializeBakerEnvironment(c)) return err;
    if (previous) return previous(c, args);
    return {};
  };
  return bakeCmd;
}

}  // namespace bake
