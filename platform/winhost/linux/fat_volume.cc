// A mounted FAT volume's files, through mtools on the disk image at the
// partition's offset ("image@@offset"): no kernel driver, no mount.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/text/text.h"
#include "platform/winhost/host.h"
#include "platform/winhost/linux/emulation.h"

namespace winhost::linuxhost {

namespace {

const std::vector<std::string>& mtoolsEnv() {
  // The images we make are not on a floppy: skip mtools' geometry check.
  static const std::vector<std::string> env{"MTOOLS_SKIP_CHECK=1"};
  return env;
}

// A number written with blanks between groups ("3 000 000").
uint64_t groupedNumber(const std::string& s) {
  uint64_t n = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// A temporary local file that is removed with the object.
struct TempFile {
  std::string path;
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/kr-fat-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) {
      ::close(fd);
      path = tmpl;
    }
  }
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

class FatVolume : public Volume {
 public:
  FatVolume(const std::string& raw, uint64_t offset) : image_(raw + "@@" + std::to_string(offset)) {}

  std::optional<uint64_t> FreeBytes() override {
    auto r = RunTool("mdir", {"-i", image_, "::/"}, mtoolsEnv());
    if (!r || r->exitCode != 0) return std::nullopt;
    std::istringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(" bytes free");
      if (at != std::string::npos) return groupedNumber(line.substr(0, at));
    }
    return std::nullopt;
  }

