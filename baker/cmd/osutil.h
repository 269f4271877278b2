// Small file-system helpers of the bake command with Go-style error texts
// ("open <path>: no such file or directory").
#pragma once

#include <string>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace cmd::internal {

// Lexical cleaning of a slash-separated path: "a//b/../c/." → "a/c", "" → ".".
std::string CleanPath(const std::string& path);
// CleanPath of the non-empty parts joined with "/".
std::string JoinPath(const std::string& a, const std::string& b);

// Creates the folder and its missing parents with `perm`.
errors::Error MkdirAll(const std::string& path, unsigned perm);
// Opens a file for appending (created with 0644 if missing); returns the descriptor.
Result<int> OpenAppend(const std::string& path);

// Whether a path exists: true, false (missing), or the query's error.
Result<bool> PathExists(const std::string& path);

}  // namespace cmd::internal
