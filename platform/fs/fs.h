// Files: a descriptor that closes itself, a capped read of a regular file, and
// an atomic write. Errors carry the path and the system's text in Go's
// *PathError form ("open /x: no such file or directory").
//
//   auto data = fs::ReadFile(path, fs::kMaxDocumentBytes);
//   if (!data) return data.error();
//   if (auto err = fs::WriteFileAtomic(path, text, 0644)) return err;
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace fs {

// An open file descriptor that closes itself.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int Release();
  // Closes now and reports close's error (the destructor ignores it).
  errors::Error Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error is `open <path>: <errno text>`, and
// errno still holds open's code when it returns.
Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data` to `fd`, going on after short and interrupted writes.
// Returns 0, or the errno of the write that failed (EIO for one that wrote
// nothing); how much was written before is not reported.
int WriteAll(int fd, std::string_view data);

// The largest document or configuration file the program reads whole. Larger
// ones are refused before they are read.
inline constexpr int64_t kMaxDocumentBytes = int64_t{64} << 20;

// The largest token, certificate or key file the program reads.
inline constexpr int64_t kMaxCredentialBytes = int64_t{1} << 20;

// Reads a whole regular file of at most `maxBytes` bytes. A folder gives
// `read <path>: is a directory`; a FIFO, device or socket gives
// `read <path>: not a regular file` (without blocking on it); a file above the
// cap gives `read <path>: file is larger than <maxBytes> bytes`, found from its
// size (or, for files that report none, after reading one byte more than the cap).
Result<std::string> ReadFile(const std::string& path, int64_t maxBytes);

// ReadFile's checks and reading on a file the caller opened (with O_NONBLOCK,
// so that opening a FIFO did not wait); `path` names it in errors.
Result<std::string> ReadAll(const File& f, const std::string& path, int64_t maxBytes);

// ---- slash-separated paths, as Go's path/filepath on Linux ----

// Lexical cleaning: repeated and trailing separators, "." and resolvable ".."
// elements go away; "" becomes ".". Clean("a//b/../c/.") is "a/c".
std::string Clean(std::string_view path);
// The non-empty parts joined with "/" and cleaned; "" when both are empty.
std::string Join(std::string_view a, std::string_view b);
// All but the last element, cleaned ("." when there is none): Dir("a/b/") is "a/b".
std::string Dir(std::string_view path);

// Go's os.MkdirAll: creates `path` and its missing parents with `perm` (less
// the umask). An existing folder is fine; anything else in the way is
// `mkdir <path>: not a directory`.
errors::Error MkdirAll(const std::string& path, mode_t perm);

// Replaces `path` with `data` so that readers see the old file or the new one,
// never a part: the bytes go to a new file in the same folder (created with
// `perm`, less the umask), are synced, and the file is renamed over `path`. A
// symbolic link at `path` is replaced, never written through; a folder there is
// refused. Nothing is left behind on failure.
errors::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

}  // namespace fs
