#include "platform/lock/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/strfmt/strfmt.h"

namespace lock {

const errors::Error ErrTimeout = errors::New("timeout waiting for lock");

namespace {

// Kernels without open-file-description locks answer EINVAL; then classic
// record locks are used, which still exclude other processes.
std::atomic<bool> ofdLocksUnsupported{false};

int recordLockCommand() {
#ifdef F_OFD_SETLK
  if (!ofdLocksUnsupported.load(std::memory_order_relaxed)) return F_OFD_SETLK;
#endif
  return F_SETLK;
}

errors::Error sysError(const char* op, const std::string& path, int err) {
  return strfmt::Errorf("%s %s: %s", op, path, strfmt::ErrnoText(err));
}

// Sets (F_WRLCK) or clears (F_UNLCK) the record lock on the first byte.
int recordLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  int cmd = recordLockCommand();
  int rc = fcntl(fd, cmd, &fl);
#ifdef F_OFD_SETLK
  if (rc != 0 && errno == EINVAL && cmd == F_OFD_SETLK) {
    ofdLocksUnsupported.store(true, std::memory_order_relaxed);
    rc = fcntl(fd, F_SETLK, &fl);
  }
#endif
  return rc;
}

enum class Attempt { Locked, Busy, Failed };

// One non-blocking attempt at both locks; on a partial success nothing is kept.
Attempt tryLock(int fd, const std::string& path, errors::Error* err) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return Attempt::Busy;
    *err = sysError("flock", path, errno);
    return Attempt::Failed;
  }
  if (recordLock(fd, F_WRLCK) != 0) {
    int e = errno;
    flock(fd, LOCK_UN);
    if (e == EAGAIN || e == EACCES || e == EINTR) return Attempt::Busy;
    *err = sysError("fcntl", path, e);
    return Attempt::Failed;
  }
  return Attempt::Locked;
}

}  // namespace

Result<FileLock> Acquire(const std::string& path, const Options& opts) {
  auto now = opts.now ? opts.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = opts.sleep ? opts.sleep : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };

  // Never through a symbolic link: a planted (or dangling) link would make us
  // create or lock a file elsewhere.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0 && errno == ELOOP) return strfmt::Errorf("open %s: is a symbolic link, which a lock file must not be", path);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return strfmt::Errorf("open %s: not a regular file", path);
  }

  const auto deadline = now() + opts.timeout;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1);
  for (;;) {
    errors::Error err;
    switch (tryLock(fd, path, &err)) {
      case Attempt::Locked:
        return FileLock(fd, path);
      case Attempt::Failed:
        close(fd);
        return err;
      case Attempt::Busy:
        break;
    }
    auto t = now();
    if (t >= deadline) {
      close(fd);
      return ErrTimeout;
    }
    sleep(std::min<std::chrono::nanoseconds>(pause, deadline - t));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, std::max(opts.maxRetryInterval, std::chrono::nanoseconds(1)));
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

errors::Error FileLock::Release() {
  if (fd_ < 0) return {};
  errors::Error err;
  if (recordLock(fd_, F_UNLCK) != 0) err = sysError("fcntl", path_, errno);
  if (flock(fd_, LOCK_UN) != 0 && !err) err = sysError("flock", path_, errno);
  // Closing drops whatever could not be unlocked explicitly.
  close(fd_);
  fd_ = -1;
  return err;
}

}  // namespace lock
