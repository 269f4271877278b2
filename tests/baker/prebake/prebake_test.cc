#include "baker/prebake/prebake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/slog/slog.h"
#include "tests/support/run_binary.h"

namespace fs = std::filesystem;

namespace {

class Lines : public slog::Writer {
 public:
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

class PrebakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<Lines>();
    slog::SetDefault(slog::Logger(std::make_shared<slog::TextHandler>(lines_, slog::HandlerOptions{slog::LevelDebug})));
  }
  void TearDown() override {
    slog::SetDefault(slog::Logger(std::make_shared<slog::TextHandler>(slog::StderrWriter(), slog::HandlerOptions{})));
  }
  std::string logs() const { return lines_->text; }
  testsupport::TempDir tmp_;
  std::shared_ptr<Lines> lines_;
};

TEST_F(PrebakeTest, CreatesAMissingOutputDirectory) {
  const auto cfg = (tmp_.path() / "image.yaml").string();
  std::ofstream(cfg) << "kind: Image\n";
  const auto out = (tmp_.path() / "artifacts").string();
  ASSERT_FALSE(prebake::Checks(cfg, out));
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_EQ((fs::status(out).permissions() & fs::perms::all) | fs::perms::group_write | fs::perms::others_write,
            fs::perms::all);
  for (const char* msg : {"msg=\"Checking configuration file\" path=" , "msg=\"Configuration file found\" path=",
                          "msg=\"Checking output directory\" path=",
                          "msg=\"Output directory does not exist, creating it\" path=",
                          "msg=\"Output directory created successfully\" path="}) {
    EXPECT_NE(logs().find(msg), std::string::npos) << msg << "\n" << logs();
  }
  // An existing path is accepted whatever it is, even a file.
  ASSERT_FALSE(prebake::Checks(cfg, cfg));
}

TEST_F(PrebakeTest, Refusals) {
  const auto missing = (tmp_.path() / "none.yaml").string();
  EXPECT_EQ(prebake::Checks(missing, "x").Message(), "config file not found: " + missing);
  EXPECT_EQ(prebake::Checks(tmp_.str(), "x").Message(),
            "error checking existence of config file: given file path is a directory: " + tmp_.str());

  const auto cfg = (tmp_.path() / "image.yaml").string();
  std::ofstream(cfg) << "kind: Image\n";
  const auto deep = (tmp_.path() / "no" / "out").string();
  EXPECT_EQ(prebake::Checks(cfg, deep).Message(),
            "error creating output directory: mkdir " + deep + ": no such file or directory");
  EXPECT_FALSE(fs::exists(tmp_.path() / "no"));
}

}  // namespace
