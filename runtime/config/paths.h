// Path helpers of the configuration store (internal).
#pragma once

#include <string>

namespace config::internal {

std::string CleanPath(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);
// The directory part of `path`, cleaned ("." when there is none).
std::string DirOf(const std::string& path);

}  // namespace config::internal
