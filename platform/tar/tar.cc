/*
 * Reads tar archives through libarchive from a pluggable byte source, extracts them under a
 * directory root, and writes tar archives to a file or a sink. Extraction opens every path
 * component with openat and without following links. Reader::Open sets up the reader and Next
 * yields each entry's metadata; ReadData or CopyData then stream that entry's body before the
 * following Next. Extract drives this loop, maps each entry onto Root operations, and in OCI mode
 * applies whiteout files against content from earlier layers. Writer writes pax-restricted headers
 * with uid and gid 0, each followed by its data, and Close finishes the archive.
 */
#include "platform/tar/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace tar {
namespace {

// An empty rel returns root unchanged, and a root that already ends in '/' gets no second slash,
// so "/" and "a" give "/a".
std::string joinPath(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  if (!root.empty() && root.back() == '/') return root + std::string(rel);
  return root + "/" + std::string(rel);
}

// libarchive converts names between the archive's charset and the locale's;
// in the "C" locale non-ASCII names fail (and the write path can crash), so
// the character type category is switched to UTF-8 once.
void ensureUtf8Locale() {
  // setlocale changes the whole process, so the check runs once, on the first Reader::Open or
  // Writer::Create.
  static std::once_flag once;
  std::call_once(once, [] {
    const char* cs = nl_langinfo(CODESET);
    if (cs != nullptr && std::strcmp(cs, "UTF-8") == 0) return;
    // If neither locale exists, nothing changes and no error is reported.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "en_US.UTF-8");
  });
}

}  // namespace

// ---------------------------------------------------------------- sources

ReadFunc FromFd(int fd) {
  // The descriptor is captured by value and never closed here; EINTR is retried, and 0 is passed
  // on as end of data.
  return [fd](char* buf, size_t cap) -> Result<size_t> {
    while (true) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return errors::New("read: " + strfmt::ErrnoText(errno));
    }
  };
}

ReadFunc FromIstream(std::istream& in) {
  // The stream is captured by reference and must outlive the returned function. A short final read
  // sets eof, but gcount still reports the partial count, and the following call returns 0.
  return [&in](char* buf, size_t cap) -> Result<size_t> {
    if (in.bad()) return errors::New("read: stream error");
    if (in.eof()) return size_t{0};
    in.read(buf, static_cast<std::streamsize>(cap));
    if (in.bad()) return errors::New("read: stream error");
    return static_cast<size_t>(in.gcount());
  };
}

