// The hidden built-in commands, run through a small plug-in tree: the real
// framework root (NewPlugin) with a couple of commands of its own.
#include "runtime/plugin/builtins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "runtime/plugin/buildinfo/buildinfo.h"
#include "runtime/plugin/plugin.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Lists only the directory's immediate entry names, so a set comparison checks exactly which files
// were written.
std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Has every field validation needs, plus a build SHA and two aliases that appear in the info JSON.
plugin::PluginDescriptor baseDescriptor() {
  plugin::PluginDescriptor d;
  d.Name = "rudedoziro-devedoz";
  d.Description = "Kubernetes release operations";
  d.Version = "v1.2.3";
  d.BuildSHA = "abc1234";
  d.Group = "Run";
  d.Aliases = {"kr", "rudedoziro-devedozs"};
  return d;
}

// A plug-in with `get`, `os get` and `bake`, its streams captured.
struct FakePlugin {
  plugin::PluginDescriptor descriptor;
  std::unique_ptr<plugin::Plugin> p;
  std::ostringstream out, err;

  // NewPlugin gets the address of the member descriptor, and the info test later reads back fields
  // the plug-in filled in. That member must therefore stay in place for as long as p is used.
  explicit FakePlugin(plugin::PluginDescriptor d = baseDescriptor()) : descriptor(std::move(d)) {
    auto created = plugin::NewPlugin(&descriptor);
    EXPECT_TRUE(created) << created.error().Message();
    p = std::move(*created);

    // Every added command shares one RunE that succeeds, so any error comes from the built-ins or
    // the framework.
    auto noop = [](cli::Command&, const std::vector<std::string>&) -> errors::Error { return {}; };
    auto get = std::make_unique<cli::Command>("get KUBERNETES_RELEASE_NAME");
    get->Short = "Get available Kubernetes releases";
    get->Aliases = {"ls"};
    get->Flags().BoolP("all", "a", false, "List all the available Kubernetes Releases");
    get->RunE = noop;

    auto os = std::make_unique<cli::Command>("os");
    os->Short = "Get OS information for a Kubernetes release";
    auto osGet = std::make_unique<cli::Command>("get KUBERNETES_RELEASE_NAME");
    osGet->Short = "Get the OSes that are available for a Kubernetes Release";
    osGet->RunE = noop;
    os->AddCommand(std::move(osGet));

    // bake is not a standard term, which the lint tests rely on.
    auto bake = std::make_unique<cli::Command>("bake");
    bake->Short = "Bakes Kubernetes Release Image";
    bake->Flags().StringP("file", "f", "", "Image Configuration to bake Kubernetes Release Image");
    bake->RunE = noop;

    std::vector<std::unique_ptr<cli::Command>> cmds;
    cmds.push_back(std::move(get));
    cmds.push_back(std::move(os));
    cmds.push_back(std::move(bake));
    p->AddCommands(std::move(cmds));
    // The built-ins write through the root's streams, so these buffers capture their output.
    p->Cmd->SetOut(&out);
    p->Cmd->SetErr(&err);
  }

  // Replaces the root's arguments, then runs the whole plug-in and returns its error.
  errors::Error run(std::vector<std::string> args) {
    p->Cmd->SetArgs(std::move(args));
    return p->Execute();
  }
};

TEST(BuiltinsTest, AllSixAreHiddenButRunnable) {
  plugin::PluginDescriptor d = baseDescriptor();
  std::vector<std::unique_ptr<cli::Command>> cmds;
  // These are built straight from the constructors, without a plug-in. Each must be hidden from
  // help yet still runnable. By push order, index 3 is lint and index 4 is generate-docs.
  cmds.push_back(plugin::newDescribeCmd("x"));
  cmds.push_back(plugin::newVersionCmd("v1"));
  cmds.push_back(plugin::newInfoCmd(&d));
  cmds.push_back(plugin::newLintCmd());
  cmds.push_back(plugin::newGenerateDocsCmd(&d));
  cmds.push_back(plugin::newPostInstallCmd(&d));
  for (const auto& c : cmds) {
    EXPECT_TRUE(c->Hidden) << c->Use;
    EXPECT_TRUE(c->Runnable()) << c->Use;
  }
  EXPECT_EQ(cmds[3]->Short, "Lint on cli command structure");
  EXPECT_EQ(cmds[4]->Short, "Generate cli CLI docs for all subcommands");
}

