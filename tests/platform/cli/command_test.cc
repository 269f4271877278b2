#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "platform/cli/command.h"

namespace {

using Args = std::vector<std::string>;

// Output of one Execute, with std::cout / std::cerr captured (the framework's
// default streams).
struct Outcome {
  std::string out, err;
  errors::Error error;
};

Outcome execute(cli::Command& root, const Args& args) {
  std::ostringstream out, err;
  auto* oldOut = std::cout.rdbuf(out.rdbuf());
  auto* oldErr = std::cerr.rdbuf(err.rdbuf());
  root.SetArgs(args);
  errors::Error e = root.Execute();
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  return {out.str(), err.str(), e};
}

cli::RunFunc noop() {
  return [](cli::Command&, const Args&) {};
}

// The test tree: build (runnable, aliases, example, flags), group (not runnable)
// with list and show, secret (hidden), topic (help topic), old (deprecated), gendocs.
std::unique_ptr<cli::Command> makeTree(const std::string& name = "tool", std::vector<std::string>* calls = nullptr) {
  auto root = std::make_unique<cli::Command>(name);
  root->PersistentFlags().String("log-level", "info", "log level");
  root->PersistentFlags().BoolP("verbose", "v", false, "verbose");

  auto build = std::make_unique<cli::Command>("build NAME");
  build->Aliases = {"b"};
  build->Short = "Build a thing";
  build->Example = "  " + name + " build foo";
  build->Args = cli::ExactArgs(1);
  build->Flags().Int32("cpus", 2, "number of CPUs");
  build->Flags().StringP("output", "o", "out", "output dir");
  build->Flags().String("req", "", "required flag");
  build->Run = [calls](cli::Command& c, const Args& a) {
    if (calls) calls->push_back("run " + c.CommandPath() + " " + a[0]);
  };
  root->AddCommand(std::move(build));

  auto group = std::make_unique<cli::Command>("group");
  group->Short = "Group of commands";
  auto list = std::make_unique<cli::Command>("list");
  list->Short = "List things";
  list->Args = cli::NoArgs;
  list->Run = noop();
  group->AddCommand(std::move(list));
  auto show = std::make_unique<cli::Command>("show NAME");
  show->Short = "Show a thing";
  show->Run = [calls](cli::Command& c, const Args&) {
    if (calls) calls->push_back("run " + c.CommandPath());
  };
  group->AddCommand(std::move(show));
  root->AddCommand(std::move(group));

  auto secret = std::make_unique<cli::Command>("secret");
  secret->Hidden = true;
  secret->Run = noop();
  root->AddCommand(std::move(secret));

  auto topic = std::make_unique<cli::Command>("topic");
  topic->Short = "An additional help topic";
  root->AddCommand(std::move(topic));

  auto old = std::make_unique<cli::Command>("old");
  old->Short = "Old command";
  old->Deprecated = "use build instead";
  old->Run = noop();
  root->AddCommand(std::move(old));

  auto gendocs = std::make_unique<cli::Command>("gendocs");
  gendocs->Short = "Generate docs";
  gendocs->Run = noop();
  root->AddCommand(std::move(gendocs));
  return root;
}

cli::Command* child(cli::Command& c, const std::string& name) {
  for (cli::Command* sub : c.Commands()) {
    if (sub->Name() == name) return sub;
  }
  return nullptr;
}

const char* kRootUsageWithoutHelpFlag =
    "Usage:\n"
    "  tool [command]\n"
    "\n"
    "Available Commands:\n"
    "  build       Build a thing\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  gendocs     Generate docs\n"
    "  group       Group of commands\n"
    "  help        Help about any command\n"
    "\n"
    "Flags:\n"
    "      --log-level string   log level (default \"info\")\n"
    "  -v, --verbose            verbose\n"
    "\n"
    "Additional help topics:\n"
    "  tool topic      An additional help topic\n"
    "\n"
    "Use \"tool [command] --help\" for more information about a command.\n";

const char* kBuildUsage =
    "Usage:\n"
    "  tool build NAME [flags]\n"
    "\n"
    "Aliases:\n"
    "  build, b\n"
    "\n"
    "Examples:\n"
    "  tool build foo\n"
    "\n"
    "Flags:\n"
    "      --cpus int32      number of CPUs (default 2)\n"
    "  -h, --help            help for build\n"
    "  -o, --output string   output dir (default \"out\")\n"
    "      --req string      required flag\n"
    "\n"
    "Global Flags:\n"
    "      --log-level string   log level (default \"info\")\n"
    "  -v, --verbose            verbose\n";

TEST(Help, RootHelpLayout) {
  auto root = makeTree("prog");
  root->Long = "prog is a test program.\nIt has a long description.  \n";
  for (const Args& args : {Args{}, Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    auto root2 = makeTree("prog");
    root2->Long = root->Long;
    Outcome o = execute(*root2, args);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "prog is a test program.\n"
              "It has a long description.\n"
              "\n"
              "Usage:\n"
              "  prog [command]\n"
              "\n"
              "Available Commands:\n"
              "  build       Build a thing\n"
              "  completion  Generate the autocompletion script for the specified shell\n"
              "  gendocs     Generate docs\n"
              "  group       Group of commands\n"
              "  help        Help about any command\n"
              "\n"
              "Flags:\n"
              "  -h, --help               help for prog\n"
              "      --log-level string   log level (default \"info\")\n"
              "  -v, --verbose            verbose\n"
              "\n"
              "Additional help topics:\n"
              "  prog topic      An additional help topic\n"
              "\n"
              "Use \"prog [command] --help\" for more information about a command.\n")
        << ::testing::PrintToString(args);
  }
}

TEST(Help, SubcommandHelpPaths) {
  // "help build", "build --help" and "b -h" print the same text on stdout.
  for (const Args& args : {Args{"help", "build"}, Args{"build", "--help"}, Args{"b", "-h"}, Args{"build", "x", "-h"}}) {
    auto root = makeTree();
    Outcome o = execute(*root, args);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, std::string("Build a thing\n\n") + kBuildUsage) << ::testing::PrintToString(args);
  }
}

