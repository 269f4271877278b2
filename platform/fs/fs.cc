/*
 * Wraps POSIX file calls: a descriptor that closes itself, an open that retries interrupted calls,
 * capped whole-file reads, replacing a file through a temporary one, and lexical path helpers.
 * Errors are built from errno in path-error form. ReadFile opens without blocking and hands the
 * descriptor to ReadAll, which checks the file type and size before reading. WriteFileAtomic
 * writes a hidden temporary beside the target, syncs and closes it, renames it over the target,
 * then syncs the folder.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace fs {

// Self-move is a no-op; otherwise the held descriptor is closed before the other one is taken
// over.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

errors::Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // fd_ is cleared first, so a failed close is never retried; EINTR counts as closed.
  if (::close(fd) != 0 && errno != EINTR) return errors::New("close: " + strfmt::ErrnoText(errno));
  return {};
}

Result<File> Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  // An interrupted open is retried until it succeeds or fails for another reason.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    auto err = strfmt::PathError("open", path, e);
    // Building the error may change errno, so open's code is put back.
    errno = e;  // callers may tell a missing file from other failures
    return err;
  }
  return File(fd);
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes with data left becomes EIO, which would otherwise loop forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Result<std::string> ReadFile(const std::string& path, int64_t maxBytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  auto f = Open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!f) return f.error();
  return ReadAll(*f, path, maxBytes);
}

Result<std::string> ReadAll(const File& f, const std::string& path, int64_t maxBytes) {
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return strfmt::PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return strfmt::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return errors::New("read " + path + ": not a regular file");
  auto tooLarge = [&] {
    return errors::New("read " + path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
  };
  // The size is checked before any reading: a 100-byte file with maxBytes 64 fails at once.
  if (st.st_size > maxBytes) return tooLarge();
  int fl = ::fcntl(f.fd(), F_GETFL);
  // Restores blocking reads now that the file is known to be regular; a failed F_GETFL just leaves
  // the flags as they are.
  if (fl >= 0) ::fcntl(f.fd(), F_SETFL, fl & ~O_NONBLOCK);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return strfmt::PathError("read", path, errno);
    }
    if (n == 0) break;
    // Also checked as data arrives, for files whose size reads 0 or that grow: with a cap of 10,
    // an 11th byte fails.
    if (static_cast<int64_t>(out.size()) + n > maxBytes) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/", and "a/b" gives "a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a new, unused file beside `path` (exclusive, never through a link).
Result<std::string> createTemp(const std::string& path, mode_t perm, File* out) {
  static std::atomic<uint64_t> counter{0};
  const std::string dir = dirName(path);
  // The name is hidden and beside the target: "d/f" gives "d/.f.tmp-", so the rename stays on one
  // filesystem.
  const std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + baseName(path) + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Pid, clock and a process-wide counter are mixed, then cut to at most nine digits, making
    // collisions rare.
    uint64_t n = static_cast<uint64_t>(::getpid()) * 1000003u ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (counter.fetch_add(1) << 40);
    std::string tmp = prefix + std::to_string(n % 1000000000u);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd >= 0) {
      *out = File(fd);
      return tmp;
    }
    // Only an existing name or an interrupt leads to another try; any other error is reported
    // against `path`.
    if (errno != EEXIST && errno != EINTR) return strfmt::PathError("open", path, errno);
  }
  return strfmt::PathError("open", path, EEXIST);
}

}  // namespace

errors::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is not refused here, and the rename
  // replaces the link itself.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return strfmt::PathError("open", path, EISDIR);
  File f;
  auto tmp = createTemp(path, perm, &f);
  if (!tmp) return tmp.error();
  // Every failure after creation closes and removes the temporary file.
  auto fail = [&](std::string_view op, const std::string& p, int err) {
    f.Close();
    ::unlink(tmp->c_str());
    return strfmt::PathError(op, p, err);
  };
  if (int e = WriteAll(f.fd(), data)) return fail("write", path, e);
  if (::fsync(f.fd()) != 0) return fail("sync", path, errno);
  if (auto err = f.Close()) {
    ::unlink(tmp->c_str());
    return strfmt::Errorf("close %s: %w", path, err);
  }
  // rename swaps the new file in at once, so readers see the whole old file or the whole new one.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return strfmt::PathError("rename", path, e);
  }
  // The rename itself lasts once the folder is synced too.
  int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view elem : text::Split(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the element before it; at the root it is dropped ("/.." gives "/"); a leading
      // one stays in a relative path ("../a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Join("", "a/") gives "a", and Join("", "") gives "".
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that cleaning drops it: "a/b" gives "a/", which cleans to "a"; a path
  // with no slash gives ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

errors::Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as existing.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return strfmt::PathError("mkdir", path, ENOTDIR);
  }
  // The parent is all before the last element ("a//b/" -> "a/").
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // For "a/b/c", start is 4 and the parent is "a/b". A top-level parent ("/x", start 1) or none
  // (start 0) is not recursed into.
  if (start > 1) {
    if (auto err = MkdirAll(path.substr(0, start - 1), perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // "a/." or another process that made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return strfmt::PathError("mkdir", path, e);
  }
  return {};
}

}  // namespace fs
