// File access on the host, by host path. A path that starts with the drive
// letter of a mounted volume ("E:\sources\install.wim", "F:/Windows") reaches
// that volume; any other path is the local file system. The bake's file
// utilities go through this one interface so that the Windows steps are written
// once and run unchanged on every backend.
//
// Errors read like Go's *PathError ("open E:\x: no such file or directory") and
// carry the errno-style cause, so IsNotExist works across backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace winhost {

struct FileInfo {
  bool isDir = false;
  uint64_t size = 0;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual errors::Error Write(std::string_view data) = 0;
  // Flushes and closes; the content is complete only after a successful Close.
  // A writer destroyed without Close closes quietly.
  virtual errors::Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Follows symbolic links on the local file system.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<std::unique_ptr<FileReader>> Open(const std::string& path) = 0;
  // Created or truncated; `mode` applies where the file system keeps modes.
  virtual Result<std::unique_ptr<FileWriter>> Create(const std::string& path, uint32_t mode) = 0;
  // One folder; its parent must exist.
  virtual errors::Error MakeDir(const std::string& path, uint32_t mode) = 0;
  // The folder and every missing parent; an existing folder is fine.
  virtual errors::Error MakeDirAll(const std::string& path, uint32_t mode) = 0;
  // Within one volume (or the local file system).
  virtual errors::Error Rename(const std::string& from, const std::string& to) = 0;
  // Names of a folder's entries, sorted, without "." and "..".
  virtual Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
};

// The record a file error carries: an errno value (ENOENT, EEXIST, ENOSPC, ...).
struct FileErrno : errors::Detail {
  explicit FileErrno(int e) : err(e) {}
  int err;
};

// "<op> <path>: <errno text>" with a FileErrno detail.
errors::Error FileError(std::string_view op, const std::string& path, int err);

// The errno inside an error's chain, or 0.
int FileErrnoOf(const errors::Error& err);
inline bool IsNotExist(const errors::Error& err) { return FileErrnoOf(err) == 2 /* ENOENT */; }

// The plain local file system (POSIX paths).
FileSystem& LocalFileSystem();

// The drive letter a host path starts with ("E" for "E:\x", "e:" or "E:/x"),
// upper-cased, or 0 when it starts with none.
char DriveLetterOf(std::string_view path);

// The path inside its volume, without the letter: "\a\b" for "E:a/b" or
// "E:\a\b" (separators made "\", one leading "\", "." and ".." resolved, no
// trailing "\" except for the root).
std::string VolumePath(std::string_view path);

// The leading parts of a rooted path whose parts are split by `sep` and not
// empty (a VolumePath, or one with "/"), shortest first: "\a", "\a\b" for
// "\a\b"; none for the root. For walks that make each missing folder.
std::vector<std::string> LeadingPaths(std::string_view rooted, char sep);

}  // namespace winhost
