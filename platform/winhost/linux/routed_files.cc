// Host paths: a path on the drive letter of a mounted volume reaches that
// volume; C: is the local root; any other path is the local file system.
#include <cerrno>

#include "platform/winhost/linux/emulation.h"

namespace winhost::linuxhost {

namespace {

class Routed : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    auto [vol, local] = route(path, "stat");
    if (vol) return vol->Stat(path);
    if (!local) return local.error();
    return LocalFileSystem().Stat(*local);
  }
  Result<std::unique_ptr<FileReader>> Open(const std::string& path) override {
    auto [vol, local] = route(path, "open");
    if (vol) return vol->Open(path);
    if (!local) return local.error();
    return LocalFileSystem().Open(*local);
  }
  Result<std::unique_ptr<FileWriter>> Create(const std::string& path, uint32_t mode) override {
    auto [vol, local] = route(path, "open");
    if (vol) return vol->Create(path, mode);
    if (!local) return local.error();
    return LocalFileSystem().Create(*local, mode);
  }
  errors::Error MakeDir(const std::string& path, uint32_t mode) override {
    auto [vol, local] = route(path, "mkdir");
    if (vol) return vol->MakeDir(path, mode);
    if (!local) return local.error();
    return LocalFileSystem().MakeDir(*local, mode);
  }
  errors::Error MakeDirAll(const std::string& path, uint32_t mode) override {
    auto [vol, local] = route(path, "mkdir");
    if (vol) return vol->MakeDirAll(path, mode);
    if (!local) return local.error();
    return LocalFileSystem().MakeDirAll(*local, mode);
  }
  errors::Error Rename(const std::string& from, const std::string& to) override {
    auto [vf, lf] = route(from, "rename");
    auto [vt, lt] = route(to, "rename");
    if (vf || vt) {
      if (vf != vt) return FileError("rename", from, EXDEV);
      return vf->Rename(from, to);
    }
    if (!lf) return lf.error();
    if (!lt) return lt.error();
    return LocalFileSystem().Rename(*lf, *lt);
  }
  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    auto [vol, local] = route(path, "open");
    if (vol) return vol->ReadDir(path);
    if (!local) return local.error();
    return LocalFileSystem().ReadDir(*local);
  }

 private:
  // The volume for a path on a mounted letter, or the local path.
  std::pair<std::shared_ptr<Volume>, Result<std::string>> route(const std::string& path, const char* op) {
    char letter = DriveLetterOf(path);
    if (letter != 0 && letter != 'C') {
      State& s = TheState();
      std::lock_guard<std::mutex> l(s.mu);
      auto vol = s.VolumeAt(letter);
      if (vol) return {vol, std::string()};
      return {nullptr, FileError(op, path, ENOENT)};
    }
    return {nullptr, LocalPath(path)};
  }
};

}  // namespace

FileSystem& RoutedFiles() {
  static Routed fs;
  return fs;
}

}  // namespace winhost::linuxhost
