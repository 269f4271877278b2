// A mounted NTFS volume's files, read and written inside its image with
// libntfs-3g: no kernel driver, no mount, no privileges.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/text/text.h"
#include "platform/winhost/host.h"
#include "platform/winhost/linux/emulation.h"
#include "platform/dynlib/ntfs/ntfs.h"

namespace winhost::linuxhost {

namespace {

// "\a\b" (VolumePath) as libntfs-3g's "/a/b".
std::string ntfsPath(const std::string& hostPath) {
  std::string p = VolumePath(hostPath);
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

std::pair<std::string, std::string> splitParent(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == 0) return {"/", p.substr(1)};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

bool isDirInode(ntfs_inode* ni) { return (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

class NtfsVolume : public Volume, public std::enable_shared_from_this<NtfsVolume> {
 public:
  explicit NtfsVolume(std::string piece) : piece_(std::move(piece)) {}
  ~NtfsVolume() override { (void)Release(); }

  errors::Error Release() override {
    std::lock_guard<std::mutex> l(mu_);
    if (open_ > 0) return FileError("close", piece_, EBUSY);
    return unmountLocked();
  }

  std::optional<uint64_t> FreeBytes() override {
    std::lock_guard<std::mutex> l(mu_);
    ntfs_volume* v = mountLocked();
    if (v == nullptr || ntfs_volume_get_free_space(v) != 0) return std::nullopt;
    return static_cast<uint64_t>(v->free_clusters) * v->cluster_size;
  }

  Result<FileInfo> Stat(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    ntfs_volume* v = mountLocked();
    if (v == nullptr) return FileError("stat", path, errno);
    ntfs_inode* ni = ntfs_pathname_to_inode(v, nullptr, realPathLocked(ntfsPath(path)).c_str());
    if (ni == nullptr) return FileError("stat", path, errno == 0 ? ENOENT : errno);
    FileInfo info{isDirInode(ni), 0};
    if (!info.isDir) {
      if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, dynlib::ntfs::Unnamed(), 0)) {
        info.size = static_cast<uint64_t>(na->data_size);
        ntfs_attr_close(na);
      }
    }
    ntfs_inode_close(ni);
    return info;
  }

  Result<std::unique_ptr<FileReader>> Open(const std::string& path) override;
  Result<std::unique_ptr<FileWriter>> Create(const std::string& path, uint32_t mode) override;

  errors::Error MakeDir(const std::string& path, uint32_t /*mode*/) override {
    std::lock_guard<std::mutex> l(mu_);
    return makeDirLocked(path, realPathLocked(ntfsPath(path)));
  }

  errors::Error MakeDirAll(const std::string& path, uint32_t /*mode*/) override {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& cur : LeadingPaths(realPathLocked(ntfsPath(path)), '/')) {
      ntfs_volume* v = mountLocked();
      if (v == nullptr) return FileError("mkdir", path, errno);
      ntfs_inode* ni = ntfs_pathname_to_inode(v, nullptr, cur.c_str());
      if (ni != nullptr) {
        bool dir = isDirInode(ni);
        ntfs_inode_close(ni);
        if (!dir) return FileError("mkdir", path, ENOTDIR);
      } else if (auto err = makeDirLocked(path, cur)) {
        return err;
      }
    }
    return {};
  }

  errors::Error Rename(const std::string& from, const std::string& /*to*/) override {
    return FileError("rename", from, ENOTSUP);
  }

  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    ntfs_volume* v = mountLocked();
    if (v == nullptr) return FileError("open", path, errno);
    ntfs_inode* ni = ntfs_pathname_to_inode(v, nullptr, realPathLocked(ntfsPath(path)).c_str());
    if (ni == nullptr) return FileError("open", path, errno == 0 ? ENOENT : errno);
    if (!isDirInode(ni)) {
      ntfs_inode_close(ni);
      return FileError("readdirent", path, ENOTDIR);
    }
    std::vector<std::string> names;
    s64 pos = 0;
    int rc = ntfs_readdir(ni, &pos, &names, &fill);
    ntfs_inode_close(ni);
    if (rc != 0) return FileError("readdirent", path, errno);
    std::sort(names.begin(), names.end());
    return names;
  }

