#include "platform/lock/lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/platform/lock/lock_holder.h"
#include "tests/support/run_binary.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LockHolder;

lock::Options shortLimit(std::chrono::milliseconds limit = 150ms) {
  lock::Options o;
  o.timeout = limit;
  o.maxRetryInterval = 10ms;
  return o;
}

class LockTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string path = (dir.path() / ".wox.lock").string();
  std::string ready = (dir.path() / "ready").string();
};

TEST_F(LockTest, CreatesTheFileAndExcludesASecondHolderInTheSameProcess) {
  auto first = lock::Acquire(path, shortLimit());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(std::filesystem::exists(path));

  auto second = lock::Acquire(path, shortLimit());
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), lock::ErrTimeout));
  EXPECT_EQ(second.error().Message(), "timeout waiting for lock");

  EXPECT_FALSE(first->Release());
  EXPECT_FALSE(first->Held());
  EXPECT_FALSE(first->Release()) << "a second release is harmless";
  auto third = lock::Acquire(path, shortLimit());
  EXPECT_TRUE(third);
  EXPECT_TRUE(std::filesystem::exists(path)) << "the lock file is never removed";
}

TEST_F(LockTest, PeersOfBothKindsAreExcludedWhileHeldAndAdmittedAfterRelease) {
  std::vector<LockHolder::Kind> kinds{LockHolder::Kind::Flock};
  if (testsupport::HavePython3()) kinds.push_back(LockHolder::Kind::PosixRecord);
  auto held = lock::Acquire(path, shortLimit());
  ASSERT_TRUE(held);
  for (auto kind : kinds) EXPECT_NE(testsupport::PeerTryLock(kind, path), 0) << static_cast<int>(kind);
  ASSERT_FALSE(held->Release());
  for (auto kind : kinds) EXPECT_EQ(testsupport::PeerTryLock(kind, path), 0) << static_cast<int>(kind);
}

TEST_F(LockTest, HoldersOfEitherKindMakeUsWaitUntilTheyDie) {
  for (auto kind : {LockHolder::Kind::Flock, LockHolder::Kind::PosixRecord}) {
    SCOPED_TRACE(kind == LockHolder::Kind::Flock ? "flock holder" : "posix record holder");
    if (kind == LockHolder::Kind::PosixRecord && !testsupport::HavePython3()) continue;
    std::filesystem::remove(ready);
    LockHolder holder(kind, path, ready);
    ASSERT_TRUE(holder.ok());

    auto blocked = lock::Acquire(path, shortLimit());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(errors::Is(blocked.error(), lock::ErrTimeout));

    // The holder dies without unlocking while we wait: the kernel drops its lock.
    auto start = std::chrono::steady_clock::now();
    std::thread killer([&] {
      std::this_thread::sleep_for(100ms);
      holder.Kill();
    });
    auto got = lock::Acquire(path, shortLimit(10s));
    auto waited = std::chrono::steady_clock::now() - start;
    killer.join();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_GE(waited, 100ms) << "got the lock before the holder died";
  }
}

TEST_F(LockTest, TimeLimitFollowsTheInjectedClock) {
  auto held = lock::Acquire(path, shortLimit());
  ASSERT_TRUE(held);

  auto fakeNow = std::chrono::steady_clock::time_point{};
  std::chrono::nanoseconds slept{0};
  int attempts = 0;
  lock::Options o;  // the ten-minute default limit, on a clock that only moves when we sleep
  o.now = [&] { return fakeNow; };
  o.sleep = [&](std::chrono::nanoseconds d) {
    ++attempts;
    slept += d;
    fakeNow += d;
  };
  auto r = lock::Acquire(path, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "timeout waiting for lock");
  EXPECT_EQ(slept, std::chrono::minutes(10)) << "waits exactly up to the limit, not beyond";
  EXPECT_GT(attempts, 100) << "keeps retrying while waiting";
}

TEST_F(LockTest, MissingDirectoryIsAnOpenError) {
  std::string bad = (dir.path() / "missing" / ".wox.lock").string();
  auto r = lock::Acquire(bad, shortLimit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + bad + ": no such file or directory");
}

}  // namespace