  Result<FileInfo> Stat(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    std::string mp = mpath(path);
    if (mp == "::/") return FileInfo{true, 0};
    auto r = RunTool("mdir", {"-a", "-i", image_, mp}, mtoolsEnv());
    if (!r) return r.error();
    if (r->exitCode != 0) return FileError("stat", path, notFound(r->output) ? ENOENT : EIO);
    // Listing a folder shows "Directory for <it>"; listing a file shows its
    // folder with the file alone, and the summary line carries its size.
    FileInfo info;
    std::istringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Directory for ", 0) == 0) {
        std::string shown = line.substr(14);
        while (!shown.empty() && (shown.back() == '/' || shown.back() == '\r')) shown.pop_back();
        if (text::ToLowerASCII(shown) == text::ToLowerASCII(mp)) info.isDir = true;
      }
      size_t bytes = line.find(" bytes");
      if (!info.isDir && bytes != std::string::npos && line.find(" file") != std::string::npos &&
          line.find("free") == std::string::npos) {
        size_t f = line.find(" file");
        size_t sizeStart = line.find_first_not_of(" s", f + 5);
        info.size = groupedNumber(line.substr(sizeStart, bytes - sizeStart));
      }
    }
    return info;
  }

  Result<std::unique_ptr<FileReader>> Open(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    auto tmp = std::make_shared<TempFile>();
    if (tmp->path.empty()) return FileError("open", path, errno);
    auto r = RunTool("mcopy", {"-n", "-o", "-i", image_, mpath(path), tmp->path}, mtoolsEnv());
    if (!r) return r.error();
    if (r->exitCode != 0) return FileError("open", path, notFound(r->output) ? ENOENT : EIO);
    auto f = LocalFileSystem().Open(tmp->path);
    if (!f) return f.error();
    struct Reader : FileReader {
      std::shared_ptr<TempFile> tmp;
      std::unique_ptr<FileReader> in;
      Result<size_t> Read(char* buf, size_t n) override { return in->Read(buf, n); }
    };
    auto rd = std::make_unique<Reader>();
    rd->tmp = tmp;
    rd->in = std::move(*f);
    return std::unique_ptr<FileReader>(std::move(rd));
  }

  // The bytes gather in a local file and go into the volume at Close.
  Result<std::unique_ptr<FileWriter>> Create(const std::string& path, uint32_t mode) override {
    {
      std::string parent = parentOf(path);
      auto st = Stat(parent);
      if (!st) return FileError("open", path, ENOENT);
      if (!st->isDir) return FileError("open", path, ENOTDIR);
      auto self = Stat(path);
      if (self && self->isDir) return FileError("open", path, EISDIR);
    }
    auto tmp = std::make_unique<TempFile>();
    if (tmp->path.empty()) return FileError("open", path, errno);
    auto f = LocalFileSystem().Create(tmp->path, mode);
    if (!f) return f.error();
    struct Writer : FileWriter {
      FatVolume* vol;
      std::string path;
      std::unique_ptr<TempFile> tmp;
      std::unique_ptr<FileWriter> out;
      bool closed = false;
      errors::Error Write(std::string_view d) override { return out->Write(d); }
      errors::Error Close() override {
        if (closed) return FileError("close", path, EBADF);
        closed = true;
        if (auto err = out->Close()) return err;
        return vol->copyIn(tmp->path, path);
      }
      ~Writer() override {
        if (!closed) (void)out->Close();  // abandoned: nothing reaches the volume
      }
    };
    auto w = std::make_unique<Writer>();
    w->vol = this;
    w->path = path;
    w->tmp = std::move(tmp);
    w->out = std::move(*f);
    return std::unique_ptr<FileWriter>(std::move(w));
  }

  errors::Error MakeDir(const std::string& path, uint32_t /*mode*/) override {
    if (auto st = Stat(path)) return FileError("mkdir", path, EEXIST);
    auto parent = Stat(parentOf(path));
    if (!parent) return FileError("mkdir", path, ENOENT);
    if (!parent->isDir) return FileError("mkdir", path, ENOTDIR);
    std::lock_guard<std::mutex> l(mu_);
    auto r = RunTool("mmd", {"-i", image_, mpath(path)}, mtoolsEnv());
    if (!r) return r.error();
    if (r->exitCode != 0) return FileError("mkdir", path, fullVolume(r->output) ? ENOSPC : EIO);
    Trace({{"op", "volume.mkdir"}, {"path", path}});
    return {};
  }

  errors::Error MakeDirAll(const std::string& path, uint32_t mode) override {
    for (const std::string& cur : LeadingPaths(VolumePath(path), '\\')) {
      auto st = Stat(cur);
      if (st && !st->isDir) return FileError("mkdir", path, ENOTDIR);
      if (!st) {
        if (auto err = MakeDir(cur, mode)) return err;
      }
    }
    return {};
  }

  errors::Error Rename(const std::string& from, const std::string& /*to*/) override {
    return FileError("rename", from, ENOTSUP);
  }

  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    std::string mp = mpath(path);
    auto r = RunTool("mdir", {"-a", "-b", "-i", image_, mp}, mtoolsEnv());
    if (!r) return r.error();
    if (r->exitCode != 0) return FileError("open", path, notFound(r->output) ? ENOENT : EIO);
    std::vector<std::string> names;
    std::istringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == '/' || line.back() == '\r')) line.pop_back();
      size_t slash = line.find_last_of('/');
      if (slash != std::string::npos) names.push_back(line.substr(slash + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:

  errors::Error copyIn(const std::string& local, const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    auto r = RunTool("mcopy", {"-o", "-i", image_, local, mpath(path)}, mtoolsEnv());
    if (!r) return r.error();
    if (r->exitCode != 0) return FileError("write", path, fullVolume(r->output) ? ENOSPC : EIO);
    Trace({{"op", "volume.write"}, {"path", path}});
    return {};
  }

  static std::string mpath(const std::string& path) {
    std::string p = VolumePath(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return "::" + p;
  }

  static std::string parentOf(const std::string& path) {
    std::string vp = VolumePath(path);
    size_t slash = vp.find_last_of('\\');
    return slash == 0 ? "\\" : vp.substr(0, slash);
  }

  static bool notFound(const std::string& out) {
    return out.find("not found") != std::string::npos || out.find("no match") != std::string::npos ||
           out.find("Bad target") != std::string::npos;
  }
  static bool fullVolume(const std::string& out) {
    std::string l = text::ToLowerASCII(out);
    return l.find("disk full") != std::string::npos || l.find("no space") != std::string::npos;
  }

  std::string image_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Volume> NewFatVolume(const std::string& rawPath, uint64_t offset) {
  return std::make_shared<FatVolume>(rawPath, offset);
}

}  // namespace winhost::linuxhost
