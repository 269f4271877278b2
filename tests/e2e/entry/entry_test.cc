// The built plug-in as the host runs it: help routes, exit statuses, the failure
// line, and the configuration file and lock that the commands reading it pass through.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/run_binary.h"
#include "tests/support/files.h"

namespace {

using testsupport::RunOptions;
using testsupport::RunResult;

class EntryTest : public ::testing::Test {
 protected:
  RunResult kr(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions opts;
    opts.env = {{"HOME", home_.str()},
                {"WOX_CONFIG", (home_.path() / "config.yaml").string()},
                {"NO_COLOR", "1"},
                {"WOX_CLI_INVOKED_GROUP", std::nullopt},
                {"WOX_CLI_INVOKED_COMMAND", std::nullopt},
                {"WOX_CLI_COMMAND_MAPPED_FROM", std::nullopt}};
    for (auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = home_.str();
    return testsupport::Run(KR_PLUGIN_BINARY, args, opts);
  }
  void writeConfig(const std::string& text) { std::ofstream(home_.path() / "config.yaml") << text; }

  testsupport::TempDir home_;
};

TEST_F(EntryTest, EveryHelpRoutePrintsTheSameRootHelpAndSucceeds) {
  RunResult first = kr({"--help"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out.rfind("Kubernetes release operations\n\nUsage:\n  wox rudedoziro-devedoz [command]\n", 0), 0u)
      << first.out;
  EXPECT_NE(first.out.find("\nAliases:\n  rudedoziro-devedoz, kr, rudedoziro-devedozs\n"), std::string::npos);
  EXPECT_NE(first.out.find("      --log-file string   Log file path\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\nUse \"wox rudedoziro-devedoz [command] --help\" for more information about a command.\n"),
            std::string::npos);
  // Hidden built-ins and the completion command are not listed.
  for (const char* hidden : {"  describe ", "  lint ", "  info ", "  completion ", "  post-install "}) {
    EXPECT_EQ(first.out.find(hidden), std::string::npos) << hidden;
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"help"}, {}}) {
    RunResult r = kr(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, first.out) << (args.empty() ? "no arguments" : args[0]);
  }
}

TEST_F(EntryTest, FrameworkErrorsThenTheFailureLine) {
  RunResult unknown = kr({"bogus"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err,
            "Error: unknown command \"bogus\" for \"rudedoziro-devedoz\"\n"
            "Run 'rudedoziro-devedoz --help' for usage.\n");
  EXPECT_EQ(unknown.out, "\xE2\x9C\x96  unknown command \"bogus\" for \"rudedoziro-devedoz\" \n");

  RunResult flag = kr({"--bogus"});
  EXPECT_EQ(flag.exitCode, 1);
  EXPECT_EQ(flag.err.rfind("Error: unknown flag: --bogus\nUsage:\n  wox rudedoziro-devedoz [command]\n", 0), 0u)
      << flag.err;
  EXPECT_EQ(flag.out, "\xE2\x9C\x96  unknown flag: --bogus \n");
}

TEST_F(EntryTest, HiddenBuiltInsRunAndLogFileIsAcceptedEverywhere) {
  RunResult d = kr({"describe", "--log-file", (home_.path() / "x.log").string()});
  EXPECT_EQ(d.exitCode, 0) << d.err;
  EXPECT_EQ(d.out, "Kubernetes release operations\n");
  RunResult v = kr({"version"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out.rfind("v", 0), 0u) << v.out;
}

TEST_F(EntryTest, MalformedConfigurationFailsEveryCommandThatReadsIt) {
  writeConfig("contexts: [\n  - name: broken\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"describe"}, {}}) {
    EXPECT_EQ(kr(args).exitCode, 0) << "needs no configuration: " << (args.empty() ? "" : args[0]);
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"get"}, {"os", "get", "x"}}) {
    RunResult r = kr(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind("\xE2\x9C\x96  ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only: " << r.out;
  }
}

TEST_F(EntryTest, FeatureFlagDefaultsNeverWriteTheHostsFile) {
  const std::string text = "currentContext:\n  kubernetes: dev\ncontexts:\n  - name: dev\n    contextType: kubernetes\n";
  writeConfig(text);
  RunResult r = kr({"get"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // the context names no cluster
  EXPECT_EQ(testsupport::ReadFile(home_.path() / "config.yaml"), text);
}

TEST_F(EntryTest, LockThatCannotBeTakenExitsTwoAndDoesNothingElse) {
  // A directory where the lock file belongs cannot be opened as the lock.
  std::filesystem::create_directories(home_.path() / ".wox.lock");
  RunResult r = kr({"get"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

TEST_F(EntryTest, SectionTitlesAreBoldOnATerminalOnly) {
  // `script` gives the program a pseudo-terminal as standard output.
  std::string cmd = std::string(KR_PLUGIN_BINARY) + " --help";
  RunOptions opts;
  opts.env = {{"HOME", home_.str()}, {"WOX_CONFIG", (home_.path() / "config.yaml").string()},
              {"NO_COLOR", std::nullopt}, {"WOX_CLI_NO_COLOR", std::nullopt}, {"TERM", "xterm"}};
  RunResult colored = testsupport::Run("/usr/bin/script", {"-qec", cmd, "/dev/null"}, opts);
  EXPECT_EQ(colored.exitCode, 0);
  EXPECT_NE(colored.out.find("\x1b[1mUsage:\x1b[0m"), std::string::npos) << colored.out;

  opts.env["NO_COLOR"] = "yes";
  RunResult plain = testsupport::Run("/usr/bin/script", {"-qec", cmd, "/dev/null"}, opts);
  EXPECT_EQ(plain.out.find("\x1b[1m"), std::string::npos);
  EXPECT_NE(plain.out.find("Usage:"), std::string::npos);
}

}  // namespace
