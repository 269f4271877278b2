// Small file-system helpers shared by the packaging files, with Go's error
// texts ("open x: no such file or directory").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace ova::internal {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of a folder sorted by name ("open <dir>: ..." on failure).
Result<std::vector<DirEntry>> readDir(const std::string& dir);

// Whether a path exists (any kind); a failure other than "missing" counts as missing.
bool pathExists(const std::string& path);
bool isDir(const std::string& path);

// The whole file.
Result<std::string> readFile(const std::string& path);

// Writes `data` to `path`, created or truncated, with `perm` for a new file.
errors::Error writeFile(const std::string& path, std::string_view data, unsigned perm);

std::string join(const std::string& a, const std::string& b);
std::string baseName(const std::string& path);

}  // namespace ova::internal
