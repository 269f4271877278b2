// Time source for every wait in the program: polling, tickers, deadlines and
// retries. Production code uses Real(); tests hand in a Fake (virtual time that
// moves only when slept on or advanced) or an Accelerated clock (real time sped
// up by a factor), so that long intervals are exercised in milliseconds without
// changing the intervals themselves.
//
// The namespace is `clk` because `clock` is taken by the C library's clock().
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace clk {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time (wall time for the real clock).
  virtual Time Now() = 0;
  // Blocks the calling thread for `d` of this clock's time (no-op for d <= 0).
  virtual void Sleep(Duration d) = 0;

  void SleepUntil(Time t);
  Duration Since(Time t) { return Now() - t; }
};

// The process's real clock.
Clock& Real();

// Virtual time. Sleep returns at once after moving the time forward, so a
// 30-minute wait costs nothing. Thread-safe.
class Fake : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  Fake();
  explicit Fake(Time start);

  Time Now() override;
  void Sleep(Duration d) override;
  void Advance(Duration d);

  // Every Sleep call's duration, in order (for tests that check the timing).
  std::vector<Duration> Sleeps();

 private:
  std::mutex mu_;
  Time now_;
  std::vector<Duration> sleeps_;
};

// Real time running `factor` times faster: Sleep(d) sleeps d/factor of real
// time, and Now() moves `factor` times as fast as the real clock from the
// moment of construction.
class Accelerated : public Clock {
 public:
  explicit Accelerated(double factor);
  Time Now() override;
  void Sleep(Duration d) override;

 private:
  double factor_;
  Time origin_;
  std::chrono::steady_clock::time_point realOrigin_;
};

// A point in time after which work should stop.
class Deadline {
 public:
  Deadline(Clock& c, Duration limit) : clock_(&c), at_(c.Now() + limit) {}
  Time At() const { return at_; }
  bool Passed() const { return clock_->Now() >= at_; }
  // Time left, never negative.
  Duration Remaining() const;

 private:
  Clock* clock_;
  Time at_;
};

// Ticks every `interval` counted from its construction (start + k*interval).
// A tick that falls while the caller is busy is delivered as soon as the caller
// waits again; at most one missed tick is kept, the others are dropped.
class Ticker {
 public:
  Ticker(Clock& c, Duration interval);
  Time Start() const { return start_; }

  // Waits for the next tick. Returns false, after sleeping until `limit`,
  // when `limit` comes before (or together with) the next tick.
  bool WaitUntil(Time limit);
  // Waits for the next tick without a limit.
  void Wait();

 private:
  Clock* clock_;
  Duration interval_;
  Time start_;
  int64_t taken_ = 0;  // index of the last tick delivered
};

}  // namespace clk
