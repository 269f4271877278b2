// The hidden built-in commands of the built plug-in, run as the host runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "runtime/plugin/buildinfo/buildinfo.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

testsupport::RunResult runPlugin(const std::vector<std::string>& args, const testsupport::RunOptions& opts = {}) {
  return testsupport::Run(KR_PLUGIN_BINARY, args, opts);
}

class BuiltinsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(KR_PLUGIN_BINARY)) GTEST_SKIP() << "plug-in binary not built: " << KR_PLUGIN_BINARY;
    opts.env["WOX_CONFIG"] = (home.path() / "config.yaml").string();
    opts.env["HOME"] = home.str();
    opts.cwd = home.str();
  }
  testsupport::TempDir home;
  testsupport::RunOptions opts;
};

TEST_F(BuiltinsE2ETest, DescribeAndVersion) {
  auto describe = runPlugin({"describe"}, opts);
  EXPECT_EQ(describe.exitCode, 0) << describe.err;
  EXPECT_EQ(describe.out, "Kubernetes release operations\n");
  auto version = runPlugin({"version"}, opts);
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, std::string(buildinfo::Version) + "\n");
}

TEST_F(BuiltinsE2ETest, InfoPrintsTheRegistrationRecord) {
  auto res = runPlugin({"info"}, opts);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  ASSERT_FALSE(res.out.empty());
  EXPECT_EQ(res.out.find('\n'), res.out.size() - 1) << "one line: " << res.out;
  auto infoDoc = json::ParseOrdered(res.out);
  ASSERT_TRUE(infoDoc.ok()) << "not JSON: " << res.out;
  nlohmann::ordered_json& info = *infoDoc;
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "version", "buildSHA", "digest", "group",
                                            "docURL", "completionType", "aliases", "pluginRuntimeVersion",
                                            "binaryArch"}));
  EXPECT_EQ(info["name"], "rudedoziro-devedoz");
  EXPECT_EQ(info["group"], "Run");
  EXPECT_EQ(info["aliases"], nlohmann::ordered_json({"kr", "rudedoziro-devedozs"}));
  EXPECT_EQ(info["digest"], "");
  EXPECT_EQ(info["docURL"], "");
  EXPECT_EQ(info["completionType"], 0);
  EXPECT_EQ(info["version"], buildinfo::Version);
#if defined(__x86_64__)
  EXPECT_EQ(info["binaryArch"], "amd64");
#endif
}

TEST_F(BuiltinsE2ETest, LintReportsBakeAndFails) {
  auto res = runPlugin({"lint"}, opts);
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_THAT(res.out, ::testing::StartsWith("  COMMAND"));
  EXPECT_THAT(res.out, ::testing::ContainsRegex(
                           "\n  rudedoziro-devedoz +unknown subcommand term bake, expected standard term +\n"));
  // The table and "---", then the entry's failure line.
  EXPECT_THAT(res.out, ::testing::EndsWith("\n---\n\xE2\x9C\x96  cli command linting failed \n"));
  EXPECT_THAT(res.err, HasSubstr("cli command linting failed"));
  EXPECT_THAT(res.err, ::testing::Not(HasSubstr("Usage:")));
}

TEST_F(BuiltinsE2ETest, GenerateDocsWritesThePluginPages) {
  testsupport::TempDir docs;
  auto res = runPlugin({"generate-docs", "-d", docs.str()}, opts);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(docs.path())) files.insert(e.path().filename().string());
  for (const char* want : {"wox.md", "wox_rudedoziro-devedoz.md", "wox_rudedoziro-devedoz_get.md",
                           "wox_rudedoziro-devedoz_os.md", "wox_rudedoziro-devedoz_os_get.md",
                           "wox_rudedoziro-devedoz_bake.md"}) {
    EXPECT_TRUE(files.count(want)) << want;
  }
  for (const auto& f : files) {
    EXPECT_EQ(f.rfind("wox", 0), 0u) << f;
    for (const char* hidden : {"_lint", "_info", "_describe", "_version", "_post-install", "_generate-docs"}) {
      EXPECT_EQ(f.find(hidden), std::string::npos) << f;
    }
  }
}

TEST_F(BuiltinsE2ETest, GenerateDocsWithoutTheDefaultFolderTellsWhatToDo) {
  auto res = runPlugin({"generate-docs"}, opts);
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_THAT(res.err, HasSubstr("error reading docs output directory 'docs/cli/commands', make sure directory "
                                 "exists or provide docs output directory as input value to '--docs-dir' flag"));
  EXPECT_FALSE(fs::exists(home.path() / "docs"));
}

}  // namespace