TEST(Help, NonRunnableGroupPrintsHelpEvenWithStrayWord) {
  const std::string groupHelp =
      "Group of commands\n"
      "\n"
      "Usage:\n"
      "  tool group [command]\n"
      "\n"
      "Available Commands:\n"
      "  list        List things\n"
      "  show        Show a thing\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for group\n"
      "\n"
      "Global Flags:\n"
      "      --log-level string   log level (default \"info\")\n"
      "  -v, --verbose            verbose\n"
      "\n"
      "Use \"tool group [command] --help\" for more information about a command.\n";
  for (const Args& args : {Args{"group"}, Args{"group", "bogus"}}) {
    auto root = makeTree();
    Outcome o = execute(*root, args);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, groupHelp);
  }
}

TEST(Help, UnknownHelpTopicGoesToStderrAndSucceeds) {
  auto root = makeTree();
  Outcome o = execute(*root, {"help", "bogus"});
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.out, "");
  // The root's own help flag does not exist yet at this point, so it is not listed.
  EXPECT_EQ(o.err, std::string("Unknown help topic [`bogus`]\n") + kRootUsageWithoutHelpFlag);
}

TEST(Errors, ArgumentErrorPrintsErrorThenUsage) {
  struct Case {
    bool silenceErrors, silenceUsage;
    std::string err;
  };
  std::vector<Case> cases = {
      {false, false, std::string("Error: accepts 1 arg(s), received 0\n") + kBuildUsage + "\n"},
      {false, true, "Error: accepts 1 arg(s), received 0\n"},
      {true, false, std::string(kBuildUsage) + "\n"},
      {true, true, ""},
  };
  for (const auto& c : cases) {
    for (bool onRoot : {false, true}) {
      auto root = makeTree();
      cli::Command* target = onRoot ? root.get() : child(*root, "build");
      target->SilenceErrors = c.silenceErrors;
      target->SilenceUsage = c.silenceUsage;
      Outcome o = execute(*root, {"build"});
      ASSERT_TRUE(o.error);
      EXPECT_EQ(o.error.Message(), "accepts 1 arg(s), received 0");
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.err);
    }
  }
}