TEST(BuiltinsTest, DescribeAndVersionPrintTheDescriptorTexts) {
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {{"describe", "Kubernetes release operations\n"}, {"version", "v1.2.3\n"}};
  for (const auto& c : cases) {
    // A fresh plug-in per case keeps one command's output out of the other's check.
    FakePlugin fp;
    EXPECT_FALSE(fp.run({c.command}));
    EXPECT_EQ(fp.out.str(), c.want) << c.command;
    EXPECT_EQ(fp.err.str(), "") << c.command;
  }
}

TEST(BuiltinsTest, PostInstallReturnsTheHookErrorUnchanged) {
  // Being static, the error can be returned from the lambda without being captured, and it is the
  // one object that errors::Is compares against.
  static const errors::Error hookFailed = errors::New("cannot write the plug-in's settings");
  plugin::PluginDescriptor d = baseDescriptor();
  int calls = 0;
  d.PostInstallHook = [&calls]() -> errors::Error {
    ++calls;
    return hookFailed;
  };
  // FakePlugin takes its own copy of d, so the hook set above is the one NewPlugin sees.
  FakePlugin fp(d);
  errors::Error err = fp.run({"post-install"});
  EXPECT_EQ(calls, 1);
  // Both the identity and the message match, so the hook's error comes back unwrapped.
  EXPECT_TRUE(errors::Is(err, hookFailed));
  EXPECT_EQ(err.Message(), "cannot write the plug-in's settings");
  EXPECT_THAT(fp.err.str(), Not(HasSubstr("Usage:")));  // usage is not shown on error

  // Without a hook of its own, the descriptor gets the default one, which returns no error.
  FakePlugin withDefaultHook;
  EXPECT_FALSE(withDefaultHook.run({"post-install"}));
}

// Builds the end of the info JSON from the build-info runtime version and the architecture name.
// Only x86_64 has a known name, and any other build records a failure here.
std::string runtimeTail() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#else
  const char* arch = "";
  ADD_FAILURE() << "the expected architecture name of this build is not known to the test";
#endif
  return std::string(R"("pluginRuntimeVersion":")") + buildinfo::Version + R"(","binaryArch":")" + arch + "\"}\n";
}

TEST(InfoTest, PrintsTheDescriptorAsOneCompactJSONLine) {
  FakePlugin fp;
  EXPECT_FALSE(fp.run({"info"}));
  // Keys come in a fixed order. Empty digest and docURL are still written, while hidden and the
  // completion extras are left out when unset.
  EXPECT_EQ(fp.out.str(),
            R"({"name":"rudedoziro-devedoz","description":"Kubernetes release operations","version":"v1.2.3",)"
            R"("buildSHA":"abc1234","digest":"","group":"Run","docURL":"","completionType":0,)"
            R"("aliases":["kr","rudedoziro-devedozs"],)" +
                runtimeTail());
}

