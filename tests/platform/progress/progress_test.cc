// The status line: its text, and what reaches a pseudo-terminal (drawn,
// interleaved with log lines, erased) against a pipe (nothing at all).
#include "platform/progress/progress.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

namespace {

using std::chrono::seconds;

TEST(RenderTest, ShowsWhatIsKnown) {
  struct Case {
    int64_t done, total;
    seconds elapsed;
    size_t width;
    std::string want;
  } cases[] = {
      {-1, -1, seconds(0), 80, "first boot  0:00"},
      {-1, 100, seconds(75), 80, "first boot  1:15"},
      {512, -1, seconds(3), 80, "first boot  512 B  0:03"},
      {3 << 20, -1, seconds(3), 80, "first boot  3.0 MiB  0:03"},
      {0, 4ll << 30, seconds(0), 80, "first boot  0% 0 B of 4.0 GiB  0:00"},
      {1288490189, 4ll << 30, seconds(3725), 80, "first boot  30% 1.2 GiB of 4.0 GiB  1:02:05"},
      {5ll << 30, 4ll << 30, seconds(9), 80, "first boot  100% 5.0 GiB of 4.0 GiB  0:09"},  // never above 100%
      {-1, -1, seconds(0), 8, "first bo"},  // never wider than the terminal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress::Render("first boot", c.done, c.total, c.elapsed, c.width), c.want);
  }
}

// Everything the terminal received so far, the elapsed times shown as "M:SS"
// (a slow machine may pass a second boundary between two draws).
std::string drain(int master) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  static const std::regex clock("\\b\\d+:\\d\\d\\b");
  return std::regex_replace(out, clock, "M:SS");
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 10;
    ::ioctl(slave_, TIOCSWINSZ, &ws);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    ::setenv("TERM", "xterm", 1);
    progress::SetOutputForTesting(slave_);
  }
  void TearDown() override {
    progress::SetOutputForTesting(-1);
    ::close(master_);
    ::close(slave_);
  }
  int master_ = -1, slave_ = -1;
};

// A recording log writer.
class Lines : public slog::Writer {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  void Write(std::string_view line) override { (void)!::write(fd_, line.data(), line.size()); }

 private:
  int fd_;
};

TEST_F(TerminalTest, DrawsInterleavesWithLogLinesAndErases) {
  auto log = progress::SharingTerminal(std::make_shared<Lines>(slave_));
  {
    progress::Step step("writing OVA", 4096);
    step.Add(1024);
    progress::RedrawForTesting();
    std::string shown = drain(master_);
    // Drawn at the start (nothing reported yet) and again with 25%.
    EXPECT_EQ(shown, "\r\033[Kwriting OVA  M:SS\r\033[Kwriting OVA  25% 1.0 KiB of 4.0 KiB  M:SS");

    // A log line erases the status line, appears whole, and the status line
    // comes back under it (the terminal turns "\n" into "\r\n").
    log->Write("{\"msg\":\"VMDK disk image created successfully\"}\n");
    EXPECT_EQ(drain(master_),
              "\r\033[K{\"msg\":\"VMDK disk image created successfully\"}\r\n\r\033[Kwriting OVA  25% 1.0 KiB of 4.0 KiB  M:SS");

    // A nested step is shown while it runs, then the outer one again.
    {
      progress::Step inner("first boot", -1, [] { return int64_t(-1); });
      EXPECT_EQ(drain(master_), "\r\033[Kfirst boot  M:SS");
    }
    EXPECT_EQ(drain(master_), "\r\033[Kwriting OVA  25% 1.0 KiB of 4.0 KiB  M:SS");
  }
  // The last step's end erases the line; log lines then pass unchanged.
  EXPECT_EQ(drain(master_), "\r\033[K");
  log->Write("done\n");
  EXPECT_EQ(drain(master_), "done\r\n");
}

TEST_F(TerminalTest, DumbTerminalsPipesAndFilesGetNothing) {
  ::setenv("TERM", "dumb", 1);
  {
    progress::Step step("pulling", 10);
    step.Set(5);
    progress::RedrawForTesting();
  }
  EXPECT_EQ(drain(master_), "");

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  ::setenv("TERM", "xterm", 1);
  progress::SetOutputForTesting(p[1]);
  auto log = progress::SharingTerminal(std::make_shared<Lines>(p[1]));
  {
    progress::Step step("pulling", 10);
    progress::RedrawForTesting();
    log->Write("{\"msg\":\"pulling OCI image\"}\n");
  }
  EXPECT_EQ(drain(p[0]), "{\"msg\":\"pulling OCI image\"}\n");
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
