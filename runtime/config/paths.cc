#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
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

Result<std::string> LocalDir() {
  auto home = homeDir();
  if (!home) return strfmt::Errorf("could not locate local wox dir: %w", home.error());
  return fs::Join(*home, ".config/wox");
}

Result<std::string> ClientConfigPath() {
  auto local = LocalDir();
  if (!local) return local.error();
  if (const char* env = std::getenv(EnvConfigKey)) return std::string(env);
  return fs::Join(*local, ConfigFileName);
}

}  // namespace config