TEST(Errors, UsageFollowsSetOutButErrorLineStaysOnStderr) {
  auto root = makeTree();
  std::ostringstream out;
  root->SetOut(&out);
  Outcome o = execute(*root, {"build"});
  EXPECT_EQ(o.err, "Error: accepts 1 arg(s), received 0\n");
  EXPECT_EQ(out.str(), std::string(kBuildUsage) + "\n");

  auto root2 = makeTree();
  std::ostringstream out2, err2;
  root2->SetOut(&out2);
  root2->SetErr(&err2);
  o = execute(*root2, {"build", "--help"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(out2.str(), std::string("Build a thing\n\n") + kBuildUsage);
}

TEST(Errors, SearchErrorsAndSuggestions) {
  struct Case {
    Args args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"stat"}, "Error: unknown command \"stat\" for \"tool\"\nRun 'tool --help' for usage.\n"},
      {{"buil"},
       "Error: unknown command \"buil\" for \"tool\"\n\nDid you mean this?\n\tbuild\n\nRun 'tool --help' for usage.\n"},
      // Insertion order, not name order; hidden, deprecated and help are never suggested.
      {{"g"},
       "Error: unknown command \"g\" for \"tool\"\n\nDid you mean this?\n\tgroup\n\tgendocs\n\n"
       "Run 'tool --help' for usage.\n"},
      {{"secre"}, "Error: unknown command \"secre\" for \"tool\"\nRun 'tool --help' for usage.\n"},
      {{"hel"}, "Error: unknown command \"hel\" for \"tool\"\nRun 'tool --help' for usage.\n"},
      // An unknown flag is assumed to take a value: "build" is swallowed.
      {{"--bogus", "build", "x"}, "Error: unknown command \"x\" for \"tool\"\nRun 'tool --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    auto root = makeTree();
    Outcome o = execute(*root, c.args);
    EXPECT_TRUE(o.error);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err) << ::testing::PrintToString(c.args);
  }
  auto root = makeTree();
  root->SilenceErrors = true;
  Outcome o = execute(*root, {"stat"});
  EXPECT_TRUE(o.error);
  EXPECT_EQ(o.err, "");
}

