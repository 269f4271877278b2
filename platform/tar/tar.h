// Tar archives over libarchive: a streaming reader, a directory handle that
// refuses to leave itself, and a generic extraction loop with a hook for
// image-layer whiteouts.
//
// Three pieces, usable separately:
//
//   1. Reader: pulls entries out of a (possibly gzip-compressed) tar stream that
//      comes from any byte source (a ReadFunc callback; helpers wrap a file
//      descriptor, an std::istream or a memory buffer).
//
//        auto r = tar::Reader::Open(tar::FromIstream(in), tar::Compression::kGzip);
//        if (!r) return r.error();            // bad gzip header etc.
//        tar::Entry e;
//        while (true) {
//          auto more = r->Next(&e);           // false at the end of the archive
//          if (!more) return more.error();
//          if (!*more) break;
//          ... r->ReadData(buf, n) / r->CopyData(fd) for regular files ...
//        }
//
//   2. Root: an open directory under which every path operation stays. Paths
//      are relative ("a/b/c"); each component is opened with O_NOFOLLOW, so a
//      symbolic link anywhere on the way (made by an earlier entry, an earlier
//      archive or anybody else) is refused rather than followed, and files are
//      created with O_NOFOLLOW too. Names with "..", absolute names,
//      empty names and names with a backslash are refused by CleanName first.
//
//        auto root = tar::Root::Open("/some/dir", /*create=*/true);
//        root->MkdirAll("a/b", 0755);
//        auto fd = root->CreateFile("a/b/f", 0644);   // tar::File, closes itself
//        root->RemoveAll("a/b");                      // never follows links
//
//   3. Extract: the loop "for each entry: check the name, apply it under the
//      root", with options for which entry types are allowed and a per-entry
//      hook. The OCI layer applier uses it like this:
//
//        tar::ExtractOptions opt;
//        opt.allow_symlinks = true;               // symlink targets are stored as-is;
//        opt.allow_hardlinks = true;              // link sources must resolve under root
//        opt.whiteouts = tar::Whiteouts::kOCI;    // "d/.wh.x" removes d/x; "d/.wh..wh..opq"
//                                                 // removes what lower layers put in d
//                                                 // (entries of this layer stay); the
//                                                 // whiteout files are not written
//        opt.on_entry = [](const tar::Entry& e) -> Result<tar::Action> {...};
//        auto stats = tar::Extract(*reader, *root, opt);
//
//      Applying layers one after another over the same Root gives the image
//      file system: a later layer's file replaces an earlier one (the old
//      entry, whatever its type, is unlinked first, never written through).
//
// Nothing here logs. Errors carry the path concerned and the system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fs/fs.h"
#include "platform/errors/result.h"

namespace tar {

// ---------------------------------------------------------------- sources

// Fills `buf` with up to `cap` bytes of the archive; returns how many, 0 at the
// end of the stream, or an error (which the reader reports as is).
using ReadFunc = std::function<Result<size_t>(char* buf, size_t cap)>;

ReadFunc FromFd(int fd);                 // the caller keeps fd open
ReadFunc FromIstream(std::istream& in);  // the caller keeps `in` alive
ReadFunc FromMemory(std::string_view data);  // the caller keeps the bytes alive

// ---------------------------------------------------------------- entries

enum class EntryType { kRegular, kDirectory, kSymlink, kHardlink, kCharDevice, kBlockDevice, kFifo, kSocket, kOther };

struct Entry {
  std::string name;       // the path as stored (not cleaned)
  EntryType type = EntryType::kRegular;
  uint32_t perm = 0;      // permission, setuid, setgid and sticky bits (07777)
  int64_t size = 0;       // bytes of data (0 for everything but regular files)
  bool has_mtime = false;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  std::string linkname;   // symlink target or hardlink source, as stored
  bool sparse = false;
};

// The entry's mode printed like Go's fs.FileMode.String(): "-rw-r--r--",
// "drwxr-xr-x", "Lrwxrwxrwx", "Dcrw-rw-rw-", "prw-r--r--".
std::string ModeString(const Entry& e);

// ---------------------------------------------------------------- reader

enum class Compression {
  kNone,  // a plain tar stream
  kGzip,  // must be gzip (header checked at Open, like Go's gzip.NewReader)
  kAuto,  // gzip, bzip2, xz, zstd or none, by the first bytes
};

class Reader {
 public:
  // With kGzip the first bytes are read and checked at once; a stream that is
  // not gzip fails here with Go's texts ("gzip: invalid header", "EOF",
  // "unexpected EOF") so that callers can say "requires gzip-compressed body".
  // Everything else (the tar format itself) is checked lazily by Next.
  static Result<Reader> Open(ReadFunc source, Compression compression);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Advances to the next entry: true and *e filled, false at the end of the
  // archive, or an error (bad header, truncated stream, source error). Data
  // of the previous entry that was not read is skipped.
  Result<bool> Next(Entry* e);

  // Reads up to `cap` bytes of the current entry's data; 0 at its end.
  Result<size_t> ReadData(char* buf, size_t cap);

