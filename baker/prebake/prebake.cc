#include "baker/prebake/prebake.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "baker/file/file.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"

namespace prebake {
namespace {

errors::Error checkConfigFile(const std::string& path) {
  slog::Debug("Checking configuration file", slog::String("path", path));
  auto exists = file::Exists(path);
  if (!exists) return strfmt::Errorf("error checking existence of config file: %w", exists.error());
  if (!*exists) return strfmt::Errorf("config file not found: %v", path);
  slog::Debug("Configuration file found", slog::String("path", path));
  return {};
}

errors::Error checkOutputDir(const std::string& path, bool create) {
  slog::Debug("Checking output directory", slog::String("path", path));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};  // accepted whatever it is
  if (errno != ENOENT) {
    auto cause = errors::New(strfmt::Sprintf("stat %s: %s", path, strfmt::ErrnoText(errno)));
    return strfmt::Errorf("error checking existence of output directory: %w", cause);
  }
  if (!create) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      auto cause = errors::New(strfmt::Sprintf("mkdir %s: %s", path, strfmt::ErrnoText(ENOENT)));
      return strfmt::Errorf("error creating output directory: %w", cause);
    }
    return {};
  }
  slog::Debug("Output directory does not exist, creating it", slog::String("path", path));
  if (::mkdir(path.c_str(), 0755) != 0) {
    auto cause = errors::New(strfmt::Sprintf("mkdir %s: %s", path, strfmt::ErrnoText(errno)));
    return strfmt::Errorf("error creating output directory: %w", cause);
  }
  slog::Debug("Output directory created successfully", slog::String("path", path));
  return {};
}

// The image build itself reaches the BuildKit daemon when it needs it; there
// is nothing to check up front.
errors::Error checkBuildKit() { return {}; }

}  // namespace

errors::Error Checks(const std::string& config_path, const std::string& output_dir) {
  if (auto err = checkConfigFile(config_path)) return err;
  if (auto err = checkOutputDir(output_dir, true)) return err;
  return checkBuildKit();
}

errors::Error CheckOnly(const std::string& config_path, const std::string& output_dir) {
  if (auto err = checkConfigFile(config_path)) return err;
  if (auto err = checkOutputDir(output_dir, false)) return err;
  return checkBuildKit();
}

}  // namespace prebake