ReadFunc FromMemory(std::string_view data) {
  // The position lives in a shared_ptr so that copies of the function advance one cursor. The
  // viewed bytes must outlive it; once every byte has been handed out, each call returns 0.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, data.size() - *pos);
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// ---------------------------------------------------------------- entries

std::string ModeString(const Entry& e) {
  // Builds a file-mode text: type letters, then special-bit letters, then nine rwx letters. A
  // directory with 0755 gives "drwxr-xr-x", and a char device with 0620 gives "Dcrw--w----".
  std::string out;
  switch (e.type) {
    case EntryType::kDirectory: out += 'd'; break;
    case EntryType::kSymlink: out += 'L'; break;
    case EntryType::kCharDevice: out += "Dc"; break;
    case EntryType::kBlockDevice: out += 'D'; break;
    case EntryType::kFifo: out += 'p'; break;
    case EntryType::kSocket: out += 'S'; break;
    default: break;
  }
  // Go prints the special bits in its own order: setuid, setgid, (char
  // device), sticky; the char device letter was already placed above because
  // it follows the device letter directly.
  if (e.perm & 04000) out += 'u';
  if (e.perm & 02000) out += 'g';
  if (e.perm & 01000) out += 't';
  // The dash appears only when no type or special letter was written, so a regular file with 04755
  // gives "urwxr-xr-x" with no dash.
  if (out.empty()) out += '-';
  static const char rwx[] = "rwxrwxrwx";
  // Position i tests bit 8-i: i=0 tests 0400 (owner read) and i=8 tests 01 (others execute).
  for (int i = 0; i < 9; i++) out += (e.perm & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

// ---------------------------------------------------------------- reader

struct Reader::Impl {
  // Owned libarchive read handle, released in the destructor.
  archive* a = nullptr;
  ReadFunc source;
  std::string prefix;  // bytes read ahead for the gzip check
  // How much of prefix has already been handed to libarchive; once it reaches prefix.size(), reads
  // go to the source.
  size_t prefix_pos = 0;
  // libarchive reads from the block returned by the callback until it asks again, so this buffer
  // must stay allocated and unchanged between callbacks.
  std::vector<char> buf;
  // Kept so archiveError can report the source's own error instead of libarchive's copy of its
  // message.
  errors::Error source_err;
  // archive_read_open is deferred to the first Next, so no bytes are pulled before then.
  bool opened = false;
  // Sticky after end or error; every later Next returns false without touching libarchive.
  bool finished = false;

  ~Impl() {
    if (a != nullptr) archive_read_free(a);
  }

  // Hands out the replayed gzip header first, as one block, and then makes one source call per
  // callback. A return of 0 tells libarchive the data has ended.
  static la_ssize_t readCallback(archive* a, void* self_ptr, const void** out) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (self->prefix_pos < self->prefix.size()) {
      *out = self->prefix.data() + self->prefix_pos;
      size_t n = self->prefix.size() - self->prefix_pos;
      self->prefix_pos = self->prefix.size();
      return static_cast<la_ssize_t>(n);
    }
    auto n = self->source(self->buf.data(), self->buf.size());
    if (!n) {
      self->source_err = n.error();
      // Returning -1 makes libarchive fail the current call, and archiveError then returns the
      // stored source error.
      archive_set_error(a, EIO, "%s", n.error().Message().c_str());
      return -1;
    }
    *out = self->buf.data();
    return static_cast<la_ssize_t>(*n);
  }

  errors::Error archiveError() {
    if (source_err) return source_err;
    const char* msg = archive_error_string(a);
    return errors::New(msg != nullptr ? msg : "unknown archive error");
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// In gzip mode the 10-byte fixed header is read and checked here, so a non-gzip stream fails at
// Open. An empty source gives "EOF", 5 bytes give "unexpected EOF", and a wrong magic number or a
// compression method other than 8 gives "gzip: invalid header".
Result<Reader> Reader::Open(ReadFunc source, Compression compression) {
  ensureUtf8Locale();
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->buf.resize(1 << 20);
  if (compression == Compression::kGzip) {
    // Read the fixed part of the gzip header now, as Go's gzip.NewReader does.
    char head[10];
    size_t got = 0;
    while (got < sizeof head) {
      auto n = impl->source(head + got, sizeof head - got);
      if (!n) return n.error();
      if (*n == 0) break;
      got += *n;
    }
    if (got == 0) return errors::New("EOF");
    if (got < sizeof head) return errors::New("unexpected EOF");
    if (static_cast<unsigned char>(head[0]) != 0x1f || static_cast<unsigned char>(head[1]) != 0x8b ||
        head[2] != 8) {
      return errors::New("gzip: invalid header");
    }
    // The source cannot be rewound, so the consumed header bytes are replayed to libarchive
    // through prefix.
    impl->prefix.assign(head, sizeof head);
  }
  impl->a = archive_read_new();
  if (impl->a == nullptr) return errors::New("archive_read_new: out of memory");
  switch (compression) {
    case Compression::kNone: archive_read_support_filter_none(impl->a); break;
    case Compression::kGzip: archive_read_support_filter_gzip(impl->a); break;
    // kAuto enables every filter libarchive supports, letting it detect the compression itself.
    case Compression::kAuto: archive_read_support_filter_all(impl->a); break;
  }
  archive_read_support_format_tar(impl->a);
  // Lets an empty input read as an archive with no entries instead of an error.
  archive_read_support_format_empty(impl->a);
  return Reader(std::move(impl));
}

// Fills *e and returns true for each entry, and false at the end; any error also sets finished, so
// later calls return false. The Entry is reused, which is why every field is reassigned here.
Result<bool> Reader::Next(Entry* e) {
  Impl& im = *impl_;
  if (im.finished) return false;
  if (!im.opened) {
    im.opened = true;
    // This Impl is the client data, so readCallback pulls the bytes through it.
    if (archive_read_open(im.a, &im, nullptr, &Impl::readCallback, nullptr) != ARCHIVE_OK) {
      im.finished = true;
      return im.archiveError();
    }
  }
  archive_entry* ae = nullptr;
  int r = archive_read_next_header(im.a, &ae);
  if (r == ARCHIVE_EOF) {
    im.finished = true;
    return false;
  }
  // Entries that come with ARCHIVE_WARN are still returned; only worse codes end reading.
  if (r < ARCHIVE_WARN) {
    im.finished = true;
    return im.archiveError();
  }
  const char* name = archive_entry_pathname(ae);
  // Falls back to the UTF-8 name when the locale-converted name is not available.
  if (name == nullptr) name = archive_entry_pathname_utf8(ae);
  e->name = name != nullptr ? name : "";
  // Only the permission and special bits are kept; file-type bits are removed by the 07777 mask.
  e->perm = static_cast<uint32_t>(archive_entry_perm(ae)) & 07777;
  e->size = archive_entry_size_is_set(ae) ? archive_entry_size(ae) : 0;
  e->has_mtime = archive_entry_mtime_is_set(ae) != 0;
  e->mtime_sec = e->has_mtime ? archive_entry_mtime(ae) : 0;
  e->mtime_nsec = e->has_mtime ? archive_entry_mtime_nsec(ae) : 0;
  e->sparse = archive_entry_sparse_count(ae) > 0;
  // Cleared because e is reused and only link entries set it again.
  e->linkname.clear();
  // A hardlink entry returns here as kHardlink whatever its file type, and it keeps the size set
  // above, since the reset below is skipped.
  if (const char* hl = archive_entry_hardlink(ae); hl != nullptr) {
    e->type = EntryType::kHardlink;
    e->linkname = hl;
    return true;
  }
  switch (archive_entry_filetype(ae)) {
    case AE_IFREG: e->type = EntryType::kRegular; break;
    case AE_IFDIR: e->type = EntryType::kDirectory; break;
    case AE_IFLNK:
      e->type = EntryType::kSymlink;
      if (const char* t = archive_entry_symlink(ae); t != nullptr) e->linkname = t;
      break;
    case AE_IFCHR: e->type = EntryType::kCharDevice; break;
    case AE_IFBLK: e->type = EntryType::kBlockDevice; break;
    case AE_IFIFO: e->type = EntryType::kFifo; break;
    case AE_IFSOCK: e->type = EntryType::kSocket; break;
    default: e->type = EntryType::kOther; break;
  }
  // Directories, links and special files report size 0 even if the header carried a size.
  if (e->type != EntryType::kRegular) e->size = 0;
  return true;
}

// Reads the current entry's body; 0 means the entry's data is exhausted.
Result<size_t> Reader::ReadData(char* buf, size_t cap) {
  la_ssize_t n = archive_read_data(impl_->a, buf, cap);
  if (n < 0) return impl_->archiveError();
  return static_cast<size_t>(n);
}

// Writes each data block at its own offset with pwrite, so gaps in sparse entries stay unwritten,
// and returns the logical size. For example, blocks at [0,4096) and [8192,12288) followed by EOF
// at offset 16384 mark a hole, end becomes 16384, and ftruncate extends the file to that length.
Result<int64_t> Reader::CopyData(int fd) {
  Impl& im = *impl_;
  int64_t end = 0;
  bool holes = false;
  while (true) {
    const void* block = nullptr;
    size_t len = 0;
    la_int64_t off = 0;
    int r = archive_read_data_block(im.a, &block, &len, &off);
    if (r == ARCHIVE_EOF) {
      // Sparse entries report the end of a trailing hole as an empty block.
      if (off > end) {
        holes = true;
        end = off;
      }
      break;
    }
    if (r < ARCHIVE_WARN) return im.archiveError();
    // A block that does not start where the previous one ended leaves a gap.
    if (off != end) holes = true;
    const char* p = static_cast<const char*>(block);
    size_t left = len;
    int64_t at = off;
    while (left > 0) {
      // pwrite may write only part of the block, so the loop advances pointer, count and offset by
      // what was written.
      ssize_t w = ::pwrite(fd, p, left, at);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errors::New("write: " + strfmt::ErrnoText(errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
      at += w;
    }
    end = std::max<int64_t>(end, off + static_cast<int64_t>(len));
  }
  // Without holes the written bytes already give the file its size; with holes, trailing unwritten
  // space exists only after the truncate.
  if (holes && ::ftruncate(fd, end) != 0) return errors::New("truncate: " + strfmt::ErrnoText(errno));
  return end;
}

// ---------------------------------------------------------------- names

bool IsSafeName(std::string_view name) {
  // Rejects empty and absolute names, any backslash, and any ".." component: "a/../b" is refused,
  // while "a/..b" passes.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  for (std::string_view part : text::Split(name, '/')) {
    if (part == "..") return false;
  }
  return true;
}

// Drops empty and "." components, so "./a//b/" becomes "a/b", and "." or "./" become "", which
// Extract treats as the root itself.
Result<std::string> CleanName(std::string_view name) {
  if (!IsSafeName(name)) return errors::New("invalid entry name " + text::Quote(name));
  std::string out;
  for (std::string_view part : text::Split(name, '/')) {
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
  }
  return out;
}

// ---------------------------------------------------------------- root

namespace {

// Splits "a/b/c" into "a/b" and "c" ("c" alone gives "" and "c").
void splitParent(std::string_view rel, std::string_view* parent, std::string_view* base) {
  // A trailing slash gives an empty base: "a/" splits into "a" and "".
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    *parent = {};
    *base = rel;
  } else {
    *parent = rel.substr(0, slash);
    *base = rel.substr(slash + 1);
  }
}

// Why opening `name` in `dirfd` as a directory failed, as a readable error.
errors::Error notADirectory(int dirfd, const std::string& name, const std::string& full, int err) {
  struct stat st;
  // ELOOP comes from O_NOFOLLOW meeting a symlink. lstat then tells a link, which gets the refusal
  // text, from another non-directory, which gets ENOTDIR.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return errors::New(strfmt::Sprintf("%s: refusing to follow a symbolic link", full));
    }
    return strfmt::PathError("open", full, ENOTDIR);
  }
  return strfmt::PathError("open", full, err);
}

// Walks `rel` from `root` component by component without following links;
// with `create` missing directories are made with `perm`.
Result<File> walk(int rootfd, const std::string& root_path, std::string_view rel, bool create, uint32_t perm,
                  int* errno_out = nullptr) {
  // Starts from a fresh descriptor of the root, so the caller gets its own File even when rel is
  // empty.
  File cur(::openat(rootfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd() < 0) return strfmt::PathError("open", root_path, errno);
  size_t start = 0;
  std::string sofar = root_path;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string part(rel.substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Skipping empty and "." components while refusing ".." keeps the walk below root_path.
    if (part == "..") return errors::New(strfmt::Sprintf("%s: refusing a \"..\" path component", joinPath(root_path, rel)));
    sofar = joinPath(sofar, part);
    // O_NOFOLLOW makes a symlinked component fail with ELOOP instead of being followed.
    int fd = ::openat(cur.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST is tolerated because the following open decides whether the existing name is a
      // usable directory.
      if (::mkdirat(cur.fd(), part.c_str(), perm) != 0 && errno != EEXIST) return strfmt::PathError("mkdir", sofar, errno);
      fd = ::openat(cur.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      // Lets RemoveAll tell a missing parent (ENOENT) apart from other failures.
      if (errno_out != nullptr) *errno_out = err;
      return notADirectory(cur.fd(), part, sofar, err);
    }
    cur = File(fd);
  }
  return cur;
}

// Removes everything inside the open directory `dirfd`.
errors::Error removeChildren(int dirfd, const std::string& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and dirfd stays open for the caller.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return strfmt::PathError("open", path, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return strfmt::PathError("open", path, errno);
  }
  // All names are collected and the stream is closed before anything is deleted, so removals never
  // run during readdir.
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A name that disappeared in the meantime is skipped.
      if (errno == ENOENT) continue;
      return strfmt::PathError("lstat", joinPath(path, n), errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // Subdirectories are opened with O_NOFOLLOW and emptied depth-first before their own
      // unlinkat with AT_REMOVEDIR.
      File sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd() < 0) return strfmt::PathError("open", joinPath(path, n), errno);
      if (auto err = removeChildren(sub.fd(), joinPath(path, n))) return err;
      if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return strfmt::PathError("unlinkat", joinPath(path, n), errno);
      }
    } else if (::unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return strfmt::PathError("unlinkat", joinPath(path, n), errno);
    }
  }
  return {};
}

// Unlinks `base` in `dirfd` when it exists and is not a directory.
errors::Error unlinkNonDir(int dirfd, const std::string& base, const std::string& full) {
  struct stat st;
  if (::fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return strfmt::PathError("lstat", full, errno);
  }
  // An existing directory is left alone; the caller's following create or link then fails on it.
  if (S_ISDIR(st.st_mode)) return {};
  if (::unlinkat(dirfd, base.c_str(), 0) != 0 && errno != ENOENT) return strfmt::PathError("unlinkat", full, errno);
  return {};
}

}  // namespace

// With create, each prefix of path is made in turn: "/a/b" tries "/a" and then "/a/b". Empty
// prefixes and those ending in '/' are skipped, and existing directories are accepted.
Result<Root> Root::Open(const std::string& path, bool create) {
  if (create) {
    // The root path is the caller's own: make it like mkdir -p.
    std::string sofar;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      sofar = path.substr(0, slash);
      start = slash + 1;
      if (sofar.empty() || sofar.back() == '/') continue;
      if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return strfmt::PathError("mkdir", sofar, errno);
    }
  }
  // An empty path opens the current directory.
  File dir(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return strfmt::PathError("open", path, errno);
  return Root(path, std::move(dir));
}

// Walks only to rel's parent, without creating anything; *base receives the last component, which
// is empty when rel ends in '/'.
Result<File> Root::openParent(std::string_view rel, std::string* base) {
  std::string_view parent, b;
  splitParent(rel, &parent, &b);
  *base = std::string(b);
  return walk(dir_.fd(), path_, parent, false, 0);
}

errors::Error Root::MkdirAll(std::string_view rel, uint32_t perm) {
  auto r = walk(dir_.fd(), path_, rel, true, perm);
  if (!r) return r.error();
  return {};
}

Result<File> Root::OpenDir(std::string_view rel) { return walk(dir_.fd(), path_, rel, false, 0); }

// The parent must already exist. With replace, an existing non-directory such as a symlink is
// unlinked first; O_NOFOLLOW still refuses a symlink left at the last component, and O_TRUNC
// empties an existing regular file. A directory at rel makes the open fail.
Result<File> Root::CreateFile(std::string_view rel, uint32_t perm, bool replace) {
  std::string base;
  auto parent = openParent(rel, &base);
  if (!parent) return parent.error();
  std::string full = joinPath(path_, rel);
  if (base.empty() || base == ".") return strfmt::PathError("open", full, EISDIR);
  if (replace) {
    if (auto err = unlinkNonDir(parent->fd(), base, full)) return err;
  }
  int fd = ::openat(parent->fd(), base.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) {
    if (errno == ELOOP) return errors::New(strfmt::Sprintf("%s: refusing to follow a symbolic link", full));
    return strfmt::PathError("open", full, errno);
  }
  return File(fd);
}

errors::Error Root::SetTimes(std::string_view rel, int64_t sec, int64_t nsec) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = static_cast<long>(nsec);
  // Access and modification times get the same value.
  ts[1] = ts[0];
  std::string full = joinPath(path_, rel);
  if (rel.empty()) {
    if (::futimens(dir_.fd(), ts) != 0) return strfmt::PathError("chtimes", full, errno);
    return {};
  }
  std::string base;
  auto parent = openParent(rel, &base);
  if (!parent) return parent.error();
  // AT_SYMLINK_NOFOLLOW sets the times of a symlink itself rather than of its target.
  if (::utimensat(parent->fd(), base.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return strfmt::PathError("chtimes", full, errno);
  return {};
}

// The target text is stored as given and not checked; an existing directory at rel is kept, so
// symlinkat then fails.
errors::Error Root::Symlink(std::string_view rel, const std::string& target) {
  std::string base;
  auto parent = openParent(rel, &base);
  if (!parent) return parent.error();
  std::string full = joinPath(path_, rel);
  if (auto err = unlinkNonDir(parent->fd(), base, full)) return err;
  if (::symlinkat(target.c_str(), parent->fd(), base.c_str()) != 0) return strfmt::PathError("symlink", full, errno);
  return {};
}

// Both names are resolved through the root. A directory source is refused with EISDIR, and a
// non-directory already at rel is unlinked before linking.
errors::Error Root::Link(std::string_view rel, std::string_view existing) {
  std::string old_base;
  auto old_parent = openParent(existing, &old_base);
  if (!old_parent) return old_parent.error();
  std::string base;
  auto parent = openParent(rel, &base);
  if (!parent) return parent.error();
  std::string full = joinPath(path_, rel);
  struct stat st;
  if (::fstatat(old_parent->fd(), old_base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return strfmt::PathError("link", joinPath(path_, existing), errno);
  }
  if (S_ISDIR(st.st_mode)) return strfmt::PathError("link", joinPath(path_, existing), EISDIR);
  if (auto err = unlinkNonDir(parent->fd(), base, full)) return err;
  if (::linkat(old_parent->fd(), old_base.c_str(), parent->fd(), base.c_str(), 0) != 0) {
    return strfmt::PathError("link", full, errno);
  }
  return {};
}

// Succeeds when the target or any of its parents is missing. An empty rel empties the root but
// keeps the root directory itself.
errors::Error Root::RemoveAll(std::string_view rel) {
  std::string full = joinPath(path_, rel);
  if (rel.empty()) return removeChildren(dir_.fd(), path_);
  std::string_view parent_rel, base_rel;
  splitParent(rel, &parent_rel, &base_rel);
  std::string base(base_rel);
  int walk_errno = 0;
  auto parent = walk(dir_.fd(), path_, parent_rel, false, 0, &walk_errno);
  if (!parent) {
    if (walk_errno == ENOENT) return {};  // nothing there to remove
    return parent.error();
  }
  struct stat st;
  if (::fstatat(parent->fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return strfmt::PathError("lstat", full, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    File sub(::openat(parent->fd(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd() < 0) return strfmt::PathError("open", full, errno);
    if (auto err = removeChildren(sub.fd(), full)) return err;
    if (::unlinkat(parent->fd(), base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return strfmt::PathError("unlinkat", full, errno);
    }
    return {};
  }
  if (::unlinkat(parent->fd(), base.c_str(), 0) != 0 && errno != ENOENT) return strfmt::PathError("unlinkat", full, errno);
  return {};
}

// Returns the entry names sorted byte-wise, without "." and "..".
Result<std::vector<std::string>> Root::List(std::string_view rel) {
  auto dir = walk(dir_.fd(), path_, rel, false, 0);
  if (!dir) return dir.error();
  int dup = ::openat(dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return strfmt::PathError("open", joinPath(path_, rel), errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return strfmt::PathError("open", joinPath(path_, rel), errno);
  }
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- extract

namespace {

// An entry named ".wh.<name>" deletes <name> in the same directory.
constexpr std::string_view kWhiteoutPrefix = ".wh.";
// This marker empties its directory of everything that this archive has not written.
constexpr std::string_view kOpaqueWhiteout = ".wh..wh..opq";

std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// Ensures that `rel` can become a directory: a non-directory there (from a
// lower layer) is removed first.
errors::Error makeDirReplacing(Root& root, const std::string& rel, uint32_t perm) {
  // First tries plainly; on failure it makes the parent, removes whatever occupies rel, and tries
  // again. For example, a file "etc" from a lower layer makes the first MkdirAll fail with
  // ENOTDIR; RemoveAll then deletes that file and the directory is created.
  auto err = root.MkdirAll(rel, perm);
  if (!err) return {};
  std::string_view parent, base;
  splitParent(rel, &parent, &base);
  if (auto p = root.MkdirAll(parent, 0755)) return p;
  if (auto rm = root.RemoveAll(rel)) return rm;
  return root.MkdirAll(rel, perm);
}

}  // namespace

// Handles one entry per loop pass: clean the name, consult on_entry, apply whiteouts, then create
// by type. In OCI mode this_layer records every name written from this archive, so an opaque
// marker removes only older content. The first error ends extraction; entries already written stay
// in place.
Result<ExtractStats> Extract(Reader& reader, Root& root, const ExtractOptions& opt) {
  ExtractStats stats;
  std::unordered_set<std::string> this_layer;
  Entry e;
  while (true) {
    auto more = reader.Next(&e);
    if (!more) return more.error();
    if (!*more) return stats;
    // The name is checked before on_entry runs, so an unsafe name aborts even if the callback
    // would have skipped it.
    auto clean = CleanName(e.name);
    if (!clean) return clean.error();
    const std::string& rel = *clean;
    if (opt.on_entry) {
      auto act = opt.on_entry(e);
      if (!act) return act.error();
      if (*act == Action::kSkip) continue;
      if (*act == Action::kStop) return stats;
    }
    std::string_view parent, base;
    splitParent(rel, &parent, &base);
    if (opt.whiteouts == Whiteouts::kOCI && base.substr(0, kWhiteoutPrefix.size()) == kWhiteoutPrefix) {
      if (base == kOpaqueWhiteout) {
        // A missing parent leaves nothing to clear, so it is only created.
        auto names = root.List(parent);
        if (!names) {
          if (auto mk = root.MkdirAll(parent, 0755)) return mk;
          continue;
        }
        for (const auto& n : *names) {
          std::string child = joinRel(parent, n);
          if (this_layer.count(child) != 0) continue;
          if (auto err = root.RemoveAll(child)) return err;
        }
      } else {
        std::string victim = joinRel(parent, base.substr(kWhiteoutPrefix.size()));
        if (auto err = root.RemoveAll(victim)) return err;
      }
      continue;
    }
    // A directory entry for the root is ignored; any other type with this name is refused.
    if (rel.empty()) {
      // "." or "./": the root itself.
      if (e.type == EntryType::kDirectory) continue;
      return errors::New("invalid entry name " + text::Quote(e.name));
    }
    switch (e.type) {
      case EntryType::kDirectory: {
        // An entry with no permission bits gets 0755; otherwise its mode is masked, so 0775 with a
        // mask of 0755 gives 0755.
        uint32_t perm = (e.perm & 0777) != 0 ? (e.perm & opt.file_perm_mask) : 0755;
        if (auto err = makeDirReplacing(root, rel, perm)) return err;
        stats.dirs++;
        break;
      }
      case EntryType::kRegular: {
        if (auto err = root.MkdirAll(parent, 0755)) return err;
        auto f = root.CreateFile(rel, e.perm & opt.file_perm_mask, /*replace=*/true);
        // CreateFile fails on an existing directory; in OCI mode that tree is removed and the
        // create is tried again.
        if (!f && opt.whiteouts == Whiteouts::kOCI) {
          // A directory of a lower layer replaced by a file.
          if (auto rm = root.RemoveAll(rel)) return rm;
          f = root.CreateFile(rel, e.perm & opt.file_perm_mask, true);
        }
        if (!f) return f.error();
        auto n = reader.CopyData(f->fd());
        // %w keeps the copy error reachable as a cause of the returned error.
        if (!n) return strfmt::Errorf("error writing to %s: %w", joinPath(root.path(), rel), n.error());
        if (auto err = f->Close()) return strfmt::Errorf("error writing to %s: %w", joinPath(root.path(), rel), err);
        // Times are set after Close, so the written data does not leave a newer mtime behind.
        if (opt.set_mtime && e.has_mtime) {
          if (auto err = root.SetTimes(rel, e.mtime_sec, e.mtime_nsec)) return err;
        }
        stats.files++;
        stats.bytes += *n;
        break;
      }
      case EntryType::kSymlink:
        if (!opt.allow_symlinks) {
          return errors::New(strfmt::Sprintf("tar entry %s has unsupported type %s", e.name, ModeString(e)));
        }
        if (auto err = root.MkdirAll(parent, 0755)) return err;
        // In OCI mode even a directory at rel is removed; otherwise Symlink removes only
        // non-directories.
        if (opt.whiteouts == Whiteouts::kOCI) {
          if (auto err = root.RemoveAll(rel)) return err;
        }
        if (auto err = root.Symlink(rel, e.linkname)) return err;
        stats.links++;
        break;
      case EntryType::kHardlink: {
        if (!opt.allow_hardlinks) {
          return errors::New(strfmt::Sprintf("tar entry %s has unsupported type %s", e.name, ModeString(e)));
        }
        // The link source passes the same name checks as entry names and is resolved inside the
        // root.
        auto src = CleanName(e.linkname);
        if (!src) return src.error();
        if (auto err = root.MkdirAll(parent, 0755)) return err;
        if (auto err = root.Link(rel, *src)) return err;
        stats.links++;
        break;
      }
      default:
        // continue skips the this_layer insert, so a skipped special entry leaves no record.
        if (opt.skip_special) continue;
        return errors::New(strfmt::Sprintf("tar entry %s has unsupported type %s", e.name, ModeString(e)));
    }
    if (opt.whiteouts == Whiteouts::kOCI) this_layer.insert(rel);
  }
}

// ---------------------------------------------------------------- writer

struct Writer::Impl {
  // Owned libarchive write handle, released in the destructor.
  archive* a = nullptr;
  bool closed = false;
  // Empty for writers created on a file path; writeToSink calls it for sink writers.
  WriteFunc sink;
  errors::Error sinkErr;  // the sink's own error, reported instead of libarchive's
  // Set when a sink writer is dropped unclosed: libarchive would otherwise pad
  // the unfinished entry to its full size on the way out.
  bool abandoned = false;
  // A file writer that was never closed is finished here, and any error is lost. For a sink
  // writer, abandoned is set first so writeToSink refuses the bytes libarchive would emit while
  // being freed.
  ~Impl() {
    if (a != nullptr) {
      if (sink) abandoned = true;
      if (!closed && !sink) archive_write_close(a);
      archive_write_free(a);
    }
  }
  // The sink's stored error wins over libarchive's message; otherwise the text reads "<what>:
  // <libarchive message>".
  errors::Error err(const std::string& what) {
    if (sinkErr) return sinkErr;
    const char* msg = archive_error_string(a);
    return errors::New(what + ": " + (msg != nullptr ? msg : "archive error"));
  }
  // Writes one header with uid and gid 0 and a whole-second mtime. The entry object is freed right
  // after the header is written.
  errors::Error header(const std::string& name, unsigned type, uint32_t perm, int64_t size, int64_t mtime) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, size);
    archive_entry_set_mtime(e, mtime, 0);
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    int r = archive_write_header(a, e);
    archive_entry_free(e);
    if (r < ARCHIVE_WARN) return err("writing header of " + name);
    return {};
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::Create(const std::string& path) {
  ensureUtf8Locale();
  auto impl = std::make_unique<Impl>();
  impl->a = archive_write_new();
  archive_write_set_format_pax_restricted(impl->a);
  // Setting this to 1 keeps libarchive from padding the last block out to a full block.
  archive_write_set_bytes_in_last_block(impl->a, 1);
  if (archive_write_open_filename(impl->a, path.c_str()) != ARCHIVE_OK) return impl->err("creating " + path);
  return Writer(std::move(impl));
}

namespace {

la_ssize_t writeToSink(archive* a, void* client, const void* buf, size_t n) {
  auto* impl = static_cast<Writer::Impl*>(client);
  // After the writer has been dropped, no more bytes reach the sink.
  if (impl->abandoned) return -1;
  if (auto err = impl->sink(static_cast<const char*>(buf), n)) {
    // Stored so err() can report the sink's own error instead of libarchive's copy of it.
    impl->sinkErr = err;
    archive_set_error(a, EIO, "%s", err.Message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

}  // namespace

Result<Writer> Writer::Create(WriteFunc sink) {
  ensureUtf8Locale();
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->a = archive_write_new();
  archive_write_set_format_pax_restricted(impl->a);
  // No blocking: every write goes straight to the sink, without a copy.
  archive_write_set_bytes_per_block(impl->a, 0);
  if (archive_write_open(impl->a, impl.get(), nullptr, writeToSink, nullptr) != ARCHIVE_OK) {
    return impl->err("opening archive");
  }
  return Writer(std::move(impl));
}

// Only the header is written here; the declared size bytes of body follow through WriteData.
errors::Error Writer::BeginFile(const std::string& name, uint32_t perm, int64_t size, int64_t mtime_sec) {
  return impl_->header(name, AE_IFREG, perm, size, mtime_sec);
}

errors::Error Writer::WriteData(const char* data, size_t n) {
  while (n > 0) {
    la_ssize_t w = archive_write_data(impl_->a, data, n);
    // A zero or negative count is treated as an error, which also stops the loop from spinning.
    if (w <= 0) return impl_->err("writing data");
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Size, mtime and the 0777 permission bits come from fstat of the opened file, and the body is
// copied in 1 MiB chunks.
errors::Error Writer::AddFile(const std::string& name, const std::string& source_path) {
  File src(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd() < 0) return strfmt::PathError("open", source_path, errno);
  struct stat st;
  if (::fstat(src.fd(), &st) != 0) return strfmt::PathError("stat", source_path, errno);
  if (auto err = impl_->header(name, AE_IFREG, st.st_mode & 0777, st.st_size, st.st_mtime)) return err;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(src.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return strfmt::PathError("read", source_path, errno);
    }
    if (n == 0) break;
    if (archive_write_data(impl_->a, buf.data(), static_cast<size_t>(n)) < 0) return impl_->err("writing " + name);
  }
  return {};
}

errors::Error Writer::AddBytes(const std::string& name, std::string_view data, uint32_t perm, int64_t mtime_sec) {
  if (auto err = impl_->header(name, AE_IFREG, perm, static_cast<int64_t>(data.size()), mtime_sec)) return err;
  // An empty body skips the data call, so only the header is written.
  if (!data.empty() && archive_write_data(impl_->a, data.data(), data.size()) < 0) return impl_->err("writing " + name);
  return {};
}

errors::Error Writer::AddDirectory(const std::string& name, uint32_t perm, int64_t mtime_sec) {
  return impl_->header(name, AE_IFDIR, perm, 0, mtime_sec);
}

errors::Error Writer::Close() {
  if (impl_->closed) return {};
  // closed is set before closing, so a failed close is not retried here or by the destructor.
  impl_->closed = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return impl_->err("closing archive");
  return {};
}

}  // namespace tar
