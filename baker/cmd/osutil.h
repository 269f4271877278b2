// Small file-system helpers of the bake command with Go-style error texts
// ("open <path>: no such file or directory").
#pragma once

#include <string>

#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace cmd::internal {

// Opens a file for appending (created with 0644 if missing); returns the descriptor.
Result<int> OpenAppend(const std::string& path);

// Whether a path exists: true, false (missing), or the query's error.
Result<bool> PathExists(const std::string& path);

}  // namespace cmd::internal
