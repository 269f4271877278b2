#include "platform/winhost/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"

namespace winhost {

errors::Error FileError(std::string_view op, const std::string& path, int err) {
  return errors::WithDetail(std::string(op) + " " + path + ": " + strfmt::ErrnoText(err),
                            std::make_shared<FileErrno>(err));
}

int FileErrnoOf(const errors::Error& err) {
  const auto* e = errors::As<FileErrno>(err);
  return e ? e->err : 0;
}

char DriveLetterOf(std::string_view path) {
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) return 0;
  if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
}

std::string VolumePath(std::string_view path) {
  if (DriveLetterOf(path) != 0) path.remove_prefix(2);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = path.size();
    std::string part(path.substr(i, j - i));
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "\\" + p;
  return out.empty() ? "\\" : out;
}

std::vector<std::string> LeadingPaths(std::string_view rooted, char sep) {
  std::vector<std::string> out;
  for (size_t j = rooted.find(sep, 1); j != std::string_view::npos; j = rooted.find(sep, j + 1)) {
    out.emplace_back(rooted.substr(0, j));
  }
  if (rooted.size() > 1) out.emplace_back(rooted);
  return out;
}

namespace {

class LocalReader : public FileReader {
 public:
  LocalReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalReader() override { ::close(fd_); }
  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return FileError("read", path_, errno);
    }
  }

 private:
  int fd_;
  std::string path_;
};

class LocalWriter : public FileWriter {
 public:
  LocalWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  errors::Error Write(std::string_view data) override {
    if (fd_ < 0) return FileError("write", path_, EBADF);
    if (int e = fs::WriteAll(fd_, data)) return FileError("write", path_, e);
    return {};
  }
  errors::Error Close() override {
    if (fd_ < 0) return FileError("close", path_, EBADF);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return FileError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class Local : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FileError("stat", path, errno);
    return FileInfo{S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)};
  }

  Result<std::unique_ptr<FileReader>> Open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileError("open", path, errno);
    return std::unique_ptr<FileReader>(new LocalReader(fd, path));
  }

  Result<std::unique_ptr<FileWriter>> Create(const std::string& path, uint32_t mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return FileError("open", path, errno);
    return std::unique_ptr<FileWriter>(new LocalWriter(fd, path));
  }

  errors::Error MakeDir(const std::string& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return FileError("mkdir", path, errno);
    return {};
  }

  // Go's os.MkdirAll: an existing folder is fine, an existing non-folder is ENOTDIR.
  errors::Error MakeDirAll(const std::string& path, uint32_t mode) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return FileError("mkdir", path, ENOTDIR);
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto err = MakeDirAll(trimmed.substr(0, slash), mode)) return err;
    }
    if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
      int e = errno;
      if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return FileError("mkdir", path, e);
    }
    return {};
  }

  errors::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      int e = errno;
      return errors::WithDetail("rename " + from + " " + to + ": " + strfmt::ErrnoText(e),
                                std::make_shared<FileErrno>(e));
    }
    return {};
  }

  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return FileError("open", path, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

FileSystem& LocalFileSystem() {
  static Local fs;
  return fs;
}

}  // namespace winhost
