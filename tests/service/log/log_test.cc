/*
 * Checks the svclog package from the outside. Records sent through the default logger land on
 * standard error and Outputf text lands on standard output. It also checks the header format, the
 * split between the audit log and the service log, and how a Logger with a threshold handles odd
 * or failing input.
 */
#include "service/log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include "tests/support/files.h"

namespace svclog {
namespace {

namespace fs = std::filesystem;

TEST(SvcLogTest, DefaultInstanceWritesEveryLevelToStandardError) {
  ::testing::internal::CaptureStderr();
  // Even verbosity 6 is printed, so the default instance hides no V level.
  V(6).Info("connection refused, retrying");
  DefaultLogger().WithName("client").Warning("slow", "n", 2);
  Info("plain");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "connection refused, retrying\n[client] slow n=2\nplain\n");
}

TEST(SvcLogTest, OutputGoesToStandardOutput) {
  ::testing::internal::CaptureStdout();
  DefaultLogger().Outputf("%d items\n", 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "3 items\n");
}

TEST(SvcLogTest, HeaderHasLetterTimeAndCaller) {
  const std::string h = Header("INFO", "/src/pkg/client.go", 42);
  // The header is the level's first letter, a month-day, a time with microseconds, and the
  // caller's base file name and line.
  EXPECT_TRUE(std::regex_match(h, std::regex(R"(I\d{4} \d\d:\d\d:\d\d\.\d{6} client\.go:42\] )"))) << h;
  EXPECT_TRUE(std::regex_match(Header("OUTPUT", nullptr, 7), std::regex(R"(O\d{4} \S+ \?\?\?:1\] )")));
}

TEST(SvcLogTest, AuditFileTakesEveryLevel) {
  const fs::path dir = fs::path(KR_BINARY_DIR) / "svclog_test";
  // This clears files from earlier runs so that they cannot join the expected contents.
  fs::remove_all(dir);
  auto w = NewWriter();
  w->QuietMode(true);
  w->SetAuditLog((dir / "audit.log").string());
  w->SetFile((dir / "svc.log").string());
  w->Write("W0604 10:15:30.123456 a.go:1] ", "nine\n", true, 9, "WARN");
  w->Write("W0604 10:15:30.123456 a.go:2] ", "one\n", true, 1, "WARN");
  EXPECT_EQ(testsupport::ReadFile(dir / "audit.log"), "W0604 10:15:30.123456 a.go:1] nine\nW0604 10:15:30.123456 a.go:2] one\n");
  // The audit log holds both records, but the service log holds only the one written with 1.
  EXPECT_EQ(testsupport::ReadFile(dir / "svc.log"), "W0604 10:15:30.123456 a.go:2] one\n");
}

TEST(SvcLogTest, ThresholdAndFlatteningFailures) {
  Logger l;
  l.SetThreshold(std::make_shared<std::atomic<int32_t>>(2));
  ::testing::internal::CaptureStderr();
  // Verbosity 3 is above threshold 2, so nothing is written.
  l.V(3).Info("hidden");
  // A lone key replaces the whole record with the fixed complaint line.
  l.Info("odd", "k");
  l.Error(errors::New("boom"), "failed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "log entry cannot have odd number off keyAndValues\nfailed: boom\n");
}

}  // namespace
}  // namespace svclog