TEST(InfoTest, CompletesTheCommandMapAndWritesOptionalFields) {
  plugin::PluginDescriptor d = baseDescriptor();
  d.Aliases.clear();
  d.Hidden = true;
  d.CompletionType = 2;
  d.CompletionArgs = {"--a", "b"};
  d.CompletionCommand = "complete <me>";
  // Given as z then a, the flags come out in key order a, z.
  d.DefaultFeatureFlags = {{"features.kr.z", true}, {"features.kr.a", false}};
  d.CommandMap = {
      {"get", "release list", "", "", {}},                    // takes get's aliases and short text
      {"os get", "release os", "x", "Own text", {"oses"}},   // keeps its own
      {"nothing here", "release none", "", "", {}},          // names no command
  };
  FakePlugin fp(d);
  EXPECT_FALSE(fp.run({"info"}));
  // Optional fields appear once set, and aliases disappears when empty. The < and > in
  // completionCmd are escaped. An entry naming no command keeps an empty description and has no
  // aliases key.
  EXPECT_EQ(fp.out.str(),
            R"({"name":"rudedoziro-devedoz","description":"Kubernetes release operations","version":"v1.2.3",)"
            R"("buildSHA":"abc1234","digest":"","group":"Run","docURL":"","hidden":true,"completionType":2,)"
            R"("completionArgs":["--a","b"],"completionCmd":"complete \u003cme\u003e",)"
            R"("defaultFeatureFlags":{"features.kr.a":false,"features.kr.z":true},)"
            R"("commandMap":[)"
            R"({"srcPath":"get","dstPath":"release list","overrides":"","description":"Get available Kubernetes releases","aliases":["ls"]},)"
            R"({"srcPath":"os get","dstPath":"release os","overrides":"x","description":"Own text","aliases":["oses"]},)"
            R"({"srcPath":"nothing here","dstPath":"release none","overrides":"","description":""}],)" +
                runtimeTail());
  // The descriptor itself was completed.
  EXPECT_EQ(fp.descriptor.CommandMap[0].Description, "Get available Kubernetes releases");
  // Empty fields of a mapping entry take get's Short text and aliases, and the second entry keeps
  // its own.
  EXPECT_EQ(fp.descriptor.CommandMap[0].Aliases, std::vector<std::string>{"ls"});
}