TEST(Errors, LeafWithNoArgsAndFlagErrors) {
  auto root = makeTree();
  Outcome o = execute(*root, {"group", "list", "extra"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.err,
            "Error: unknown command \"extra\" for \"tool group list\"\n"
            "Usage:\n"
            "  tool group list [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for list\n"
            "\n"
            "Global Flags:\n"
            "      --log-level string   log level (default \"info\")\n"
            "  -v, --verbose            verbose\n"
            "\n");

  auto root2 = makeTree();
  o = execute(*root2, {"build", "x", "--nope"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.err, std::string("Error: unknown flag: --nope\n") + kBuildUsage + "\n");

  auto root3 = makeTree();
  child(*root3, "build")->SetFlagErrorFunc([](cli::Command&, const errors::Error& e) {
    return strfmt::Errorf("%w\nsee the manual", e);
  });
  o = execute(*root3, {"build", "x", "--cpus=x"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.Message(),
            "invalid argument \"x\" for \"--cpus\" flag: strconv.ParseInt: parsing \"x\": invalid syntax\nsee the manual");
}

TEST(Run, HooksOrderAndNearestPersistentHook) {
  std::vector<std::string> calls;
  auto root = makeTree("tool", &calls);
  auto record = [&calls](const std::string& what) {
    return [&calls, what](cli::Command& c, const Args& a) {
      std::string line = what + " " + c.CommandPath();
      for (const auto& x : a) line += " " + x;
      calls.push_back(line);
    };
  };
  auto recordE = [&calls](const std::string& what) {
    return [&calls, what](cli::Command& c, const Args&) -> errors::Error {
      calls.push_back(what + " " + c.CommandPath());
      return {};
    };
  };
  root->PersistentPreRunE = recordE("root-ppre");
  root->PersistentPreRun = record("root-ppre-plain");  // the E variant wins
  root->PersistentPostRun = record("root-ppost");
  cli::Command* group = child(*root, "group");
  group->PersistentPreRun = record("group-ppre");
  cli::Command* build = child(*root, "build");
  build->PreRun = record("pre");
  build->PostRun = record("post");

  Outcome o = execute(*root, {"-v", "build", "x"});
  ASSERT_FALSE(o.error) << o.error.Message();
  EXPECT_EQ(calls, (std::vector<std::string>{"root-ppre tool build", "pre tool build x", "run tool build x",
                                             "post tool build x", "root-ppost tool build x"}));

  calls.clear();
  auto root2 = makeTree("tool", &calls);
  root2->PersistentPreRunE = recordE("root-ppre");
  child(*root2, "group")->PersistentPreRun = record("group-ppre");
  o = execute(*root2, {"group", "show", "a"});
  ASSERT_FALSE(o.error);
  EXPECT_EQ(calls, (std::vector<std::string>{"group-ppre tool group show a", "run tool group show"}));

  // The help command is runnable: it triggers the root's persistent hook.
  calls.clear();
  auto root3 = makeTree("tool", &calls);
  root3->PersistentPreRunE = recordE("root-ppre");
  o = execute(*root3, {"help"});
  EXPECT_EQ(calls, (std::vector<std::string>{"root-ppre tool help"}));

  // Argument validation comes before every hook; required flags after PreRun.
  calls.clear();
  auto root4 = makeTree("tool", &calls);
  root4->PersistentPreRunE = recordE("root-ppre");
  cli::Command* b4 = child(*root4, "build");
  b4->PreRun = record("pre");
  ASSERT_FALSE(b4->MarkFlagRequired("req"));
  ASSERT_FALSE(b4->MarkFlagRequired("output"));
  o = execute(*root4, {"build"});
  EXPECT_TRUE(calls.empty());
  o = execute(*root4, {"build", "x"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.Message(), "required flag(s) \"output\", \"req\" not set");
  EXPECT_EQ(calls, (std::vector<std::string>{"root-ppre tool build", "pre tool build x"}));
}

TEST(Run, FlagGroups) {
  struct Case {
    Args args;
    std::string want;  // empty: runs
  };
  std::vector<Case> cases = {
      {{"build", "x"}, "at least one of the flags in the group [output req] is required"},
      {{"build", "x", "--req=1"}, ""},
      {{"build", "x", "--req=1", "--cpus=3"},
       "if any flags in the group [cpus output] are set they must all be set; missing [output]"},
      {{"build", "x", "--req=1", "--cpus=3", "-o", "o", "-v"},
       "if any flags in the group [verbose output] are set none of the others can be; [output verbose] were all set"},
      {{"build", "x", "--cpus=3", "-o", "o"}, ""},
  };
  for (const auto& c : cases) {
    auto root = makeTree();
    root->SilenceErrors = root->SilenceUsage = true;
    cli::Command* build = child(*root, "build");
    ASSERT_FALSE(build->MarkFlagsRequiredTogether({"cpus", "output"}));
    ASSERT_FALSE(build->MarkFlagsOneRequired({"output", "req"}));
    ASSERT_FALSE(build->MarkFlagsMutuallyExclusive({"verbose", "output"}));
    Outcome o = execute(*root, c.args);
    EXPECT_EQ(o.error ? o.error.Message() : "", c.want) << ::testing::PrintToString(c.args);
  }
  auto root = makeTree();
  EXPECT_EQ(child(*root, "build")->MarkFlagsOneRequired({"nope"}).Message(),
            "Failed to find flag \"nope\" and mark it as being required in a flag group");
}

TEST(Run, TraverseRunHooksRunEveryLevel) {
  std::vector<std::string> calls;
  auto root = makeTree("tool", &calls);
  auto rec = [&calls](std::string w) { return [&calls, w](cli::Command&, const Args&) { calls.push_back(w); }; };
  root->PersistentPreRun = rec("root-pre");
  root->PersistentPostRun = rec("root-post");
  cli::Command* group = child(*root, "group");
  group->PersistentPreRun = rec("group-pre");
  group->PersistentPostRun = rec("group-post");
  cli::EnableTraverseRunHooks = true;
  Outcome o = execute(*root, {"group", "show", "a"});
  cli::EnableTraverseRunHooks = false;
  ASSERT_FALSE(o.error);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"root-pre", "group-pre", "run tool group show", "group-post", "root-post"}));
}

TEST(Run, HookErrorStopsTheRun) {
  std::vector<std::string> calls;
  auto root = makeTree("tool", &calls);
  root->PersistentPreRunE = [](cli::Command&, const Args&) -> errors::Error { return errors::New("not ready"); };
  root->SilenceUsage = true;
  Outcome o = execute(*root, {"build", "x"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.err, "Error: not ready\n");
  EXPECT_TRUE(calls.empty());
}

TEST(Run, DeprecatedCommandWarnsAndRuns) {
  auto root = makeTree();
  Outcome o = execute(*root, {"old"});
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.err, "Command \"old\" is deprecated, use build instead\n");
}

TEST(Run, FlagsReachRunAndInheritedPersistentFlagsParse) {
  auto root = makeTree();
  std::string seen;
  cli::Command* build = child(*root, "build");
  build->Run = [&seen](cli::Command& c, const Args& a) {
    seen = a[0] + " " + *c.Flags().GetString("output") + " " + *c.Flags().GetString("log-level") + " " +
           (c.Flags().Changed("verbose") ? "v" : "-");
  };
  Outcome o = execute(*root, {"--log-level", "debug", "b", "-vo", "dist", "name"});
  ASSERT_FALSE(o.error) << o.error.Message();
  EXPECT_EQ(seen, "name dist debug v");
  EXPECT_EQ(build->CalledAs(), "b");
}

TEST(Run, VersionFlag) {
  auto root = std::make_unique<cli::Command>("tool");
  root->Version = "v1.2.3";
  root->Annotations[cli::CommandDisplayNameAnnotation] = "my tool";
  root->Run = noop();
  Outcome o = execute(*root, {"--version"});
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.out, "my tool version v1.2.3\n");
}

