// Fuzzes the command line: the input, split at newlines, is a list of
// arguments given to a flag set, to a small command tree (run, help, errors,
// completion) and to the value parsers. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/duration.h"
#include "platform/text/text.h"

namespace {

std::unique_ptr<cli::Command> makeTree() {
  auto root = std::make_unique<cli::Command>("tool");
  root->PersistentFlags().StringP("log-level", "l", "info", "log level");
  root->PersistentFlags().BoolP("verbose", "v", false, "verbose");
  auto build = std::make_unique<cli::Command>("build NAME");
  build->Aliases = {"b"};
  build->Args = cli::ExactArgs(1);
  build->Flags().Int32("cpus", 2, "cpus");
  build->Flags().Duration("timeout", std::chrono::seconds(30), "timeout");
  build->Flags().StringSliceP("tag", "t", {}, "tags");
  build->Flags().CountP("debug", "d", "debug level");
  build->Run = [](cli::Command&, const std::vector<std::string>&) {};
  root->AddCommand(std::move(build));
  auto group = std::make_unique<cli::Command>("group");
  auto list = std::make_unique<cli::Command>("list");
  list->Args = cli::NoArgs;
  list->ValidArgs = {"a", "b"};
  list->Run = [](cli::Command&, const std::vector<std::string>&) {};
  group->AddCommand(std::move(list));
  root->AddCommand(std::move(group));
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::string cur;
  for (char c : in) {
    if (c == '\n') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  args.push_back(cur);

  (void)cli::ParseDuration(in);
  (void)text::ParseInt(in, 32);
  (void)text::ParseFloat(in);

  {
    cli::FlagSet fs("fuzz");
    std::ostringstream sink;
    fs.SetOutput(&sink);
    fs.StringP("output", "o", "", "out");
    fs.BoolP("all", "a", false, "all");
    fs.StringSliceP("tags", "t", {"x"}, "tags");
    fs.StringArrayP("arr", "r", {}, "arr");
    fs.Float64P("ratio", "f", 1.5, "ratio");
    (void)fs.Parse(args);
    (void)fs.FlagUsagesWrapped(static_cast<int>(size % 80));
  }

  {
    auto root = makeTree();
    std::ostringstream out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    root->SetArgs(args);
    (void)root->Execute();
  }
  {
    auto root = makeTree();
    std::ostringstream out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    (void)cli::GetCompletions(*root, args);
  }
  return 0;
}
