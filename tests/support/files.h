// Whole-file reads and writes for tests, in binary mode; a file that cannot be
// read gives "" (the test's own expectations then say what is wrong). And
// temporary folders that stay, for fixtures several tests share.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file, creating its missing parent folders.
inline void WriteFile(const std::filesystem::path& p, std::string_view data) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A new folder in the temporary directory, named after `tag`, that nothing
// removes (TempDir in run_binary.h is the one that goes away with its scope).
inline std::string NewTempDir(const std::string& tag) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() /
           ("kr-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p.string();
}

}  // namespace testsupport
