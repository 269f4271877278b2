// An exclusive advisory lock on a file, shared with other processes that lock
// the same file, with a time limit on the wait.
//
//   Result<lock::FileLock> l = lock::Acquire("/home/me/.config/wox/.wox.lock");
//   if (!l) return l.error();           // "timeout waiting for lock" after the limit
//   ... work on the protected file ...
//   if (auto err = l->Release()) ...
//
// On Linux two kinds of lock are taken on one open file, so that a peer using
// either kind is excluded: a whole-file flock(2) lock and a record lock on the
// first byte (fcntl; an open-file-description lock where the kernel has them,
// which conflicts with classic POSIX record locks and lockf(3) as well). Both
// are owned by this object's open file, so a second FileLock on the same file in
// this process is excluded too, and the kernel drops both when the holder dies.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace lock {

// The failure when the lock was not obtained within the time limit.
extern const errors::Error ErrTimeout;  // "timeout waiting for lock"

struct Options {
  // How long to keep trying before giving up with ErrTimeout.
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
  // Upper bound of the pause between attempts (the pause starts at 1 ms and doubles).
  std::chrono::nanoseconds maxRetryInterval = std::chrono::milliseconds(100);
  // Time source and sleep; empty means the steady clock and a real sleep.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// A held lock. Move-only; releasing twice is harmless; the destructor releases
// a lock that is still held (ignoring failures).
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Unlocks both kinds of lock and closes the file. The file stays on disk.
  errors::Error Release();

 private:
  friend Result<FileLock> Acquire(const std::string& path, const Options& opts);
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Opens `path` for reading and writing (creating it, mode 0644, when missing; its
// directory must exist; a symbolic link or anything but a regular file there is
// refused) and takes the lock, retrying until `opts.timeout` has
// passed. At least one attempt is made even with a zero time limit.
Result<FileLock> Acquire(const std::string& path, const Options& opts = {});

}  // namespace lock