  // `full` ("/a/b") with each existing component spelled as on the volume:
  // Windows finds names without regard to case. (libntfs-3g's ignore-case
  // mode would also lower-case every name it lists, so it is not used.)
  std::string realPathLocked(const std::string& full) {
    ntfs_volume* v = mountLocked();
    if (v == nullptr) return full;
    std::string cur;
    for (std::string_view part : text::Split(full, '/')) {
      if (part.empty()) continue;
      const std::string comp(part);
      std::string candidate = cur + "/" + comp;
      if (ntfs_inode* ni = ntfs_pathname_to_inode(v, nullptr, candidate.c_str())) {
        ntfs_inode_close(ni);
        cur = candidate;
        continue;
      }
      std::string match = comp;
      if (ntfs_inode* dir = ntfs_pathname_to_inode(v, nullptr, cur.empty() ? "/" : cur.c_str())) {
        std::vector<std::string> names;
        s64 pos = 0;
        if (isDirInode(dir)) ntfs_readdir(dir, &pos, &names, &fill);
        ntfs_inode_close(dir);
        for (const auto& n : names) {
          if (text::EqualFoldASCII(n, comp)) {
            match = n;
            break;
          }
        }
      }
      cur += "/" + match;
    }
    return cur.empty() ? "/" : cur;
  }

  // Used by the reader and writer below.
  std::mutex mu_;
  int open_ = 0;
  std::string piece_;

  ntfs_volume* mountLocked() {
    if (vol_ != nullptr) return vol_;
    vol_ = ntfs_mount(piece_.c_str(), NTFS_MNT_NONE);
    if (vol_ == nullptr) return nullptr;
    secureOpen_ = ntfs_open_secure(vol_) == 0;
    std::memset(&scx_, 0, sizeof scx_);
    scx_.vol = vol_;
    scx_.pseccache = &seccache_;
    return vol_;
  }

  errors::Error unmountLocked() {
    if (vol_ == nullptr) return {};
    ntfs_destroy_security_context(&scx_);
    seccache_ = nullptr;
    if (secureOpen_) ntfs_close_secure(vol_);
    int rc = ntfs_umount(vol_, FALSE);
    vol_ = nullptr;
    if (rc != 0) return FileError("close", piece_, errno);
    return {};
  }

  // A new file or folder named by `full` ("/a/b"); its parent must exist.
  Result<ntfs_inode*> createLocked(const std::string& path, const std::string& full, bool dir) {
    ntfs_volume* v = mountLocked();
    if (v == nullptr) return FileError(dir ? "mkdir" : "open", path, errno);
    auto [parent, name] = splitParent(full);
    if (name.empty()) return FileError(dir ? "mkdir" : "open", path, EEXIST);
    ntfs_inode* dirNi = ntfs_pathname_to_inode(v, nullptr, parent.c_str());
    if (dirNi == nullptr) return FileError(dir ? "mkdir" : "open", path, ENOENT);
    if (!isDirInode(dirNi)) {
      ntfs_inode_close(dirNi);
      return FileError(dir ? "mkdir" : "open", path, ENOTDIR);
    }
    ntfschar* uname = nullptr;
    int len = ntfs_mbstoucs(name.c_str(), &uname);
    if (len <= 0 || len > 255) {
      std::free(uname);
      ntfs_inode_close(dirNi);
      return FileError(dir ? "mkdir" : "open", path, len <= 0 ? EINVAL : ENAMETOOLONG);
    }
    // New entries inherit the folder's security descriptor, as on Windows.
    le32 securid = ntfs_inherited_id(&scx_, dirNi, dir ? TRUE : FALSE);
    ntfs_inode* ni = ntfs_create(dirNi, securid, uname, static_cast<u8>(len), dir ? S_IFDIR : S_IFREG);
    int e = errno;
    std::free(uname);
    ntfs_inode_close(dirNi);
    if (ni == nullptr) return FileError(dir ? "mkdir" : "open", path, e == 0 ? EIO : e);
    return ni;
  }

  errors::Error makeDirLocked(const std::string& path, const std::string& full) {
    ntfs_volume* v = mountLocked();
    if (v == nullptr) return FileError("mkdir", path, errno);
    if (ntfs_inode* ni = ntfs_pathname_to_inode(v, nullptr, full.c_str())) {
      ntfs_inode_close(ni);
      return FileError("mkdir", path, EEXIST);
    }
    auto ni = createLocked(path, full, true);
    if (!ni) return ni.error();
    Trace({{"op", "volume.mkdir"}, {"path", path}});
    if (ntfs_inode_close(*ni) != 0) return FileError("mkdir", path, errno);
    return {};
  }

 private:
  static int fill(void* dirent, const ntfschar* name, const int nameLen, const int nameType, const s64 /*pos*/,
                  const MFT_REF mref, const unsigned /*dtType*/) {
    if (nameType == FILE_NAME_DOS) return 0;  // the 8.3 alias of a long name
    if (MREF(mref) < FILE_first_user && MREF(mref) != FILE_root) return 0;  // metadata files
    char* mb = nullptr;
    if (ntfs_ucstombs(name, nameLen, &mb, 0) < 0) return 0;
    std::string n = mb;
    std::free(mb);
    if (n != "." && n != "..") static_cast<std::vector<std::string>*>(dirent)->push_back(n);
    return 0;
  }

