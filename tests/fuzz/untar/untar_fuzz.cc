// Feeds arbitrary bytes to the bake's Untar and to the generic layer
// extractor, and checks the one promise that matters: nothing outside the
// target directory changes, whatever the archive holds. The target starts
// with a planted symbolic link to a sibling folder, so that writing through
// a link, not only a ".." name, is caught.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "baker/file/file.h"
#include "platform/tar/tar.h"

namespace stdfs = std::filesystem;

namespace {

stdfs::path base;

// Names, types, sizes and link counts below `dir` (recursively when asked).
std::string snapshot(const stdfs::path& dir, bool recursive) {
  std::string out;
  std::error_code ec;
  auto add = [&](const stdfs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    out += p.string() + ":" + std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_nlink) + "\n";
  };
  if (recursive) {
    for (auto it = stdfs::recursive_directory_iterator(dir, stdfs::directory_options::none, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      add(it->path());
    }
  } else {
    for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "out") add(it->path());
    }
  }
  return out;
}

// Everything outside the target: the sibling folder, and the base folder's
// own entries except the target.
std::string outside() { return snapshot(base / "outside", true) + snapshot(base, false); }

void reset() {
  std::error_code ec;
  stdfs::remove_all(base / "out", ec);
  stdfs::create_directories(base / "out");
  stdfs::create_directory_symlink("../outside", base / "out" / "planted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = stdfs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  base = stdfs::path(shm) / ("kr-fuzz-untar-" + std::to_string(::getpid()));
  stdfs::create_directories(base / "outside");
  std::ofstream(base / "outside" / "sentinel") << "keep";
  file::SetPlainLogSink([](const std::string&) {});
  std::atexit([] {
    std::error_code ec;
    stdfs::remove_all(base, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string before = outside();
  reset();
  if ((mode & 1) == 0) {
    (void)file::Untar(tar::FromMemory(body), (base / "out").string(), (mode & 2) != 0);
  } else {
    auto reader = tar::Reader::Open(tar::FromMemory(body), (mode & 2) ? tar::Compression::kAuto : tar::Compression::kNone);
    auto root = tar::Root::Open((base / "out").string(), false);
    if (reader.ok() && root.ok()) {
      tar::ExtractOptions opt;
      opt.allow_symlinks = true;
      opt.allow_hardlinks = true;
      opt.skip_special = true;
      opt.whiteouts = (mode & 4) ? tar::Whiteouts::kOCI : tar::Whiteouts::kNone;
      (void)tar::Extract(*reader, *root, opt);
    }
  }
  const std::string after = outside();
  std::ifstream in(base / "outside" / "sentinel");
  std::string sentinel((std::istreambuf_iterator<char>(in)), {});
  if (before != after || sentinel != "keep") {
    std::fprintf(stderr, "extraction changed something outside the target:\n--- before\n%s--- after\n%s",
                 before.c_str(), after.c_str());
    std::abort();
  }
  return 0;
}
