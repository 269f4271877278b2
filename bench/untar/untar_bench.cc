// Untar throughput: generates a gzip tar of many files, and extracts one with
// the bake's Untar. The comparison with GNU tar runs in compare.sh.
//
//   untar_bench generate <out.tar.gz> <files> <total-bytes>
//   untar_bench extract <in.tar.gz> <dir>      prints the seconds taken
#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "baker/file/file.h"

namespace {

// Text-like content: lines of random words from a small vocabulary, so that
// gzip gets a ratio close to that of binaries and manifests mixed (~0.5).
std::string makeContent(std::mt19937_64& rng, size_t size) {
  static const char* words[] = {"kube", "let", "node", "image", "layer", "config", "0x1f3a", "windows", "amd64",
                                "containerd", "registry", "v1.33.1", "metadata", "spec", "status", "true", "false"};
  std::string s;
  s.reserve(size + 64);
  std::uniform_int_distribution<int> pick(0, sizeof words / sizeof words[0] - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  while (s.size() < size) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 48; i++) s += static_cast<char>(byte(rng));  // incompressible stretch
    } else {
      s += words[pick(rng)];
      s += (rng() % 8 == 0) ? '\n' : ' ';
    }
  }
  s.resize(size);
  return s;
}

int generate(const char* path, long files, long long total) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, path) != ARCHIVE_OK) {
    std::fprintf(stderr, "%s\n", archive_error_string(a));
    return 1;
  }
  std::mt19937_64 rng(42);
  const size_t per_file = static_cast<size_t>(total / files);
  // A few distinct contents reused across files keep generation fast; gzip's
  // 32 KiB window cannot see the repetition across 100 KiB files.
  std::vector<std::string> contents;
  for (int i = 0; i < 16; i++) contents.push_back(makeContent(rng, per_file));
  for (long i = 0; i < files; i++) {
    char dir[64], name[96];
    std::snprintf(dir, sizeof dir, "d%03ld", i / 100);
    std::snprintf(name, sizeof name, "%s/file-%05ld.bin", dir, i);
    if (i % 100 == 0) {
      archive_entry* d = archive_entry_new();
      archive_entry_set_pathname(d, dir);
      archive_entry_set_filetype(d, AE_IFDIR);
      archive_entry_set_perm(d, 0755);
      archive_entry_set_mtime(d, 1700000000, 0);
      archive_write_header(a, d);
      archive_entry_free(d);
    }
    const std::string& data = contents[static_cast<size_t>(i) % contents.size()];
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return 0;
}

int extract(const char* path, const char* dir) {
  file::SetPlainLogSink([](const std::string&) {});
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto err = file::Untar(in, dir, true);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%.3f\n", secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && argc == 5) return generate(argv[2], std::atol(argv[3]), std::atoll(argv[4]));
  if (cmd == "extract" && argc == 4) return extract(argv[2], argv[3]);
  std::fprintf(stderr, "usage: untar_bench generate <out.tar.gz> <files> <bytes> | extract <in.tar.gz> <dir>\n");
  return 2;
}
