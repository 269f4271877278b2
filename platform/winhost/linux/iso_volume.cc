// A mounted ISO image: a read-only volume whose files are read with libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "platform/text/text.h"

#include "platform/winhost/linux/emulation.h"

namespace winhost::linuxhost {

namespace {

// The key of a path inside the image: "\A\B" upper-cased (lookups ignore case).
std::string key(const std::string& path) {
  return text::ToUpperASCII(VolumePath(path));
}

struct Entry {
  std::string name;  // path inside the archive, as stored
  bool isDir = false;
  uint64_t size = 0;
};

archive* openArchive(const std::string& iso) {
  archive* a = archive_read_new();
  archive_read_support_format_iso9660(a);
  if (archive_read_open_filename(a, iso.c_str(), 1 << 16) != ARCHIVE_OK) {
    archive_read_free(a);
    return nullptr;
  }
  return a;
}

class IsoReader : public FileReader {
 public:
  IsoReader(archive* a, std::string path) : a_(a), path_(std::move(path)) {}
  ~IsoReader() override { archive_read_free(a_); }
  Result<size_t> Read(char* buf, size_t n) override {
    la_ssize_t r = archive_read_data(a_, buf, n);
    if (r < 0) return FileError("read", path_, EIO);
    return static_cast<size_t>(r);
  }

 private:
  archive* a_;
  std::string path_;
};

class IsoVolume : public Volume {
 public:
  IsoVolume(std::string iso, std::map<std::string, Entry> entries)
      : iso_(std::move(iso)), entries_(std::move(entries)) {}

  std::optional<uint64_t> FreeBytes() override { return 0; }

  Result<FileInfo> Stat(const std::string& path) override {
    auto it = entries_.find(key(path));
    if (it == entries_.end()) return FileError("stat", path, ENOENT);
    return FileInfo{it->second.isDir, it->second.size};
  }

  Result<std::unique_ptr<FileReader>> Open(const std::string& path) override {
    auto it = entries_.find(key(path));
    if (it == entries_.end()) return FileError("open", path, ENOENT);
    if (it->second.isDir) return FileError("read", path, EISDIR);
    archive* a = openArchive(iso_);
    if (a == nullptr) return FileError("open", path, EIO);
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      if (it->second.name == archive_entry_pathname(e)) {
        return std::unique_ptr<FileReader>(new IsoReader(a, path));
      }
    }
    archive_read_free(a);
    return FileError("open", path, EIO);
  }

  Result<std::unique_ptr<FileWriter>> Create(const std::string& path, uint32_t) override {
    return FileError("open", path, EROFS);
  }
  errors::Error MakeDir(const std::string& path, uint32_t) override { return FileError("mkdir", path, EROFS); }
  errors::Error MakeDirAll(const std::string& path, uint32_t) override {
    auto st = Stat(path);
    if (st && st->isDir) return {};
    return FileError("mkdir", path, EROFS);
  }
  errors::Error Rename(const std::string& from, const std::string&) override {
    return FileError("rename", from, EROFS);
  }

  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    std::string k = key(path);
    auto it = entries_.find(k);
    if (it == entries_.end()) return FileError("open", path, ENOENT);
    if (!it->second.isDir) return FileError("readdirent", path, ENOTDIR);
    std::string prefix = k == "\\" ? "\\" : k + "\\";
    std::vector<std::string> names;
    for (const auto& [ek, e] : entries_) {
      if (ek.size() > prefix.size() && ek.compare(0, prefix.size(), prefix) == 0 &&
          ek.find('\\', prefix.size()) == std::string::npos) {
        std::string n = e.name;
        while (!n.empty() && n.back() == '/') n.pop_back();
        names.push_back(n.substr(n.find_last_of('/') + 1));
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string iso_;
  std::map<std::string, Entry> entries_;
};

}  // namespace

Result<std::shared_ptr<Volume>> NewIsoVolume(const std::string& isoPath) {
  archive* a = openArchive(isoPath);
  if (a == nullptr) return FileError("open", isoPath, EIO);
  std::map<std::string, Entry> entries;
  entries["\\"] = Entry{"", true, 0};
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry en{archive_entry_pathname(e), archive_entry_filetype(e) == AE_IFDIR,
             static_cast<uint64_t>(archive_entry_size(e))};
    std::string k = key(en.name);
    // Folders that the image only implies.
    for (size_t s = k.find('\\', 1); s != std::string::npos; s = k.find('\\', s + 1)) {
      std::string dk = k.substr(0, s);
      if (!entries.count(dk)) entries[dk] = Entry{en.name.substr(0, s - 1) + "/", true, 0};
    }
    entries[k] = en;
  }
  archive_read_free(a);
  if (rc != ARCHIVE_EOF) return FileError("open", isoPath, EIO);
  return std::shared_ptr<Volume>(std::make_shared<IsoVolume>(isoPath, std::move(entries)));
}

}  // namespace winhost::linuxhost