TEST(LintCommandTest, ReportsNonStandardWordsAsATableAndFails) {
  FakePlugin fp;
  errors::Error err = fp.run({"lint"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cli command linting failed");
  std::string out = fp.out.str();
  EXPECT_THAT(out, ::testing::StartsWith("  COMMAND"));
  EXPECT_THAT(out, ::testing::ContainsRegex(
                       "\n  rudedoziro-devedoz +unknown subcommand term bake, expected standard term +\n"));
  // The report ends with a separator line, and the run fails without printing usage.
  EXPECT_THAT(out, ::testing::EndsWith("\n---\n"));
  EXPECT_THAT(fp.err.str(), Not(HasSubstr("Usage:")));
}

TEST(LintCommandTest, StandardTreeSucceedsSilently) {
  FakePlugin fp;
  // With bake removed, only get and os remain, so lint returns no error and prints nothing.
  fp.p->Cmd->RemoveCommand(fp.p->Cmd->Find({"bake"}).cmd);
  EXPECT_FALSE(fp.run({"lint"}));
  EXPECT_EQ(fp.out.str(), "");
}

TEST(GenerateDocsTest, WritesOnePagePerAvailableCommandWithMappedCopies) {
  plugin::PluginDescriptor d = baseDescriptor();
  // Mapping get to "release list" adds a documented copy at that path, carrying the entry's
  // description.
  d.CommandMap = {{"get", "release list", "", "List Kubernetes releases", {"ls"}}};
  FakePlugin fp(d);
  testsupport::TempDir dir;
  EXPECT_FALSE(fp.run({"generate-docs", "-d", dir.str()}));

  // There is one page for the host root, the plug-in, get, os, os get and bake, plus release and
  // release list from the mapping. The hidden built-ins get no pages.
  EXPECT_EQ(filesIn(dir.path()),
            (std::set<std::string>{"wox.md", "wox_release.md", "wox_release_list.md", "wox_rudedoziro-devedoz.md",
                                   "wox_rudedoziro-devedoz_bake.md", "wox_rudedoziro-devedoz_get.md",
                                   "wox_rudedoziro-devedoz_os.md", "wox_rudedoziro-devedoz_os_get.md"}));

  // The copy sits under a created empty "release" level, with the entry's texts.
  std::string list = testsupport::ReadFile(dir.path() / "wox_release_list.md");
  EXPECT_THAT(list, ::testing::StartsWith("## wox release list\n\nList Kubernetes releases\n"));
  EXPECT_THAT(list, HasSubstr("```\nwox release list [flags]\n```\n"));
  // The created release level has no description, so the parent link ends with empty text.
  EXPECT_THAT(list, HasSubstr("* [wox release](wox_release.md)\t - \n"));
  EXPECT_THAT(list, Not(HasSubstr("Auto generated")));
  std::string release = testsupport::ReadFile(dir.path() / "wox_release.md");
  // The created level lists its mapped child with the entry's description.
  EXPECT_THAT(release, HasSubstr("* [wox release list](wox_release_list.md)\t - List Kubernetes releases\n"));

  std::string top = testsupport::ReadFile(dir.path() / "wox.md");
  EXPECT_THAT(top, ::testing::StartsWith("## wox\n\nThe main WOX CLI\n"));
  EXPECT_THAT(top, HasSubstr("* [wox rudedoziro-devedoz](wox_rudedoziro-devedoz.md)\t - Kubernetes release operations\n"));

  // The plug-in's own tree is unchanged: get keeps its place, use text and texts.
  cli::Command* get = fp.p->Cmd->Find({"get"}).cmd;
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->Use, "get KUBERNETES_RELEASE_NAME");
  EXPECT_EQ(get->Short, "Get available Kubernetes releases");
  // Documentation works on copies: get keeps the plug-in root as parent, and the root stays
  // parentless and visible after the run.
  EXPECT_EQ(get->Parent(), fp.p->Cmd);
  EXPECT_FALSE(fp.p->Cmd->HasParent());
  EXPECT_FALSE(fp.p->Cmd->Hidden);
}

TEST(GenerateDocsTest, MappingTheRootDocumentsOnlyTheMappedCopy) {
  plugin::PluginDescriptor d = baseDescriptor();
  // An empty source path maps the plug-in root itself.
  d.CommandMap = {{"", "kubernetes-release", "", "", {}}};
  FakePlugin fp(d);
  testsupport::TempDir dir;
  EXPECT_FALSE(fp.run({"generate-docs", "--docs-dir", dir.str()}));
  std::set<std::string> files = filesIn(dir.path());
  EXPECT_TRUE(files.count("wox_kubernetes-release.md"));
  EXPECT_TRUE(files.count("wox_kubernetes-release_get.md"));
  // Once mapped, the root is documented only under the mapped name.
  EXPECT_FALSE(files.count("wox_rudedoziro-devedoz.md"));
  EXPECT_FALSE(fp.p->Cmd->Hidden);
}

TEST(GenerateDocsTest, RefusesAMissingFolderOrAFileAndWritesNothing) {
  testsupport::TempDir dir;
  fs::path missing = dir.path() / "missing";
  fs::path file = dir.path() / "a-file";
  std::ofstream(file) << "keep me";
  const std::string msg =
      "error reading docs output directory '%s', make sure directory exists or provide docs output directory as "
      "input value to '--docs-dir' flag";
  // Fills the %s placeholder with the path, as the command's own message does.
  auto withPath = [&](const fs::path& p) {
    std::string m = msg;
    return m.replace(m.find("%s"), 2, p.string());
  };

  FakePlugin fp;
  errors::Error err = fp.run({"generate-docs", "-d", missing.string()});
  ASSERT_TRUE(err);
  // A missing folder gets the stat error appended. A path that is a regular file, checked next,
  // gets the message alone.
  EXPECT_EQ(err.Message(), withPath(missing) + ": stat " + missing.string() + ": no such file or directory");

  FakePlugin fp2;
  err = fp2.run({"generate-docs", "-d", file.string()});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), withPath(file));

  // Neither failure created files or touched the existing one.
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"a-file"});
  EXPECT_EQ(testsupport::ReadFile(file), "keep me");
}

TEST(GenerateDocsTest, EmptyFolderValueMeansTheDefaultFolder) {
  testsupport::TempDir dir;
  fs::path before = fs::current_path();
  // The default folder is relative, so the runs happen inside the temp directory. The directory is
  // restored before any ASSERT can return early.
  fs::current_path(dir.path());
  FakePlugin fp;
  // An empty value falls back to docs/cli/commands, which does not exist yet, so this run fails.
  errors::Error err = fp.run({"generate-docs", "-d", ""});
  // Once the folder exists, the --docs-dir= form also falls back to it and succeeds.
  fs::create_directories("docs/cli/commands");
  FakePlugin fp2;
  errors::Error err2 = fp2.run({"generate-docs", "--docs-dir="});
  bool wrote = fs::exists("docs/cli/commands/wox_rudedoziro-devedoz.md");
  fs::current_path(before);

  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("error reading docs output directory 'docs/cli/commands', "));
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_TRUE(wrote);
}

}  // namespace
