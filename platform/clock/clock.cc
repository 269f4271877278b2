#include "platform/clock/clock.h"

#include <thread>

namespace clk {

void Clock::SleepUntil(Time t) {
  Duration d = t - Now();
  if (d > Duration::zero()) Sleep(d);
}

namespace {

class RealClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& Real() {
  static RealClock real;
  return real;
}

Fake::Fake() : Fake(Time(std::chrono::seconds(1767225600))) {}  // 2026-01-01T00:00:00Z

Fake::Fake(Time start) : now_(start) {}

Time Fake::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void Fake::Sleep(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.push_back(d);
  if (d > Duration::zero()) now_ += d;
}

void Fake::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

std::vector<Duration> Fake::Sleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

Accelerated::Accelerated(double factor)
    : factor_(factor > 0 ? factor : 1),
      origin_(std::chrono::system_clock::now()),
      realOrigin_(std::chrono::steady_clock::now()) {}

Time Accelerated::Now() {
  auto real = std::chrono::steady_clock::now() - realOrigin_;
  auto scaled = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(Duration(real).count()) * factor_));
  return origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(scaled);
}

void Accelerated::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  std::this_thread::sleep_for(
      std::chrono::duration<double, std::nano>(static_cast<double>(d.count()) / factor_));
}

Duration Deadline::Remaining() const {
  Duration d = at_ - clock_->Now();
  return d > Duration::zero() ? d : Duration::zero();
}

Ticker::Ticker(Clock& c, Duration interval) : clock_(&c), interval_(interval), start_(c.Now()) {
  if (interval_ <= Duration::zero()) interval_ = Duration(1);
}

bool Ticker::WaitUntil(Time limit) {
  Time next = start_ + interval_ * (taken_ + 1);
  Time now = clock_->Now();
  if (next <= now && next < limit) {
    // Missed while busy: deliver it now and drop any further missed ticks.
    taken_ = (now - start_) / interval_;
    return true;
  }
  if (limit <= next) {
    clock_->SleepUntil(limit);
    return false;
  }
  clock_->SleepUntil(next);
  taken_ += 1;
  return true;
}

void Ticker::Wait() { WaitUntil(Time::max()); }

}  // namespace clk
