#include "baker/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <vector>
#include <set>

#include "baker/errortypes/errortypes.h"
#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"

namespace file {
namespace {

// Go's filepath.Dir (for "/"-separated paths).
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Go's os.MkdirAll: creates missing folders of `path` with `perm`; an
// existing folder is fine, an existing non-folder is an error.
errors::Error mkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return strfmt::PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = mkdirAll(parent, perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return strfmt::PathError("mkdir", path, e);
  }
  return {};
}

errors::Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return strfmt::PathError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& sinkRef() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

}  // namespace

void SetPlainLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  sinkRef() = std::move(sink);
}

void PlainLogf(const std::string& line) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  if (sinkRef()) {
    sinkRef()(line);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = stamp + line;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::cerr << out << std::flush;
}

errors::Error WriteNested(const std::string& path, std::string_view data) {
  std::string dir = dirOf(path);
  if (auto err = mkdirAll(dir, 0777)) {
    return strfmt::Errorf("could not create intermediary directories for %s: %w", path, err);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) return strfmt::Errorf("could not write file at %s: %w", path, strfmt::PathError("open", path, errno));
  errors::Error err = writeAll(fd, data.data(), data.size(), path);
  if (::close(fd) != 0 && !err) err = strfmt::PathError("close", path, errno);
  if (err) return strfmt::Errorf("could not write file at %s: %w", path, err);
  return {};
}

Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return strfmt::Errorf("error obtaining information for path %s: %w", path, strfmt::PathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return strfmt::Errorf("%w: %s", errortypes::ErrFileIsDirectory(), path);
  return true;
}

Result<std::string> GetByteValue(const std::string& path) {
  auto f = fs::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return strfmt::Errorf("error opening %v: %w", path, f.error());
  auto data = fs::ReadAll(*f, path, fs::kMaxDocumentBytes);
  if (!data) return strfmt::Errorf("error converting %v to bytevalue: %w", path, data.error());
  return data;
}

errors::Error Copy(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return strfmt::Errorf("error opening source file %s: %w", src, strfmt::PathError("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return strfmt::Errorf("error creating destination file %s: %w", dst, strfmt::PathError("open", dst, e));
  }
  errors::Error err;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = strfmt::PathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if ((err = writeAll(out, buf.data(), static_cast<size_t>(n), dst))) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = strfmt::PathError("close", dst, errno);
  if (err) return strfmt::Errorf("error copying file from %s to %s: %w", src, dst, err);
  return {};
}

errors::Error Move(const std::string& old_path, const std::string& new_path) {
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    int e = errno;
    // Go's *LinkError text: "rename <old> <new>: <reason>".
    auto cause = errors::New(strfmt::Sprintf("rename %s %s: %s", old_path, new_path, strfmt::ErrnoText(e)));
    return strfmt::Errorf("error renaming directories: %w", cause);
  }
  return {};
}

errors::Error WriteXML(const std::string& path, const xml::Element& value) {
  auto text = xml::MarshalIndent(value, "", "    ");
  if (!text) return strfmt::Errorf("marshal XML for %s: %w", path, text.error());
  std::string out(xml::kHeader);
  out += *text;
  if (auto err = WriteNested(path, out)) return strfmt::Errorf("write XML file %s: %w", path, err);
  return {};
}

// ---------------------------------------------------------------- Untar

namespace {

// The check every entry name must pass. Beyond the refusals callers know
// (empty, backslash, leading "/", "../"), a ".." step anywhere, including a
// bare ".." or a trailing "/..", is refused too: it would name a folder
// outside the target.
bool validEntryName(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/' ||
      name.find("../") != std::string::npos) {
    return false;
  }
  return tar::IsSafeName(name);
}

std::string joinTarget(const std::string& dir, const std::string& rel) {
  if (rel.empty()) return dir.empty() ? "." : dir;
  if (dir.empty() || dir == ".") return rel;
  if (dir.back() == '/') return dir + rel;
  return dir + "/" + rel;
}

