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
#include "platform/winhost/backend.h"

namespace file {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& sinkRef() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// The host's files: a path on a mounted volume's drive letter reaches that
// volume, any other the local file system.
winhost::FileSystem& hostFiles() { return winhost::DefaultHost().Files(); }

// The folder of a host path, for "/" and "\\" separators alike.
std::string hostDirOf(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return ".";
  if (sep == 0) return path.substr(0, 1);
  if (sep == 2 && winhost::DriveLetterOf(path) != 0) return path.substr(0, 3);
  return path.substr(0, sep);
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
  auto& files = hostFiles();
  std::string dir = hostDirOf(path);
  if (auto err = files.MakeDirAll(dir, 0777)) {
    return strfmt::Errorf("could not create intermediary directories for %s: %w", path, err);
  }
  auto out = files.Create(path, 0777);
  if (!out) return strfmt::Errorf("could not write file at %s: %w", path, out.error());
  errors::Error err = (*out)->Write(data);
  errors::Error cerr = (*out)->Close();
  if (!err) err = cerr;
  if (err) return strfmt::Errorf("could not write file at %s: %w", path, err);
  return {};
}

Result<bool> Exists(const std::string& path) {
  auto st = hostFiles().Stat(path);
  if (!st) {
    if (winhost::IsNotExist(st.error())) return false;
    return strfmt::Errorf("error obtaining information for path %s: %w", path, st.error());
  }
  if (st->isDir) return strfmt::Errorf("%w: %s", errortypes::ErrFileIsDirectory(), path);
  return true;
}

Result<std::optional<winhost::FileInfo>> Query(const std::string& path) {
  auto st = hostFiles().Stat(path);
  if (!st) {
    if (winhost::IsNotExist(st.error())) return std::optional<winhost::FileInfo>();
    return st.error();
  }
  return std::optional<winhost::FileInfo>(*st);
}

errors::Error MkdirAll(const std::string& path, uint32_t perm) { return hostFiles().MakeDirAll(path, perm); }

Result<std::string> GetByteValue(const std::string& path) {
  // Plain local paths keep the capped, regular-files-only reader; paths on a
  // mounted volume go through the host's files with the same cap.
  if (winhost::DriveLetterOf(path) == 0) {
    auto f = fs::Open(path, O_RDONLY | O_NONBLOCK);
    if (!f) return strfmt::Errorf("error opening %v: %w", path, f.error());
    auto data = fs::ReadAll(*f, path, fs::kMaxDocumentBytes);
    if (!data) return strfmt::Errorf("error converting %v to bytevalue: %w", path, data.error());
    return data;
  }
  auto in = hostFiles().Open(path);
  if (!in) return strfmt::Errorf("error opening %v: %w", path, in.error());
  std::string out;
  std::vector<char> buf(1 << 16);
  while (true) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) return strfmt::Errorf("error converting %v to bytevalue: %w", path, n.error());
    if (*n == 0) break;
    if (static_cast<int64_t>(out.size() + *n) > fs::kMaxDocumentBytes) {
      return strfmt::Errorf("error converting %v to bytevalue: %w", path,
                            errors::New(strfmt::Sprintf("%s: file is larger than %d bytes", path, fs::kMaxDocumentBytes)));
    }
    out.append(buf.data(), *n);
  }
  return out;
}

errors::Error Copy(const std::string& src, const std::string& dst) {
  auto& files = hostFiles();
  auto in = files.Open(src);
  if (!in) return strfmt::Errorf("error opening source file %s: %w", src, in.error());
  auto out = files.Create(dst, 0666);
  if (!out) return strfmt::Errorf("error creating destination file %s: %w", dst, out.error());
  errors::Error err;
  std::vector<char> buf(1 << 20);
  while (!err) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    err = (*out)->Write(std::string_view(buf.data(), *n));
  }
  errors::Error cerr = (*out)->Close();
  if (!err) err = cerr;
  if (err) return strfmt::Errorf("error copying file from %s to %s: %w", src, dst, err);
  return {};
}

errors::Error Move(const std::string& old_path, const std::string& new_path) {
  // The cause reads as Go's *LinkError: "rename <old> <new>: <reason>".
  if (auto err = hostFiles().Rename(old_path, new_path)) {
    return strfmt::Errorf("error renaming directories: %w", err);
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