  // Writes the rest of the current entry's data to `fd` (holes of sparse
  // entries are left as holes, the file is extended to the full size) and
  // returns the number of bytes the entry holds (its logical size).
  Result<int64_t> CopyData(int fd);

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- names

// Checks an archive name and returns it cleaned ("./a//b/" -> "a/b"; "." or
// "./" -> ""). Refused: the empty name, a backslash, a leading "/", and any
// ".." component. The error text is `invalid entry name %q`; callers with
// their own wording check IsSafeName first.
Result<std::string> CleanName(std::string_view name);
bool IsSafeName(std::string_view name);

// ---------------------------------------------------------------- root

// An open file descriptor that closes itself.
using File = fs::File;

class Root {
 public:
  // Opens the directory `path` (followed normally: the caller names it). With
  // `create` missing directories are made with 0755 first.
  static Result<Root> Open(const std::string& path, bool create);

  const std::string& path() const { return path_; }
  int fd() const { return dir_.fd(); }

  // All `rel` arguments must be clean relative names (see CleanName); "" is
  // the root itself. Errors mention path()/rel.

  // Creates `rel` and its missing parents with `perm` (0755 style); an
  // existing directory is fine; a symbolic link or non-directory on the way
  // is an error.
  errors::Error MkdirAll(std::string_view rel, uint32_t perm);

  // Opens the directory `rel` (no link followed) for *at() calls.
  Result<File> OpenDir(std::string_view rel);

  // Opens or creates the regular file `rel` read-write, truncated, with
  // `perm` for a new file. The parent must exist. If `rel` is a symbolic link
  // the call fails (O_NOFOLLOW); with `replace` any existing non-directory
  // is unlinked first so the new file is a fresh inode.
  Result<File> CreateFile(std::string_view rel, uint32_t perm, bool replace = false);

  // Sets access and modification time of `rel` without following a link.
  errors::Error SetTimes(std::string_view rel, int64_t sec, int64_t nsec);

  // Creates a symbolic link `rel` -> target (the target text is not checked:
  // nothing here ever follows links). Replaces an existing non-directory.
  errors::Error Symlink(std::string_view rel, const std::string& target);

  // Creates a hard link `rel` to the existing non-directory `existing`
  // (both under the root). Replaces an existing non-directory at `rel`.
  errors::Error Link(std::string_view rel, std::string_view existing);

  // Removes `rel` and everything below it; a missing `rel` is not an error.
  errors::Error RemoveAll(std::string_view rel);

  // Lists the names in the directory `rel` (no "." and "..").
  Result<std::vector<std::string>> List(std::string_view rel);

 private:
  Root(std::string path, File dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  // Opens the parent directory of `rel` and returns its fd and the base name.
  Result<File> openParent(std::string_view rel, std::string* base);
  std::string path_;
  File dir_;
};

// ---------------------------------------------------------------- extract

enum class Whiteouts {
  kNone,  // ".wh." names are ordinary files
  kOCI,   // OCI image-layer rules (see the top of this file)
};

enum class Action { kApply, kSkip, kStop };

struct ExtractOptions {
  bool allow_symlinks = false;   // otherwise a symlink entry is an error
  bool allow_hardlinks = false;  // otherwise a hardlink entry is an error
  // Devices, FIFOs and sockets are never created; with skip_special they are
  // skipped silently, otherwise they are an error.
  bool skip_special = false;
  Whiteouts whiteouts = Whiteouts::kNone;
  // Permission bits applied to regular files are perm & file_perm_mask
  // (setuid/setgid/sticky are dropped by default).
  uint32_t file_perm_mask = 0777;
  // Set the entries' modification times on regular files.
  bool set_mtime = true;
  // Called for every entry after its name was checked, before anything is
  // written; kSkip ignores the entry, kStop ends the extraction successfully.
  std::function<Result<Action>(const Entry&)> on_entry;
};

struct ExtractStats {
  int64_t files = 0;
  int64_t dirs = 0;
  int64_t links = 0;
  int64_t bytes = 0;
};

// Extracts every entry of `reader` under `root`. The first error ends the
// extraction; what was extracted before stays.
Result<ExtractStats> Extract(Reader& reader, Root& root, const ExtractOptions& options);

// ---------------------------------------------------------------- writer

// Writes a pax tar (ustar headers, pax records only where needed) to a file.
//   auto w = tar::Writer::Create("out.ova");
//   w->AddFile("disk.vmdk", "/path/to/disk.vmdk");      // name in archive, source
//   w->AddBytes("x.mf", text, 0644);
//   w->Close();
class Writer {
 public:
  static Result<Writer> Create(const std::string& path);
  // Writes the archive through `sink` instead of a file, unbuffered: headers,
  // data and padding reach the sink in archive order as they are produced, and
  // large data writes arrive as the caller's own buffer (no copy). A sink
  // error ends the archive and is returned by the call that triggered it.
  using WriteFunc = std::function<errors::Error(const char* data, size_t n)>;
  static Result<Writer> Create(WriteFunc sink);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();
  // A regular file with the source file's size, permission and mtime.
  errors::Error AddFile(const std::string& name, const std::string& source_path);
  errors::Error AddBytes(const std::string& name, std::string_view data, uint32_t perm, int64_t mtime_sec = 0);
  errors::Error AddDirectory(const std::string& name, uint32_t perm, int64_t mtime_sec = 0);
  // A regular file whose `size` bytes of data the caller streams with
  // WriteData (owner and group 0, no owner or group names).
  errors::Error BeginFile(const std::string& name, uint32_t perm, int64_t size, int64_t mtime_sec = 0);
  errors::Error WriteData(const char* data, size_t n);
  errors::Error Close();

  struct Impl;  // defined in tar.cc

 private:
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tar
