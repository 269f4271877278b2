#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "runtime/config/config.h"
#include "runtime/config/testing.h"
#include "tests/platform/lock/lock_holder.h"
#include "tests/runtime/config/scoped_env.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LockHolder;

class ConfigLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", dir.str());
    env.Set("WOX_CONFIG", configPath);
    config::testing::ResetLockPath();
    lock::Options short_;
    short_.timeout = 200ms;
    short_.maxRetryInterval = 10ms;
    config::testing::SetLockOptions(short_);
  }
  void TearDown() override {
    config::ReleaseWoxConfigLock();
    config::testing::ResetLockPath();
  }

  testsupport::TempDir dir;
  std::string configDir = (dir.path() / "new" / "wox").string();
  std::string configPath = configDir + "/config.yaml";
  std::string lockPath = configDir + "/.wox.lock";
  testsupport::ScopedEnv env;
};

TEST_F(ConfigLockTest, CreatesAMissingDirectoryOwnerOnlyAndExcludesPeersWhileHeld) {
  config::AcquireWoxConfigLock();
  struct stat st {};
  ASSERT_EQ(stat(configDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(lockPath));
  EXPECT_NE(testsupport::PeerTryLock(LockHolder::Kind::Flock, lockPath), 0);
  if (testsupport::HavePython3()) {
    EXPECT_NE(testsupport::PeerTryLock(LockHolder::Kind::PosixRecord, lockPath), 0);
  }

  config::ReleaseWoxConfigLock();
  EXPECT_EQ(testsupport::PeerTryLock(LockHolder::Kind::Flock, lockPath), 0);
  EXPECT_TRUE(std::filesystem::exists(lockPath)) << "the lock file stays";
  config::ReleaseWoxConfigLock();  // not held: nothing happens

  // The configuration itself was never created: reading it gives an empty one.
  EXPECT_FALSE(std::filesystem::exists(configPath));
  auto cfg = config::GetClientConfigNoLock();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->KnownContexts.empty());
}

TEST_F(ConfigLockTest, EmptyWoxConfigLocksInTheWorkingDirectory) {
  env.Set("WOX_CONFIG", "");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  config::AcquireWoxConfigLock();
  bool created = std::filesystem::exists(dir.path() / ".wox.lock");
  config::ReleaseWoxConfigLock();
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(created);
}

