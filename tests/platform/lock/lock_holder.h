// Other processes that hold a lock on a file until they are killed: flock(1)
// for whole-file locks and python's fcntl.lockf for POSIX record locks.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class LockHolder {
 public:
  enum class Kind { Flock, PosixRecord };

  // Starts the holder and waits until it reports that it holds the lock.
  // ok() is false when the holder could not be started or never got the lock.
  LockHolder(Kind kind, const std::string& path, const std::string& readyFile) {
    std::vector<std::string> args;
    if (kind == Kind::Flock) {
      args = {"/bin/sh", "-c", "exec 9>>\"$0\" && flock -x 9 && : > \"$1\" && exec sleep 120", path, readyFile};
    } else {
      args = {"/usr/bin/env", "python3", "-c",
              "import fcntl, os, sys, time\n"
              "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
              "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
              "open(sys.argv[2], 'w').close()\n"
              "time.sleep(120)\n",
              path, readyFile};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(readyFile)) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // died before getting the lock
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~LockHolder() { Kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool ok() const { return ready_; }

  // Kills the holder without letting it unlock anything; the kernel drops its locks.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

inline bool HavePython3() {
  static const bool have = std::system("python3 -c 'import fcntl' >/dev/null 2>&1") == 0;
  return have;
}

// Exit status of a one-shot, non-blocking lock attempt by another process.
inline int PeerTryLock(LockHolder::Kind kind, const std::string& path) {
  std::string cmd;
  if (kind == LockHolder::Kind::Flock) {
    cmd = "flock -n -x '" + path + "' true";
  } else {
    cmd = "python3 -c 'import fcntl, os, sys\n"
          "fd = os.open(sys.argv[1], os.O_RDWR)\n"
          "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)' '" + path + "' 2>/dev/null";
  }
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace testsupport