  ntfs_volume* vol_ = nullptr;
  bool secureOpen_ = false;
  struct SECURITY_CONTEXT scx_ {};
  struct PERMISSIONS_CACHE* seccache_ = nullptr;
};

// An open file of the volume: its inode and data attribute, the caller's name
// for it (in errors) and the place the next read or write starts at.
struct NtfsOpenFile {
  NtfsOpenFile(std::shared_ptr<NtfsVolume> v, ntfs_inode* ni, ntfs_attr* na, std::string path)
      : v_(std::move(v)), ni_(ni), na_(na), path_(std::move(path)) {}

  std::shared_ptr<NtfsVolume> v_;
  ntfs_inode* ni_;
  ntfs_attr* na_;
  std::string path_;
  s64 pos_ = 0;
};

class NtfsReader : public FileReader, private NtfsOpenFile {
 public:
  using NtfsOpenFile::NtfsOpenFile;
  ~NtfsReader() override {
    std::lock_guard<std::mutex> l(v_->mu_);
    if (na_ != nullptr) ntfs_attr_close(na_);
    ntfs_inode_close(ni_);
    --v_->open_;
  }
  Result<size_t> Read(char* buf, size_t n) override {
    std::lock_guard<std::mutex> l(v_->mu_);
    if (na_ == nullptr) return size_t{0};
    s64 r = ntfs_attr_pread(na_, pos_, static_cast<s64>(n), buf);
    if (r < 0) return FileError("read", path_, errno);
    pos_ += r;
    return static_cast<size_t>(r);
  }
};

class NtfsWriter : public FileWriter, private NtfsOpenFile {
 public:
  using NtfsOpenFile::NtfsOpenFile;
  ~NtfsWriter() override { (void)Close(); }
  errors::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(v_->mu_);
    if (ni_ == nullptr) return FileError("write", path_, EBADF);
    while (!data.empty()) {
      s64 w = ntfs_attr_pwrite(na_, pos_, static_cast<s64>(data.size()), data.data());
      if (w <= 0) return FileError("write", path_, errno == 0 ? EIO : errno);
      pos_ += w;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  }
  errors::Error Close() override {
    std::lock_guard<std::mutex> l(v_->mu_);
    if (ni_ == nullptr) return FileError("close", path_, EBADF);
    ntfs_attr_close(na_);
    int rc = ntfs_inode_close(ni_);
    int e = errno;
    ni_ = nullptr;
    --v_->open_;
    if (rc != 0) return FileError("close", path_, e);
    Trace({{"op", "volume.write"}, {"path", path_}, {"bytes", pos_}});
    return {};
  }
};

Result<std::unique_ptr<FileReader>> NtfsVolume::Open(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  ntfs_volume* v = mountLocked();
  if (v == nullptr) return FileError("open", path, errno);
  ntfs_inode* ni = ntfs_pathname_to_inode(v, nullptr, realPathLocked(ntfsPath(path)).c_str());
  if (ni == nullptr) return FileError("open", path, errno == 0 ? ENOENT : errno);
  if (isDirInode(ni)) {
    ntfs_inode_close(ni);
    return FileError("read", path, EISDIR);
  }
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, dynlib::ntfs::Unnamed(), 0);  // absent for an empty file
  ++open_;
  return std::unique_ptr<FileReader>(new NtfsReader(shared_from_this(), ni, na, path));
}

Result<std::unique_ptr<FileWriter>> NtfsVolume::Create(const std::string& path, uint32_t /*mode*/) {
  std::lock_guard<std::mutex> l(mu_);
  ntfs_volume* v = mountLocked();
  if (v == nullptr) return FileError("open", path, errno);
  std::string full = realPathLocked(ntfsPath(path));
  ntfs_inode* ni = ntfs_pathname_to_inode(v, nullptr, full.c_str());
  if (ni != nullptr && isDirInode(ni)) {
    ntfs_inode_close(ni);
    return FileError("open", path, EISDIR);
  }
  if (ni == nullptr) {
    auto created = createLocked(path, full, false);
    if (!created) return created.error();
    ni = *created;
  }
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, dynlib::ntfs::Unnamed(), 0);
  if (na == nullptr || ntfs_attr_truncate(na, 0) != 0) {
    int e = errno;
    if (na != nullptr) ntfs_attr_close(na);
    ntfs_inode_close(ni);
    return FileError("open", path, e == 0 ? EIO : e);
  }
  ++open_;
  return std::unique_ptr<FileWriter>(new NtfsWriter(shared_from_this(), ni, na, path));
}

}  // namespace

std::shared_ptr<Volume> NewNtfsVolume(const std::string& piecePath) {
  return std::make_shared<NtfsVolume>(piecePath);
}

}  // namespace winhost::linuxhost