TEST_F(ConfigLockTest, TheLockPathIsComputedOnce) {
  config::AcquireWoxConfigLock();
  config::ReleaseWoxConfigLock();
  env.Set("WOX_CONFIG", (dir.path() / "elsewhere" / "config.yaml").string());
  config::AcquireWoxConfigLock();
  config::ReleaseWoxConfigLock();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST_F(ConfigLockTest, AHolderOfEitherKindMakesUsStopWithStatusTwoAfterTheLimit) {
  std::filesystem::create_directories(configDir);
  for (auto kind : {LockHolder::Kind::Flock, LockHolder::Kind::PosixRecord}) {
    if (kind == LockHolder::Kind::PosixRecord && !testsupport::HavePython3()) continue;
    std::string ready = (dir.path() / ("ready" + std::to_string(static_cast<int>(kind)))).string();
    LockHolder holder(kind, lockPath, ready);
    ASSERT_TRUE(holder.ok());
    EXPECT_EXIT(config::AcquireWoxConfigLock(), ::testing::ExitedWithCode(2),
                "^cannot acquire lock for wox config file, reason: timeout waiting for lock\n$");
  }
}

TEST_F(ConfigLockTest, PathAndDirectoryFailuresStopWithStatusTwo) {
  env.Set("HOME", std::nullopt);
  EXPECT_EXIT(config::AcquireWoxConfigLock(), ::testing::ExitedWithCode(2),
              "^cannot get config path while acquiring lock on wox config file, reason: "
              "could not locate local wox dir: \\$HOME is not defined\n$");

  env.Set("HOME", dir.str());
  testsupport::WriteFile(dir.path() / "file", "x");
  env.Set("WOX_CONFIG", (dir.path() / "file" / "sub" / "config.yaml").string());
  EXPECT_EXIT(config::AcquireWoxConfigLock(), ::testing::ExitedWithCode(2),
              "^cannot acquire lock for wox config file, reason: mkdir .*/file: not a directory\n$");
}

// --- default feature flags --------------------------------------------------------

TEST_F(ConfigLockTest, DefaultFeatureFlagsLeaveTheFileUntouchedAndReleaseTheLock) {
  std::filesystem::create_directories(configDir);
  const std::string content =
      "# the host's file\ncontexts:\n  - name: a   # keep me\n    contextType: kubernetes\n"
      "clientOptions:\n  features:\n    other: {x: \"true\"}\n";
  testsupport::WriteFile(configPath, content);
  auto before = std::filesystem::last_write_time(configPath);

  auto err = config::ConfigureDefaultFeatureFlagsIfMissing("rudedoziro-devedoz",
                                                           {{"features.global.zev-version-v1alpha3-beta", true}});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(testsupport::ReadFile(configPath), content);
  EXPECT_EQ(std::filesystem::last_write_time(configPath), before);
  EXPECT_TRUE(std::filesystem::exists(lockPath));
  EXPECT_EQ(testsupport::PeerTryLock(LockHolder::Kind::Flock, lockPath), 0) << "released on return";
}

TEST_F(ConfigLockTest, DefaultFeatureFlagsReturnTheReadingErrorAndReleaseTheLock) {
  std::filesystem::create_directories(configDir);
  testsupport::WriteFile(configPath, "contexts: [a, b\n");
  auto err = config::ConfigureDefaultFeatureFlagsIfMissing("kr", {{"features.global.x", true}});
  EXPECT_EQ(err.Message(),
            "failed to construct struct from config data: yaml: line 2: did not find expected ',' or ']'");
  EXPECT_EQ(testsupport::PeerTryLock(LockHolder::Kind::Flock, lockPath), 0) << "released on the error path too";
}

TEST_F(ConfigLockTest, AConfigurationThatCannotBeReadFailsWithoutWaitingForTheLock) {
  // A peer holds the lock: were it taken before the file is checked, the call
  // would stop the process with status 2 after the time limit instead.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;  // standard error of the child, a pattern
  };
  std::vector<Case> cases = {
      {"malformed", [&] { testsupport::WriteFile(configPath, "contexts: [a, b\n"); },
       "failed to construct struct from config data: yaml: line 2: did not find expected"},
      {"folder", [&] { std::filesystem::create_directories(configPath); },
       "failed reading client config file: read .*/config.yaml: is a directory"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(configPath.c_str(), 0600), 0); },
       "failed reading client config file: read .*/config.yaml: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(configDir);
    std::filesystem::create_directories(configDir);
    c.make();
    std::string ready = (dir.path() / ("ready-" + c.name)).string();
    LockHolder holder(LockHolder::Kind::Flock, lockPath, ready);
    ASSERT_TRUE(holder.ok());
    EXPECT_EXIT(
        {
          auto err = config::ConfigureDefaultFeatureFlagsIfMissing("kr", {{"features.global.x", true}});
          std::fprintf(stderr, "%s\n", err.Message().c_str());
          std::exit(err ? 7 : 0);
        },
        ::testing::ExitedWithCode(7), c.want);
  }
}

TEST_F(ConfigLockTest, ThreadsOfThisProcessTakeTurns) {
  lock::Options patient;
  patient.timeout = 10s;
  patient.maxRetryInterval = 1ms;
  config::testing::SetLockOptions(patient);
  int inside = 0, maxInside = 0;
  std::mutex m;
  auto work = [&] {
    for (int i = 0; i < 20; ++i) {
      config::AcquireWoxConfigLock();
      {
        std::lock_guard<std::mutex> g(m);
        maxInside = std::max(maxInside, ++inside);
      }
      std::this_thread::sleep_for(100us);
      {
        std::lock_guard<std::mutex> g(m);
        --inside;
      }
      config::ReleaseWoxConfigLock();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(maxInside, 1);
}

}  // namespace
