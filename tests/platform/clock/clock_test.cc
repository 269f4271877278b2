/*
 * Checks the clk clock types, mostly on a Fake clock whose time moves only when Sleep or Advance
 * is called and which records each Sleep's length. Deadline and Ticker are built on that Fake
 * clock, so their timing can be traced second by second. Accelerated is checked against the real
 * steady clock.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(FakeClock, SleepMovesTimeAndIsRecorded) {
  clk::Fake c;
  auto t0 = c.Now();
  c.Sleep(30min);
  c.Advance(5s);
  EXPECT_EQ(c.Now() - t0, 30min + 5s);
  ASSERT_EQ(c.Sleeps().size(), 1u);
  EXPECT_EQ(c.Sleeps()[0], clk::Duration(30min));
}

TEST(Deadline, PassesAtItsTime) {
  clk::Fake c;
  clk::Deadline d(c, 10s);
  EXPECT_FALSE(d.Passed());
  EXPECT_EQ(d.Remaining(), clk::Duration(10s));
  c.Advance(10s);
  EXPECT_TRUE(d.Passed());
  EXPECT_EQ(d.Remaining(), clk::Duration::zero());
}

TEST(Ticker, TicksFromStartAndKeepsOnlyOneMissedTick) {
  clk::Fake c;
  clk::Ticker t(c, 2s);
  auto start = t.Start();
  ASSERT_TRUE(t.WaitUntil(start + 100s));
  EXPECT_EQ(c.Now() - start, 2s);
  c.Advance(5s);  // busy until 7 s: the tick of 4 s waits, the one of 6 s is dropped
  ASSERT_TRUE(t.WaitUntil(start + 100s));
  EXPECT_EQ(c.Now() - start, 7s);
  ASSERT_TRUE(t.WaitUntil(start + 100s));
  EXPECT_EQ(c.Now() - start, 8s);
}

// Ticks fall at 2 s and 4 s. The third wait's next tick, at 6 s, lies past the 5 s limit, so that
// wait returns false with the clock left at the limit.
TEST(Ticker, LimitBeforeNextTickStopsAtTheLimit) {
  clk::Fake c;
  clk::Ticker t(c, 2s);
  auto start = t.Start();
  ASSERT_TRUE(t.WaitUntil(start + 5s));
  ASSERT_TRUE(t.WaitUntil(start + 5s));
  EXPECT_FALSE(t.WaitUntil(start + 5s));
  EXPECT_EQ(c.Now() - start, 5s);
}

TEST(AcceleratedClock, SleepTakesAFractionOfRealTime) {
  clk::Accelerated c(1000);
  auto realStart = std::chrono::steady_clock::now();
  auto t0 = c.Now();
  c.Sleep(2s);
  auto real = std::chrono::steady_clock::now() - realStart;
  EXPECT_LT(real, 500ms);
  EXPECT_GE(c.Now() - t0, 1900ms);
}

}  // namespace
