// The process-wide configuration lock: the lock file shared with the host and
// other plug-ins, then an in-process mutex. Failures end the program with exit
// status 2, because nothing sensible can go on without the lock.
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/fs/fs.h"
#include "platform/lock/lock.h"
#include "platform/strfmt/strfmt.h"
#include "runtime/config/config.h"
#include "runtime/config/paths.h"
#include "runtime/config/testing.h"

namespace config {

namespace {

// A mutex that any thread may release: the release call need not come from the
// thread that took the lock.
class ProcessMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return !locked_; });
    locked_ = true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(mu_);
      locked_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
};

struct LockState {
  std::mutex mu;                       // guards the fields below
  std::optional<std::string> path;     // computed on first use
  std::optional<lock::FileLock> held;  // recorded while this process holds the lock
  lock::Options opts = [] {
    lock::Options o;
    o.timeout = std::chrono::seconds(600);
    return o;
  }();
  ProcessMutex processMutex;
};

LockState& state() {
  static LockState s;
  return s;
}

[[noreturn]] void stop(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace

void AcquireWoxConfigLock() {
  LockState& s = state();
  std::string path;
  lock::Options opts;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.path) {
      auto cfgPath = ClientConfigPath();
      if (!cfgPath) {
        stop(strfmt::Sprintf("cannot get config path while acquiring lock on wox config file, reason: %v",
                             cfgPath.error()));
      }
      s.path = fs::Join(fs::Dir(*cfgPath), LockFileName);
    }
    path = *s.path;
    opts = s.opts;
  }

  // The folder and its missing parents, owner-only.
  errors::Error err = fs::MkdirAll(fs::Dir(path), 0700);
  std::optional<lock::FileLock> fileLock;
  if (!err) {
    auto got = lock::Acquire(path, opts);
    if (got) fileLock = std::move(*got);
    else err = got.error();
  }
  if (err) stop(strfmt::Sprintf("cannot acquire lock for wox config file, reason: %v", err));

  s.processMutex.lock();
  std::lock_guard<std::mutex> g(s.mu);
  s.held = std::move(fileLock);
}

void ReleaseWoxConfigLock() {
  LockState& s = state();
  std::optional<lock::FileLock> fileLock;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.held) return;
    fileLock = std::move(s.held);
    s.held.reset();
  }
  if (auto err = fileLock->Release()) {
    stop(strfmt::Sprintf("cannot release lock for wox config file, reason: %v", err));
  }
  s.processMutex.unlock();
}

namespace testing {

void SetLockOptions(const lock::Options& opts) {
  std::lock_guard<std::mutex> g(state().mu);
  state().opts = opts;
}

void ResetLockPath() {
  std::lock_guard<std::mutex> g(state().mu);
  state().path.reset();
}

}  // namespace testing

}  // namespace config
