// A status line on the terminal while a long step runs (a download, an image
// apply, a machine's boot, a conversion, an archive being written):
//
//   progress::Step step("writing OVA", totalBytes);
//   ... step.Add(n) as bytes are written ...
//   // the line is erased when `step` goes out of scope
//
// The line is drawn on standard error, redrawn five times a second, and only
// when standard error is a terminal (not for TERM=dumb): pipes, files and CI
// logs never receive it, so the log output stays exactly as it is. Log lines
// that go to the same terminal erase the status line first and let it be
// redrawn after them (see SharingTerminal). When steps nest, the innermost one
// is shown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/slog/slog.h"

namespace progress {

// The status line: "<label>  45% 1.2 GiB of 2.6 GiB  0:12" with a known total,
// "<label>  1.2 GiB  0:12" with an amount only, "<label>  0:12" with neither
// (done < 0), cut to `width` columns.
std::string Render(std::string_view label, int64_t done, int64_t total, std::chrono::seconds elapsed, size_t width);

class Step {
 public:
  // `total` < 0: the amount is unknown (the elapsed time is shown).
  // `poll`, when given, is asked at each redraw for the amount done (for work
  // done by another program, such as the size of the file it writes); it is
  // called on the drawing thread.
  explicit Step(std::string label, int64_t total = -1, std::function<int64_t()> poll = nullptr);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // Thread-safe: callable from any thread while the step runs.
  void Set(int64_t done) {
    done_.store(done, std::memory_order_relaxed);
    reported_.store(true, std::memory_order_relaxed);
  }
  void Add(int64_t n) {
    done_.fetch_add(n, std::memory_order_relaxed);
    reported_.store(true, std::memory_order_relaxed);
  }
  // For the display.
  std::string Line(size_t width) const;

 private:
  std::string label_;
  int64_t total_;
  std::atomic<int64_t> done_{0};
  std::atomic<bool> reported_{false};  // nothing is shown of the amount before
  std::function<int64_t()> poll_;
  std::chrono::steady_clock::time_point started_;
  bool shown_ = false;  // registered with the display
};

// A log writer for output that may share the terminal with the status line:
// each log line first erases the status line, which is redrawn after it.
std::shared_ptr<slog::Writer> SharingTerminal(std::shared_ptr<slog::Writer> out);

// Tests: draw on `fd` instead of standard error (still only when it is a
// terminal), and only when a step starts or ends, a log line passes or
// RedrawForTesting is called, never on the timer; -1 goes back to standard
// error and the timer.
void SetOutputForTesting(int fd);
// Tests: redraw at once instead of waiting for the next tick.
void RedrawForTesting();

}  // namespace progress
