#include "platform/progress/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"

namespace progress {

namespace {

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr const char* kEraseLine = "\r\033[K";

std::string bytes(int64_t n) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// A status line is not worth an error.
void writeAll(int fd, std::string_view s) { (void)fs::WriteAll(fd, s); }

// The terminal's status line: the running steps, the drawing thread, and
// whether a line is on the screen.
class Display {
 public:
  static Display& Get() {
    static Display* d = new Display();  // never destroyed: steps may end during exit
    return *d;
  }

  // False when nothing is drawn (not a terminal): the step then costs nothing.
  bool Begin(Step* s) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!enabledLocked()) return false;
    steps_.push_back(s);
    if (!thread_.joinable()) {
      stop_ = false;
      thread_ = std::thread([this] { run(); });
    }
    drawLocked();
    return true;
  }

  void End(Step* s) {
    std::thread finished;
    {
      std::lock_guard<std::mutex> lk(mu_);
      steps_.erase(std::remove(steps_.begin(), steps_.end(), s), steps_.end());
      if (steps_.empty()) {
        eraseLocked();
        stop_ = true;
        finished = std::move(thread_);
      } else {
        drawLocked();
      }
    }
    cv_.notify_all();
    if (finished.joinable()) finished.join();
  }

  // Around a log line written to the terminal.
  void Interleave(const std::function<void()>& write) {
    std::lock_guard<std::mutex> lk(mu_);
    eraseLocked();
    write();
    if (!steps_.empty()) drawLocked();
  }

  void SetFd(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    fd_ = fd < 0 ? STDERR_FILENO : fd;
    ticking_ = fd < 0;
  }

  void Redraw() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!steps_.empty()) drawLocked();
  }

 private:
  bool enabledLocked() const {
    const char* term = std::getenv("TERM");
    return ::isatty(fd_) == 1 && (term == nullptr || std::strcmp(term, "dumb") != 0);
  }

  size_t widthLocked() const {
    struct winsize ws {};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
    return 79;
  }

  // The innermost step, on a line of its own that a later draw or erase replaces.
  void drawLocked() {
    std::string line = kEraseLine + steps_.back()->Line(widthLocked());
    writeAll(fd_, line);
    shown_ = true;
  }

  void eraseLocked() {
    if (!shown_) return;
    writeAll(fd_, kEraseLine);
    shown_ = false;
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, kTick);
      if (!stop_ && ticking_ && !steps_.empty()) drawLocked();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Step*> steps_;
  std::thread thread_;
  bool stop_ = false;
  bool shown_ = false;
  bool ticking_ = true;
  int fd_ = STDERR_FILENO;
};

class SharingWriter : public slog::Writer {
 public:
  explicit SharingWriter(std::shared_ptr<slog::Writer> out) : out_(std::move(out)) {}
  void Write(std::string_view line) override {
    Display::Get().Interleave([&] { out_->Write(line); });
  }

 private:
  std::shared_ptr<slog::Writer> out_;
};

}  // namespace

std::string Render(std::string_view label, int64_t done, int64_t total, std::chrono::seconds elapsed, size_t width) {
  std::string line(label);
  if (total > 0 && done >= 0) {
    int64_t pct = std::min<int64_t>(100, done * 100 / total);
    line += "  " + std::to_string(pct) + "% " + bytes(done) + " of " + bytes(total);
  } else if (done >= 0) {
    line += "  " + bytes(done);
  }
  char clock[32];
  long long s = elapsed.count();
  if (s >= 3600) std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(clock, sizeof clock, "%lld:%02lld", s / 60, s % 60);
  line += "  ";
  line += clock;
  if (line.size() > width) line.resize(width);
  return line;
}

Step::Step(std::string label, int64_t total, std::function<int64_t()> poll)
    : label_(std::move(label)), total_(total), poll_(std::move(poll)), started_(std::chrono::steady_clock::now()) {
  shown_ = Display::Get().Begin(this);
}

Step::~Step() {
  if (shown_) Display::Get().End(this);
}

std::string Step::Line(size_t width) const {
  int64_t done = poll_                                        ? poll_()
                 : reported_.load(std::memory_order_relaxed) ? done_.load(std::memory_order_relaxed)
                                                             : -1;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  return Render(label_, done, total_, elapsed, width);
}

std::shared_ptr<slog::Writer> SharingTerminal(std::shared_ptr<slog::Writer> out) {
  return std::make_shared<SharingWriter>(std::move(out));
}

void SetOutputForTesting(int fd) { Display::Get().SetFd(fd); }

void RedrawForTesting() { Display::Get().Redraw(); }

}  // namespace progress