struct UntarState {
  std::set<std::string> made_dirs;
  int64_t files = 0;
};

errors::Error untarEntries(tar::ReadFunc source, const std::string& dir, bool gzip, UntarState& st,
                           std::chrono::system_clock::time_point start) {
  auto reader = tar::Reader::Open(std::move(source), gzip ? tar::Compression::kGzip : tar::Compression::kNone);
  if (!reader) return strfmt::Errorf("requires gzip-compressed body: %v", reader.error());

  std::optional<tar::Root> root;
  auto openRoot = [&]() -> errors::Error {
    if (root) return {};
    auto r = tar::Root::Open(dir.empty() ? "." : dir, /*create=*/true);
    if (!r) return r.error();
    root.emplace(std::move(*r));
    return {};
  };
  const int64_t start_sec = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  const int64_t start_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count() % 1000000000;
  bool logged_chtimes = false;

  tar::Entry e;
  while (true) {
    auto more = reader->Next(&e);
    if (!more) {
      PlainLogf(strfmt::Sprintf("tar reading error: %v", more.error()));
      return strfmt::Errorf("tar error: %v", more.error());
    }
    if (!*more) return {};
    if (!validEntryName(e.name)) return strfmt::Errorf("tar contained invalid name error %q", e.name);
    std::string rel = *tar::CleanName(e.name);
    std::string target = joinTarget(dir, rel);

    switch (e.type) {
      case tar::EntryType::kRegular: {
        if (auto err = openRoot()) return err;
        size_t slash = rel.rfind('/');
        std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
        if (st.made_dirs.count(parent) == 0) {
          if (auto err = root->MkdirAll(parent, 0755)) return err;
          st.made_dirs.insert(parent);
        }
        auto f = root->CreateFile(rel, e.perm & 0777, /*replace=*/true);
        if (!f) return f.error();
        auto written = reader->CopyData(f->fd());
        if (!written) return strfmt::Errorf("error writing to %s: %v", target, written.error());
        if (auto err = f->Close()) return strfmt::Errorf("error writing to %s: %v", target, err);
        if (*written != e.size) {
          return strfmt::Errorf("only wrote %d bytes to %s; expected %d", *written, target, e.size);
        }
        if (e.has_mtime) {
          int64_t sec = e.mtime_sec, nsec = e.mtime_nsec;
          if (sec > start_sec || (sec == start_sec && nsec > start_nsec)) {
            sec = start_sec;
            nsec = start_nsec;
          }
          if (auto err = root->SetTimes(rel, sec, nsec); err && !logged_chtimes) {
            logged_chtimes = true;
            PlainLogf(strfmt::Sprintf("error changing modtime: %v (further Chtimes errors suppressed)", err));
          }
        }
        st.files++;
        break;
      }
      case tar::EntryType::kDirectory:
        if (auto err = openRoot()) return err;
        if (auto err = root->MkdirAll(rel, 0755)) return err;
        st.made_dirs.insert(rel);
        break;
      default:
        return strfmt::Errorf("tar file entry %s contained unsupported file type %v", e.name, tar::ModeString(e));
    }
  }
}

}  // namespace

errors::Error Untar(tar::ReadFunc source, const std::string& dir, bool gzip) {
  auto start = std::chrono::system_clock::now();
  UntarState st;
  errors::Error err = untarEntries(std::move(source), dir, gzip, st, start);
  auto elapsed = std::chrono::system_clock::now() - start;
  if (err) {
    PlainLogf(strfmt::Sprintf("error extracting tarball into %s after %d files, %d dirs, %v: %v", dir, st.files,
                              st.made_dirs.size(), elapsed, err));
  } else {
    PlainLogf(strfmt::Sprintf("extracted tarball into %s: %d files, %d dirs (%v)", dir, st.files,
                              st.made_dirs.size(), elapsed));
  }
  return err;
}

errors::Error Untar(std::istream& in, const std::string& dir, bool gzip) {
  return Untar(tar::FromIstream(in), dir, gzip);
}

}  // namespace file
