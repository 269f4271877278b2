/*
 * Checks the plug-in's help text against the environment variables that describe how the host
 * invoked it. The fixture builds a plug-in root with get and os get, Invocation sets or clears the
 * three variables, and printHelp derives the usage line, aliases and footer from them. The
 * variables are process-wide, so TearDown clears all three after each test. Separate tests cover
 * the helpers behind this: locating a mapped command path, walking a list of names, copying the
 * target annotation downward, and joining invocation pieces.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/cli/command.h"
#include "runtime/plugin/help.h"
#include "runtime/plugin/plugin.h"

namespace {

// Sets or clears the three invocation variables for one test case.
struct Invocation {
  const char* group;
  const char* command;
  const char* mappedFrom;
  void apply() const {
    auto set = [](const char* k, const char* v) {
      // A null field unsets its variable rather than setting it to an empty string.
      if (v) setenv(k, v, 1);
      else unsetenv(k);
    };
    set("WOX_CLI_INVOKED_GROUP", group);
    set("WOX_CLI_INVOKED_COMMAND", command);
    set("WOX_CLI_COMMAND_MAPPED_FROM", mappedFrom);
  }
};

class HelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // NO_COLOR keeps colour escape codes out of the compared text.
    setenv("NO_COLOR", "1", 1);
    descriptor_.Name = "rudedoziro-devedoz";
    descriptor_.Description = "Kubernetes release operations";
    descriptor_.Version = "v3.6.3";
    descriptor_.Group = "Run";
    descriptor_.Aliases = {"kr"};
    auto p = plugin::NewPlugin(&descriptor_);
    ASSERT_TRUE(p) << p.error().Message();
    plugin_ = std::move(*p);

    auto get = std::make_unique<cli::Command>();
    get->Use = "get KUBERNETES_RELEASE_NAME";
    get->Short = "Get Kubernetes releases";
    get->Aliases = {"g"};
    get->Flags().BoolVarP(&all_, "all", "a", false, "Include all releases");
    get->RunE = [](cli::Command&, const std::vector<std::string>&) { return errors::Error(); };
    // Raw pointers are kept before ownership moves to the plug-in, so cases can choose a command
    // through a member pointer.
    get_ = get.get();

    auto os = std::make_unique<cli::Command>();
    os->Use = "os";
    os->Short = "OS commands";
    auto osGet = std::make_unique<cli::Command>();
    osGet->Use = "get KUBERNETES_RELEASE_NAME";
    osGet->Short = "Get the OSes of a release";
    osGet->RunE = [](cli::Command&, const std::vector<std::string>&) { return errors::Error(); };
    osGet_ = osGet.get();
    os->AddCommand(std::move(osGet));

    std::vector<std::unique_ptr<cli::Command>> cmds;
    cmds.push_back(std::move(get));
    cmds.push_back(std::move(os));
    plugin_->AddCommands(std::move(cmds));
  }
  void TearDown() override { Invocation{nullptr, nullptr, nullptr}.apply(); }

 public:
  plugin::PluginDescriptor descriptor_;
  std::unique_ptr<plugin::Plugin> plugin_;
  cli::Command* get_ = nullptr;
  cli::Command* osGet_ = nullptr;
  bool all_ = false;
};

// This is the flag block printHelp gives for get. It has no help flag, unlike the Execute run
// below.
const char* kGetFlags =
    "\nFlags:\n"
    "  -a, --all   Include all releases\n"
    "\nGlobal Flags:\n"
    "      --verbose int32   Sets the log level between 0 to 9 for this command invocation.\n";

TEST_F(HelpTest, UsageAndAliasesFollowTheInvocationContext) {
  struct Case {
    std::string name;
    Invocation inv;
    cli::Command* HelpTest::*cmd;
    std::string usage, aliases;
  };
  // A mapped group and command replace the plug-in path and drop [flags], and the invoked command
  // name replaces the first alias. Mapped-from alone counts as unmapped. A mapped path naming no
  // command yields the bare mapped path and the original aliases. A child of the mapped command
  // follows the mapped path.
  const Case cases[] = {
      {"unmapped", {nullptr, nullptr, nullptr}, &HelpTest::get_,
       "  wox rudedoziro-devedoz get KUBERNETES_RELEASE_NAME [flags]", "  get, g"},
      {"mapped to a host command", {"release", "list", "get"}, &HelpTest::get_,
       "  wox release list KUBERNETES_RELEASE_NAME", "  list, g"},
      {"only mapped-from set is unmapped", {nullptr, nullptr, "get"}, &HelpTest::get_,
       "  wox rudedoziro-devedoz get KUBERNETES_RELEASE_NAME [flags]", "  get, g"},
      {"mapped path naming no command", {"release", "list", "nosuch"}, &HelpTest::get_, "  wox release list",
       "  get, g"},
      {"child of a mapped command", {"release", "os-list", "os"}, &HelpTest::osGet_,
       "  wox release os-list get KUBERNETES_RELEASE_NAME", ""},
  };
  for (const auto& c : cases) {
    c.inv.apply();
    cli::Command* cmd = this->*c.cmd;
    std::string want = "Usage:\n" + c.usage + "\n";
    if (!c.aliases.empty()) want += "\nAliases:\n" + c.aliases + "\n";
    // Only get has local flags, so os get shows just the global verbose flag.
    if (cmd == get_) {
      want += kGetFlags;
    } else {
      want += "\nGlobal Flags:\n      --verbose int32   Sets the log level between 0 to 9 for this command invocation.\n";
    }
    EXPECT_EQ(plugin::printHelp(*cmd), want) << c.name;
  }
}

TEST_F(HelpTest, RootListsAvailableCommandsAndFooter) {
  const std::string want =
      "Usage:\n"
      "  wox rudedoziro-devedoz [command]\n"
      "\nAliases:\n"
      "  rudedoziro-devedoz, kr\n"
      "\nAvailable Commands:\n"
      // Padded to the longest child name ever added, hidden ones included ("generate-docs").
      "  get           Get Kubernetes releases\n"
      "  os            OS commands\n"
      "\nFlags:\n"
      "      --verbose int32   Sets the log level between 0 to 9 for this command invocation.\n"
      "\nUse \"wox rudedoziro-devedoz [command] --help\" for more information about a command.\n";
  // The root's help lists visible children and ends with a command hint.
  EXPECT_EQ(plugin::printHelp(*plugin_->Cmd), want);

  // Mapped to os, the os command's footer uses the mapped path.
  Invocation{"release", "list", "os"}.apply();
  cli::Command* os = osGet_->Parent();
  EXPECT_NE(plugin::printHelp(*os).find("\nUse \"wox release list [command] --help\" for more information"),
            std::string::npos)
      << plugin::printHelp(*os);
}

TEST_F(HelpTest, HelpRoutesPrintHelpWithTheFrameworkHelpFlag) {
  std::ostringstream out, err;
  plugin_->Cmd->SetOut(&out);
  plugin_->Cmd->SetErr(&err);
  // Run through Execute, the help starts with the Short text, and the framework adds -h, which
  // widens the flag column by one space.
  plugin_->Cmd->SetArgs({"get", "--help"});
  EXPECT_FALSE(plugin_->Execute());
  EXPECT_EQ(out.str(),
            "Get Kubernetes releases\n\n"
            "Usage:\n  wox rudedoziro-devedoz get KUBERNETES_RELEASE_NAME [flags]\n"
            "\nAliases:\n  get, g\n"
            "\nFlags:\n"
            "  -a, --all    Include all releases\n"
            "  -h, --help   help for get\n"
            "\nGlobal Flags:\n"
            "      --verbose int32   Sets the log level between 0 to 9 for this command invocation.\n");
  EXPECT_EQ(err.str(), "");
}

TEST(HierarchyTest, MappedCommandPathErrorsAndLookups) {
  cli::Command root("root");
  auto* a = root.AddCommand(std::make_unique<cli::Command>("a"));
  auto* b = a->AddCommand(std::make_unique<cli::Command>("b ARG"));
  // The mapped path "a" is stripped from b's chain a b, leaving b. An empty path strips nothing,
  // and a path off b's chain fails.
  auto h = plugin::hierarchyFromMappedCommandPath("a", *b);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, std::vector<std::string>{"b"});
  auto fromRoot = plugin::hierarchyFromMappedCommandPath("", *b);
  ASSERT_TRUE(fromRoot);
  EXPECT_EQ(*fromRoot, (std::vector<std::string>{"a", "b"}));
  auto bad = plugin::hierarchyFromMappedCommandPath("x y", *b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "fail to locate mapped command path 'x y'");

  // Returns the match and its parent. A missing leaf still reports the last parent found, and a
  // missing middle gives null for both.
  auto found = plugin::findSubCommandByHierarchy(&root, {"a", "b"}, plugin::matchOnCommandName);
  EXPECT_EQ(found.first, b);
  EXPECT_EQ(found.second, a);
  auto missingLeaf = plugin::findSubCommandByHierarchy(&root, {"a", "z"}, plugin::matchOnCommandName);
  EXPECT_EQ(missingLeaf.first, nullptr);
  EXPECT_EQ(missingLeaf.second, a);
  auto missingMiddle = plugin::findSubCommandByHierarchy(&root, {"z", "b"}, plugin::matchOnCommandName);
  EXPECT_EQ(missingMiddle.first, nullptr);
  EXPECT_EQ(missingMiddle.second, nullptr);
}

TEST(TargetAnnotationTest, ReachesDescendantsWithoutTheirOwn) {
  cli::Command root("root");
  root.Annotations["target"] = "kubernetes";
  auto* a = root.AddCommand(std::make_unique<cli::Command>("a"));
  auto* b = a->AddCommand(std::make_unique<cli::Command>("b"));
  auto* c = root.AddCommand(std::make_unique<cli::Command>("c"));
  c->Annotations["target"] = "global";
  auto* d = c->AddCommand(std::make_unique<cli::Command>("d"));
  // Commands without their own target take the nearest ancestor's value, so c keeps global and
  // passes it on to d.
  plugin::propagateTargetAnnotation(&root);
  EXPECT_EQ(a->Annotations["target"], "kubernetes");
  EXPECT_EQ(b->Annotations["target"], "kubernetes");
  EXPECT_EQ(c->Annotations["target"], "global");
  EXPECT_EQ(d->Annotations["target"], "global");
}

TEST(InvocationStringTest, DropsBlankPiecesAndKeepsLeadingBlanks) {
  // Empty and whitespace-only pieces are dropped while the first piece keeps its leading spaces,
  // and no pieces give an empty string.
  EXPECT_EQ(plugin::buildInvocationString({"  wox", "", "   ", "a b", "[command]"}), "  wox a b [command]");
  EXPECT_EQ(plugin::buildInvocationString({}), "");
}

}  // namespace