TEST(Args, ValidatorTexts) {
  auto root = makeTree();
  cli::Command& list = *child(*child(*root, "group"), "list");
  struct Case {
    cli::PositionalArgs v;
    Args args;
    std::string want;  // empty: valid
  };
  std::vector<Case> cases = {
      {cli::NoArgs, {}, ""},
      {cli::NoArgs, {"a"}, "unknown command \"a\" for \"tool group list\""},
      {cli::ArbitraryArgs, {"a", "b"}, ""},
      {cli::MinimumNArgs(2), {"a"}, "requires at least 2 arg(s), only received 1"},
      {cli::MinimumNArgs(2), {"a", "b"}, ""},
      {cli::MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {cli::ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {cli::RangeArgs(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {cli::RangeArgs(1, 2), {"a"}, ""},
      {cli::MatchAll({cli::MaximumNArgs(2), cli::MinimumNArgs(2)}), {"a"}, "requires at least 2 arg(s), only received 1"},
  };
  for (const auto& c : cases) {
    errors::Error err = c.v(list, c.args);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  list.ValidArgs = {"alpha\tfirst", "beta"};
  EXPECT_FALSE(cli::OnlyValidArgs(list, {"alpha", "beta"}));
  EXPECT_EQ(cli::OnlyValidArgs(list, {"gamma"}).Message(), "invalid argument \"gamma\" for \"tool group list\"");
}

TEST(Names, DisplayNameAnnotation) {
  auto root = makeTree();
  root->Annotations[cli::CommandDisplayNameAnnotation] = "my tool";
  Outcome o = execute(*root, {"--help"});
  EXPECT_NE(o.out.find("Usage:\n  my tool [command]\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  -h, --help               help for my tool\n"), std::string::npos);
  // Paths are measured when a child is added: "my tool completion" (18) sets the padding.
  EXPECT_NE(o.out.find("  my tool topic      An additional help topic\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Use \"my tool [command] --help\""), std::string::npos);
  cli::Command* build = child(*root, "build");
  EXPECT_EQ(build->UseLine(), "my tool build NAME [flags]");
  EXPECT_EQ(build->CommandPath(), "my tool build");
  EXPECT_EQ(root->HelpCommand()->Long,
            "Help provides help for any command in the application.\nSimply type my tool help [path to command] for "
            "full details.");
  // A child's own annotation changes its use line but not paths.
  build->Annotations[cli::CommandDisplayNameAnnotation] = "Build";
  EXPECT_EQ(build->UseLine(), "my tool Build NAME [flags]");
  EXPECT_EQ(build->CommandPath(), "my tool build");
}

TEST(Names, PaddingAndSorting) {
  auto root = std::make_unique<cli::Command>("tool");
  auto add = [&](const std::string& use) {
    auto c = std::make_unique<cli::Command>(use);
    c->Run = noop();
    return root->AddCommand(std::move(c));
  };
  cli::Command* z = add("zeta");
  cli::Command* a = add("a-very-long-command-name ARG");
  EXPECT_EQ(z->NamePadding(), 24);
  EXPECT_EQ(a->CommandPathPadding(), 29);
  EXPECT_EQ(root->Commands().front()->Name(), "a-very-long-command-name");
  auto removed = root->RemoveCommand(a);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Parent(), nullptr);
  EXPECT_EQ(z->NamePadding(), 11);
  EXPECT_EQ(cli::Rpad("µs", 4), "µs  ");
}

TEST(Flags, LocalInheritedAndShadowing) {
  auto root = makeTree();
  cli::Command* build = child(*root, "build");
  // A local flag with the name of a parent's persistent flag shadows it.
  build->Flags().String("log-level", "warn", "build log level");
  build->PersistentFlags().Bool("dry-run", false, "dry run");
  build->InitDefaultHelpFlag();
  std::vector<std::string> local, inherited;
  build->LocalFlags().VisitAll([&](cli::Flag& f) { local.push_back(f.Name); });
  build->InheritedFlags().VisitAll([&](cli::Flag& f) { inherited.push_back(f.Name); });
  EXPECT_EQ(local, (std::vector<std::string>{"cpus", "dry-run", "help", "log-level", "output", "req"}));
  EXPECT_EQ(inherited, (std::vector<std::string>{"verbose"}));
  EXPECT_EQ(build->LookupFlag("log-level")->DefValue, "warn");
  EXPECT_EQ(build->LookupFlag("verbose")->Name, "verbose");
  EXPECT_TRUE(build->HasAvailableInheritedFlags());
  // Hidden flags do not count as available.
  root->PersistentFlags().Lookup("verbose")->Hidden = true;
  EXPECT_FALSE(build->HasAvailableInheritedFlags());
}

TEST(Usage, CustomUsageFunctionIsInheritedAndHelpFuncCanBeReplaced) {
  auto root = makeTree();
  root->SetUsageFunc([](const cli::Command& c) { return "USAGE OF " + c.CommandPath() + "\n"; });
  Outcome o = execute(*root, {"group", "list", "extra"});
  EXPECT_EQ(o.err, "Error: unknown command \"extra\" for \"tool group list\"\nUSAGE OF tool group list\n\n");
  o = execute(*makeTree(), {});
  auto root2 = makeTree();
  root2->SetUsageFunc([](const cli::Command& c) { return "USAGE OF " + c.CommandPath() + "\n"; });
  o = execute(*root2, {"build", "--help"});
  EXPECT_EQ(o.out, "Build a thing\n\nUSAGE OF tool build\n");

  auto root3 = makeTree();
  root3->SetHelpFunc([](cli::Command& c, const Args&) { c.OutOrStdout() << "HELP " << c.CommandPath() << "\n"; });
  o = execute(*root3, {"group"});
  EXPECT_EQ(o.out, "HELP tool group\n");
}

TEST(Completion, HiddenDefaultCommandStillWorks) {
  auto root = makeTree();
  root->CompletionOptions.HiddenDefaultCmd = true;
  Outcome o = execute(*root, {"--help"});
  EXPECT_EQ(o.out.find("completion"), std::string::npos);
  auto root2 = makeTree();
  root2->CompletionOptions.HiddenDefaultCmd = true;
  o = execute(*root2, {"completion"});
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.out.rfind("Generate the autocompletion script for tool for the specified shell.\n"
                        "See each sub-command's help for details on how to use the generated script.\n\n"
                        "Usage:\n  tool completion [command]\n",
                        0),
            0u)
      << o.out;
  // A root without subcommands gets no help or completion command.
  auto lone = std::make_unique<cli::Command>("lone");
  lone->Run = noop();
  o = execute(*lone, {"--help"});
  EXPECT_EQ(o.out, "Usage:\n  lone [flags]\n\nFlags:\n  -h, --help   help for lone\n");
}

TEST(Tree, CloneIsDeepAndKeepsTheHelpCommand) {
  auto root = makeTree();
  Outcome o = execute(*root, {"build", "x"});  // initialises help command and flags
  ASSERT_FALSE(o.error);
  std::unique_ptr<cli::Command> copy = root->Clone();
  EXPECT_EQ(copy->Parent(), nullptr);
  ASSERT_NE(copy->HelpCommand(), nullptr);
  EXPECT_NE(copy->HelpCommand(), root->HelpCommand());
  EXPECT_EQ(copy->HelpCommand()->Parent(), copy.get());
  cli::Command* copyBuild = child(*copy, "build");
  copyBuild->Use = "make NAME";
  copyBuild->Short = "Changed";
  EXPECT_EQ(child(*root, "build")->Short, "Build a thing");
  EXPECT_EQ(copyBuild->CommandPath(), "tool make");
  // Flag definitions are shared; ancestors' flags are not copied into the copy's own set.
  EXPECT_EQ(copyBuild->Flags().Lookup("cpus"), child(*root, "build")->Flags().Lookup("cpus"));
  EXPECT_EQ(copyBuild->Flags().Lookup("log-level"), nullptr);
  EXPECT_EQ(copy->Commands().size(), root->Commands().size());

  // Placed under another root, the copy lists the new root's flags as inherited.
  auto docRoot = std::make_unique<cli::Command>("wox");
  docRoot->PersistentFlags().Bool("debug", false, "debug");
  cli::Command* placed = docRoot->AddCommand(std::move(copy));
  std::vector<std::string> inherited;
  child(*placed, "make")->InheritedFlags().VisitAll([&](cli::Flag& f) { inherited.push_back(f.Name); });
  EXPECT_EQ(inherited, (std::vector<std::string>{"debug", "log-level", "verbose"}));
  EXPECT_EQ(child(*placed, "make")->UseLine(), "wox tool make NAME [flags]");
}

}  // namespace
