#include <cstdlib>
#include <string>
#include <vector>

#include "platform/strfmt/strfmt.h"
#include "runtime/config/config.h"
#include "runtime/config/paths.h"

namespace config {

namespace {

Result<std::string> homeDir() {
#ifdef _WIN32
  const char* env = "USERPROFILE";
  const char* none = "%userprofile% is not defined";
#else
  const char* env = "HOME";
  const char* none = "$HOME is not defined";
#endif
  const char* home = std::getenv(env);
  if (home == nullptr || *home == '\0') return errors::New(none);
  return std::string(home);
}

}  // namespace

namespace internal {

// Lexical clean-up in the manner of the host's path handling: repeated and
// trailing separators, "." and resolvable ".." elements go away; "" becomes ".".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  return CleanPath(a + "/" + b);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return CleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

}  // namespace internal

Result<std::string> LocalDir() {
  auto home = homeDir();
  if (!home) return strfmt::Errorf("could not locate local wox dir: %w", home.error());
  return internal::JoinPath(*home, ".config/wox");
}

Result<std::string> ClientConfigPath() {
  auto local = LocalDir();
  if (!local) return local.error();
  if (const char* env = std::getenv(EnvConfigKey)) return std::string(env);
  return internal::JoinPath(*local, ConfigFileName);
}

}  // namespace config
