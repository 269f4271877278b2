// Interruption of a bake: signals caught inside a scope, the error they turn
// into, and the exit status of the interrupted process.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

#include "baker/bakery/wmi/interrupt.h"

namespace {

TEST(Interrupt, SignalsInsideAScopeBecomeAnError) {
  wmi::ResetInterruptForTesting();
  EXPECT_FALSE(wmi::InterruptError());
  {
    wmi::InterruptScope scope;
    ASSERT_EQ(raise(SIGTERM), 0);  // caught: the test process goes on
    raise(SIGINT);                 // the first signal is the one reported
    EXPECT_EQ(wmi::PendingInterrupt(), SIGTERM);
    auto err = wmi::InterruptError();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "interrupted by SIGTERM");
    auto* rec = errors::As<wmi::Interrupted>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->signal, SIGTERM);
  }
  wmi::ResetInterruptForTesting();
  EXPECT_FALSE(wmi::InterruptError());
}

TEST(InterruptDeathTest, ProcessEndsWithTheSignalStatus) {
  EXPECT_EXIT(
      {
        wmi::ExitWithSignalStatus(SIGINT);
        std::exit(1);  // what the entry does after printing the failure
      },
      ::testing::ExitedWithCode(130), "");
  EXPECT_EXIT(
      {
        wmi::ExitWithSignalStatus(SIGTERM);
        std::exit(1);
      },
      ::testing::ExitedWithCode(143), "");
}

TEST(InterruptDeathTest, OutsideAScopeSignalsKeepTheirDefault) {
  EXPECT_EXIT(
      {
        { wmi::InterruptScope scope; }
        raise(SIGTERM);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
