// A small program built on the command framework: "tool" with a few commands,
// flags and a flag value completer. The completion tests run it through real
// shells the way a user's shell would.
#include <iostream>

#include "platform/cli/command.h"

int main(int argc, char** argv) {
  // The arguments go to the framework before the tree is built, since Execute below takes none.
  cli::Command::SetProcessArgs(argc, argv);
  auto root = std::make_unique<cli::Command>("tool");
  root->Short = "A fake tool";
  // Persistent flags on the root are also offered under build, as --log-level and --verbose.
  root->PersistentFlags().String("log-level", "info", "log level");
  root->PersistentFlags().BoolP("verbose", "v", false, "verbose");

  // Completion offers this command as 'build'.
  auto build = std::make_unique<cli::Command>("build NAME");
  build->Aliases = {"b"};
  build->Short = "Build a thing";
  // Exactly one positional is required, so args[0] in Run is present.
  build->Args = cli::ExactArgs(1);
  build->Flags().Int32("cpus", 2, "number of CPUs");
  build->Flags().StringP("output", "o", "out", "output dir");
  build->Flags().String("format", "", "output format");
  build->Run = [](cli::Command& c, const std::vector<std::string>& args) {
    c.OutOrStdout() << "building " << args[0] << "\n";
  };
  cli::Command* b = root->AddCommand(std::move(build));
  (void)b->RegisterFlagCompletionFunc(
      "format", [](cli::Command&, const std::vector<std::string>&, const std::string&) -> cli::CompletionResult {
        // All three values come back whatever the typed prefix; NoFileComp is what gives the ':4'
        // directive in the tests.
        return {{"json\tJSON output", "yaml\tYAML output", "table"}, cli::ShellCompDirectiveNoFileComp};
      });

  auto bake = std::make_unique<cli::Command>("bake");
  bake->Short = "Bake a thing";
  // These words are the completions for bake's argument.
  bake->ValidArgs = {"cake", "bread", "pie"};
  bake->Run = [](cli::Command&, const std::vector<std::string>&) {};
  root->AddCommand(std::move(bake));

  auto group = std::make_unique<cli::Command>("group");
  group->Short = "Group of commands";
  auto list = std::make_unique<cli::Command>("list");
  list->Short = "List things";
  list->Args = cli::NoArgs;
  list->Run = [](cli::Command& c, const std::vector<std::string>&) { c.OutOrStdout() << "listing\n"; };
  group->AddCommand(std::move(list));
  root->AddCommand(std::move(group));

  auto secret = std::make_unique<cli::Command>("secret");
  // Hidden keeps secret out of completion listings.
  secret->Hidden = true;
  secret->Run = [](cli::Command&, const std::vector<std::string>&) {};
  root->AddCommand(std::move(secret));

  // Execute's result tests true on failure, which becomes exit status 1.
  return root->Execute() ? 1 : 0;
}
