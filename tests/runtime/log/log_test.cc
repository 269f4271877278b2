/*
 * Exercises the logging package through its process-wide writer. The fixture tests point the
 * console streams at string buffers, drive a Logger built with a given threshold, and check the
 * exact console text, the timestamped log file and the audit file. Each Logger holds its threshold
 * in a shared atomic, so V(n) entries above that threshold can still reach the file sinks.
 * TearDown resets every writer setting these tests change, because DefaultWriter is shared across
 * the process and a leftover path, quiet flag or stream would leak into later tests. The tests
 * outside the fixture cover threshold parsing, the writer's maximum verbosity and return values,
 * indicators, and a fatal file error.
 */
#include "runtime/log/log.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace clilog {
namespace {

namespace fs = std::filesystem;

// Points the process-wide writer at string streams and a fresh directory,
// and puts it back afterwards.
class CliLogTest : public ::testing::Test {
 protected:
  // Each test gets its own directory named after it, wiped first, so files from an earlier run
  // cannot satisfy the file-content checks.
  void SetUp() override {
    dir_ = fs::path(KR_BINARY_DIR) / "clilog_test" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Both console streams go to members, so each test can compare everything written, including
    // streams that must stay empty.
    DefaultWriter().SetStdout(&out_);
    DefaultWriter().SetStderr(&err_);
  }
  void TearDown() override {
    // The streams are detached before out_ and err_ are destroyed with the fixture, so the shared
    // writer is not left holding pointers into a finished test.
    DefaultWriter().SetStdout(nullptr);
    DefaultWriter().SetStderr(nullptr);
    DefaultWriter().SetFile("");
    DefaultWriter().SetAuditLog("");
    DefaultWriter().QuietMode(false);
    DefaultWriter().ShowTimestamp(false);
  }
  // The threshold defaults to 3 and lives in a freshly allocated atomic, so no test's level
  // depends on another test.
  Logger logger(int32_t threshold = 3) {
    Logger l;
    l.SetThreshold(std::make_shared<std::atomic<int32_t>>(threshold));
    return l;
  }

  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST(ThresholdTest, ParsesTheEnvironmentValue) {
  struct Case {
    std::string in;
    int32_t want;
    bool complains;
  };
  // An empty value quietly gives 3. Non-digits, signs, a leading space and 4294967296 all fall
  // back to 3 with a complaint. 4294967295 is accepted but clamps to 2147483647.
  const std::vector<Case> cases = {
      {"", 3, false},         {"0", 0, false},         {"5", 5, false},
      {"abc", 3, true},       {"-1", 3, true},         {"+5", 3, true},
      {" 5", 3, true},        {"4294967296", 3, true}, {"4294967295", 2147483647, false},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(ParseThreshold(c.in, err), c.want) << c.in;
    EXPECT_EQ(err.str(), c.complains ? "invalid value \"" + c.in + "\" for WOX_CLI_LOG_LEVEL\n" : "") << c.in;
  }
}

TEST_F(CliLogTest, MessagesCarryIndicatorsAndPairs) {
  const Logger l = logger();
  // In key=value pairs, strings are quoted and numbers are printed bare.
  l.Info("done", "count", 2, "name", "x");
  l.Warning("careful");
  l.Success("built", "list", std::vector<std::string>{"a", "<b>"});
  // An error given with a message prints as "message: error". With an empty message the colon
  // still appears, as the next line shows.
  l.Error(errors::New("boom"), "failed");
  l.Error(errors::New("boom"), "");
  l.Errorf("%d files", 3);
  // Chained names join with a slash into a bracketed prefix placed before the indicator.
  l.WithName("a").WithName("b").Info("hello");
  // The call's own k replaces the one from WithValues, so k=2 prints once, and nullptr prints as
  // null.
  l.WithValues("k", 1).Info("again", "k", 2, "z", nullptr);
  // Each of the next five malformed calls prints only a warning line and no entry: an odd pair
  // count, a non-string key, NaN (which JSON cannot encode), and the reserved keys msg and error
  // holding the wrong types.
  l.Info("odd", "key");
  l.Info("not a key", 5, 1);
  l.Info("float", "v", std::nan(""));
  l.Info("message key", "msg", 3);
  l.Info("error key", "error", "text");
  // A trailing newline in the message is not doubled.
  l.Info("has newline\n");
  EXPECT_EQ(err_.str(),
            "[i] done count=2 name=\"x\"\n"
            "[!] careful\n"
            "[ok] built list=[\"a\",\"\\u003cb\\u003e\"]\n"
            "[x] failed: boom\n"
            "[x] : boom\n"
            "[x] 3 files\n"
            "[a/b] [i] hello\n"
            "[i] again k=2 z=null\n"
            "log entry cannot have odd number off keyAndValues\n"
            "WARNING: key is not a string: %!s(int=5)\n"
            "Failed to marshal json: unsupported value: NaN\n"
            "WARNING: the msg value is not of type string: %!s(int=3)\n"
            "WARNING: the error value is not of type error: text\n"
            "[i] has newline\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(CliLogTest, OutputGoesToStandardOutputWithoutIndicator) {
  // Outputf writes to stdout with no indicator, and %v formats the int.
  logger().Outputf("%s=%v\n", "a", 1);
  EXPECT_EQ(out_.str(), "a=1\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CliLogTest, ThresholdFiltersTheConsoleButNotTheLogFile) {
  const fs::path file = dir_ / "nested" / "dir" / "cli.log";
  // Neither parent directory exists yet, so the writer has to create both.
  DefaultWriter().SetFile(file.string());
  const Logger l = logger(3);
  // With threshold 3, only V(3) reaches the console, while V(4) still lands in the file. V(9) goes
  // to neither, so the file holds exactly two lines.
  l.V(3).Info("three");
  l.V(4).Info("four");
  l.V(9).Info("nine");
  EXPECT_FALSE(l.V(4).Enabled());
  EXPECT_TRUE(Logger().V(100).Enabled());  // no threshold: everything shows
  EXPECT_EQ(err_.str(), "[i] three\n");
  const std::string logged = testsupport::ReadFile(file);
  // Each file line starts with an RFC 3339 timestamp whose zone is either Z or a numeric offset.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \[i\] (three|four)\n)");
  std::vector<std::string> lines;
  std::stringstream ss(logged);
  for (std::string l2; std::getline(ss, l2);) lines.push_back(l2 + "\n");
  ASSERT_EQ(lines.size(), 2u) << logged;
  for (const auto& l2 : lines) EXPECT_TRUE(std::regex_match(l2, line)) << l2;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The log file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& d : {file.parent_path(), file.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;  // created directories stay private and usable
  }
}

TEST_F(CliLogTest, AuditFileTakesLevelsBelowNine) {
  const fs::path audit = dir_ / "audit.log";
  DefaultWriter().SetAuditLog(audit.string());
  // Quiet mode silences the console, but the audit file still receives entries.
  DefaultWriter().QuietMode(true);
  const Logger l = logger(0);
  // With threshold 0, neither entry shows on the console. The audit file keeps V(8) but not V(9).
  l.V(8).Info("eight");
  l.V(9).Info("nine");
  EXPECT_EQ(err_.str(), "");  // quiet
  const std::string logged = testsupport::ReadFile(audit);
  EXPECT_NE(logged.find("[i] eight\n"), std::string::npos);
  EXPECT_EQ(logged.find("nine"), std::string::npos);
}

TEST_F(CliLogTest, TimestampsOnTheConsoleExceptForOutput) {
  DefaultWriter().ShowTimestamp(true);
  const Logger l = logger();
  l.Info("stamped");
  l.Outputf("plain\n");
  // Console entries get a leading timestamp, while Outputf text stays bare on stdout.
  EXPECT_TRUE(std::regex_match(err_.str(), std::regex(R"(\d{4}-\S+ \[i\] stamped\n)"))) << err_.str();
  EXPECT_EQ(out_.str(), "plain\n");
}

TEST_F(CliLogTest, CallerInTheHeader) {
  DefaultWriter().ShowTimestamp(true);
  // WithCaller inserts the source basename and line as a bracket between the timestamp and the
  // indicator.
  logger().WithCaller(true).Info("here");
  EXPECT_TRUE(std::regex_match(err_.str(), std::regex(R"(\S+ \[log_test\.cc:\d+\] \[i\] here\n)"))) << err_.str();
}

TEST_F(CliLogTest, ConcurrentLinesStayWhole) {
  const Logger l = logger();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads write 200 entries each through one Logger. Every line must match whole, and the
    // total of 800 shows no entry was lost or merged into another.
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 200; ++i) l.Info("line", "t", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  std::stringstream ss(err_.str());
  int n = 0;
  for (std::string line; std::getline(ss, line); ++n) {
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(\[i\] line t=\d i=\d+)"))) << line;
  }
  EXPECT_EQ(n, 800);
}

TEST(WriterTest, VerbosityOnlyRaisesTheLogFileMaximum) {
  auto w = NewWriter();
  const int32_t before = MaxLogFileVerbosity();
  // The maximum is global and only grows: a lower value leaves it unchanged, and a higher one
  // raises it.
  w->SetVerbosity(1);
  EXPECT_EQ(MaxLogFileVerbosity(), before);
  w->SetVerbosity(before + 2);
  EXPECT_EQ(MaxLogFileVerbosity(), before + 2);
}

TEST(WriterTest, WriteReturnsTheConsoleLength) {
  auto w = NewWriter();
  std::ostringstream err;
  w->SetStderr(&err);
  // With the console flag false, nothing reaches stderr and the count is the body's 5 bytes.
  auto [n, e] = w->Write("HEADER ", "body\n", false, 0, "INFO");
  EXPECT_EQ(n, 5u);
  EXPECT_FALSE(e);
  EXPECT_EQ(err.str(), "");  // not enabled
  w->ShowTimestamp(true);
  // Enabled with timestamps on, the header is printed before the body, and the count is 7 + 5 =
  // 12.
  EXPECT_EQ(w->Write("HEADER ", "body\n", true, 0, "INFO").first, 12u);
  EXPECT_EQ(err.str(), "HEADER body\n");
}

TEST(IndicatorTest, KnownTypes) {
  EXPECT_EQ(GetLogTypeIndicator("INFO"), "[i] ");
  EXPECT_EQ(GetLogTypeIndicator("WARN"), "[!] ");
  EXPECT_EQ(GetLogTypeIndicator("ERROR"), "[x] ");
  EXPECT_EQ(GetLogTypeIndicator("SUCCESS"), "[ok] ");
  EXPECT_EQ(GetLogTypeIndicator("OUTPUT"), "");
  // The lookup is exact and case-sensitive. OUTPUT and unknown types get no indicator.
  EXPECT_EQ(GetLogTypeIndicator("info"), "");
}

TEST(FileFailureTest, UnusableDirectoryEndsTheProcess) {
  const fs::path dir = fs::path(KR_BINARY_DIR) / "clilog_test" / "blocked";
  fs::create_directories(dir);
  // A regular file occupies a path component, so the log directory cannot be created and
  // AppendToFile exits with code 1, naming that directory.
  std::ofstream(dir / "file") << "x";
  const std::string path = (dir / "file" / "sub" / "cli.log").string();
  EXPECT_EXIT(AppendToFile(path, "line\n"), ::testing::ExitedWithCode(1),
              "Unable to create log directory: " + (dir / "file" / "sub").string());
}

}  // namespace
}  // namespace clilog
