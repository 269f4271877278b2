// The virtual disk API over real VHDX files (qemu-img). Attaching converts the
// VHDX to its raw working form beside it; detaching joins the raw pieces into
// a new VHDX and renames it over the original.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/winhost/host.h"
#include "platform/winhost/linux/emulation.h"
#include "platform/winhost/linux/linux_host.h"

namespace winhost::linuxhost {

namespace {

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string dirOf(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// A file name inside a qemu option string: commas are doubled.
std::string optFile(const std::string& p) { return text::ReplaceAll(p, ",", ",,"); }

// A GPT GUID (mixed-endian bytes) as lower-case text.
std::string guidText(const unsigned char* b) {
  char out[40];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t le32(const unsigned char* p) { return static_cast<uint32_t>(le64(p) & 0xffffffffu) ; }

bool readAt(int fd, uint64_t off, void* buf, size_t n) {
  return ::pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

// Copies [offset, offset+size) of `from` into a new sparse file, data regions only.
errors::Error copyRangeSparse(const std::string& from, uint64_t offset, uint64_t size, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FileError("open", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return FileError("open", to, e);
  }
  errors::Error err;
  if (::ftruncate(out, static_cast<off_t>(size)) != 0) err = FileError("truncate", to, errno);
  std::vector<char> buf(1 << 20);
  off_t pos = static_cast<off_t>(offset);
  off_t end = static_cast<off_t>(offset + size);
  while (!err && pos < end) {
    off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t p = data; p < hole && !err;) {
      size_t n = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
      ssize_t r = ::pread(in, buf.data(), n, p);
      if (r <= 0) {
        err = FileError("read", from, r < 0 ? errno : EIO);
        break;
      }
      if (::pwrite(out, buf.data(), static_cast<size_t>(r), p - static_cast<off_t>(offset)) != r) {
        err = FileError("write", to, errno);
      }
      p += r;
    }
    pos = hole;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = FileError("close", to, errno);
  return err;
}

}  // namespace

// Reads the GPT a re-attached disk already carries, recognises FAT32 and NTFS
// volumes on it, moves each NTFS volume into its own piece and gives the basic
// data volumes drive letters, as Windows does when it brings a disk online.
errors::Error LoadPartitions(State& s, Disk& disk) {
  int fd = ::open(disk.rawPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", disk.rawPath, errno);
  unsigned char hdr[512];
  bool ok = readAt(fd, kSector, hdr, sizeof hdr) && std::memcmp(hdr, "EFI PART", 8) == 0;
  if (!ok) {
    ::close(fd);
    return {};  // a raw (uninitialised) disk
  }
  disk.gpt = true;
  disk.online = true;
  disk.guid = guidText(hdr + 56);
  uint64_t entriesLba = le64(hdr + 72);
  uint32_t count = le32(hdr + 80), entrySize = le32(hdr + 84);
  if (entrySize < 128 || count > 1024) count = 0;
  std::vector<unsigned char> entries(static_cast<size_t>(count) * entrySize);
  if (!entries.empty() && !readAt(fd, entriesLba * kSector, entries.data(), entries.size())) count = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = entries.data() + static_cast<size_t>(i) * entrySize;
    static const unsigned char zero[16] = {};
    if (std::memcmp(e, zero, 16) == 0) continue;
    Partition p;
    p.number = static_cast<int>(i + 1);
    p.gptType = "{" + guidText(e) + "}";
    p.guid = guidText(e + 16);
    p.offset = le64(e + 32) * kSector;
    p.size = (le64(e + 40) - le64(e + 32) + 1) * kSector;
    unsigned char boot[512];
    if (readAt(fd, p.offset, boot, sizeof boot)) {
      if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) p.fileSystem = "NTFS";
      else if (std::memcmp(boot + 82, "FAT32   ", 8) == 0) p.fileSystem = "FAT32";
    }
    disk.partitions.push_back(std::move(p));
  }
  ::close(fd);
  for (auto& p : disk.partitions) {
    if (p.fileSystem == "NTFS") {
      p.piecePath = disk.rawPath.substr(0, disk.rawPath.size() - 4) + "-p" + std::to_string(p.number) + ".raw";
      if (auto err = copyRangeSparse(disk.rawPath, p.offset, p.size, p.piecePath)) return err;
      p.volume = NewNtfsVolume(p.piecePath);
    } else if (p.fileSystem == "FAT32") {
      p.volume = NewFatVolume(disk.rawPath, p.offset);
    }
    if (p.volume && p.gptType == "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}") p.letter = s.FreeLetter();
  }
  return {};
}

namespace {

// A new handle on the disk file at `local`.
VirtualDiskHandle newHandle(const std::string& local) {
  State& s = TheState();
  std::lock_guard<std::mutex> l(s.mu);
  VirtualDiskHandle h = s.nextHandle++;
  s.handles[h] = local;
  return h;
}

}  // namespace

Result<VirtualDiskHandle> VirtualDisks::CreateVirtualDisk(const std::string& path, uint64_t maximumSize) {
  nlohmann::ordered_json ev{{"op", "CreateVirtualDisk"}, {"path", path}, {"maximumSize", maximumSize}};
  auto fail = [&](uint32_t code) -> Result<VirtualDiskHandle> {
    ev["error"] = code;
    Trace(ev);
    return SystemError(code);
  };
  auto local = LocalPath(path);
  if (!local) return fail(kErrorPathNotFound);
  if (maximumSize == 0 || maximumSize % kSector != 0) return fail(kErrorInvalidParameter);
  if (exists(*local)) return fail(kErrorFileExists);
  struct stat st;
  if (::stat(dirOf(*local).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(kErrorPathNotFound);
  auto r = RunTool("qemu-img", {"create", "-q", "-f", "vhdx", "-o", "subformat=dynamic", *local,
                                std::to_string(maximumSize)});
  if (!r || r->exitCode != 0) {
    ::unlink(local->c_str());
    ev["output"] = r ? r->output : r.error().Message();
    return fail(kErrorAccessDenied);
  }
  Trace(ev);
  return newHandle(*local);
}

Result<VirtualDiskHandle> VirtualDisks::OpenVirtualDisk(const std::string& path) {
  auto local = LocalPath(path);
  nlohmann::ordered_json ev{{"op", "OpenVirtualDisk"}, {"path", path}};
  if (!local || !exists(*local)) {
    ev["error"] = kErrorFileNotFound;
    Trace(ev);
    return SystemError(kErrorFileNotFound);
  }
  Trace(ev);
  return newHandle(*local);
}

errors::Error VirtualDisks::AttachVirtualDisk(VirtualDiskHandle h, uint32_t flags) {
  State& s = TheState();
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.handles.find(h);
  if (it == s.handles.end()) return SystemError(kErrorInvalidHandle);
  const std::string path = it->second;
  nlohmann::ordered_json ev{{"op", "AttachVirtualDisk"}, {"path", path}, {"flags", flags}};
  auto fail = [&](uint32_t code, const std::string& detail = "") {
    ev["error"] = code;
    if (!detail.empty()) ev["output"] = detail;
    Trace(ev);
    return SystemError(code);
  };
  if (s.DiskByVhdx(path) != nullptr) return fail(kErrorSharingViolation);
  Disk disk;
  disk.vhdxPath = path;
  disk.rawPath = path + ".attached.raw";
  std::string tmp = disk.rawPath + ".tmp";
  auto r = RunTool("qemu-img", {"convert", "-f", "vhdx", "-O", "raw", path, tmp});
  if (!r || r->exitCode != 0) {
    ::unlink(tmp.c_str());
    return fail(kErrorInvalidParameter, r ? r->output : r.error().Message());
  }
  if (::rename(tmp.c_str(), disk.rawPath.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(kErrorAccessDenied);
  }
  struct stat st;
  ::stat(disk.rawPath.c_str(), &st);
  disk.size = static_cast<uint64_t>(st.st_size);
  int number = 1;
  while (s.disks.count(number)) ++number;
  disk.number = number;
  if (auto err = LoadPartitions(s, disk)) {
    ::unlink(disk.rawPath.c_str());
    for (auto& p : disk.partitions) {
      if (!p.piecePath.empty()) ::unlink(p.piecePath.c_str());
    }
    return fail(kErrorInvalidParameter, err.Message());
  }
  s.disks[number] = std::move(disk);
  ev["disk"] = number;
  Trace(ev);
  return {};
}

// Joins the working pieces into `out`: the raw disk, with each NTFS volume's
// range taken from its own piece.
static errors::Error joinPieces(const Disk& disk, const std::string& out) {
  std::vector<const Partition*> pieces;
  for (const auto& p : disk.partitions) {
    if (!p.piecePath.empty()) pieces.push_back(&p);
  }
  std::sort(pieces.begin(), pieces.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
  std::vector<std::string> args{"convert", "--image-opts"};
  auto rawRange = [&](uint64_t from, uint64_t to) {
    if (to > from) {
      args.push_back(strfmt::Sprintf("driver=raw,offset=%d,size=%d,file.driver=file,file.filename=%s",
                                     static_cast<int64_t>(from), static_cast<int64_t>(to - from),
                                     optFile(disk.rawPath)));
    }
  };
  uint64_t cursor = 0;
  for (const auto* p : pieces) {
    rawRange(cursor, p->offset);
    args.push_back("driver=raw,file.driver=file,file.filename=" + optFile(p->piecePath));
    cursor = p->offset + p->size;
  }
  rawRange(cursor, disk.size);
  for (const char* a : {"-O", "vhdx", "-o", "subformat=dynamic"}) args.push_back(a);
  args.push_back(out);
  return RunChecked("qemu-img", args);
}

errors::Error VirtualDisks::DetachVirtualDisk(VirtualDiskHandle h) {
  State& s = TheState();
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.handles.find(h);
  if (it == s.handles.end()) return SystemError(kErrorInvalidHandle);
  const std::string path = it->second;
  nlohmann::ordered_json ev{{"op", "DetachVirtualDisk"}, {"path", path}};
  auto fail = [&](uint32_t code, const std::string& detail = "") {
    ev["error"] = code;
    if (!detail.empty()) ev["output"] = detail;
    Trace(ev);
    return SystemError(code);
  };
  Disk* disk = s.DiskByVhdx(path);
  if (disk == nullptr) return fail(kErrorInvalidParameter);
  for (auto& p : disk->partitions) {
    if (p.volume) {
      if (auto err = p.volume->Release()) return fail(kErrorSharingViolation, err.Message());
    }
  }
  std::string tmp = path + ".detaching.tmp";
  ::unlink(tmp.c_str());
  if (auto err = joinPieces(*disk, tmp)) {
    ::unlink(tmp.c_str());
    return fail(kErrorDiskFull, err.Message());
  }
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(kErrorAccessDenied);
  }
  ::unlink(disk->rawPath.c_str());
  for (auto& p : disk->partitions) {
    if (!p.piecePath.empty()) ::unlink(p.piecePath.c_str());
  }
  ev["disk"] = disk->number;
  s.disks.erase(disk->number);
  Trace(ev);
  return {};
}

Result<std::string> VirtualDisks::GetVirtualDiskPhysicalPath(VirtualDiskHandle h) {
  State& s = TheState();
  std::lock_guard<std::mutex> l(s.mu);
  auto it = s.handles.find(h);
  if (it == s.handles.end()) return SystemError(kErrorInvalidHandle);
  Disk* disk = s.DiskByVhdx(it->second);
  nlohmann::ordered_json ev{{"op", "GetVirtualDiskPhysicalPath"}, {"path", it->second}};
  if (disk == nullptr) {
    ev["error"] = kErrorNotReady;
    Trace(ev);
    return SystemError(kErrorNotReady);
  }
  std::string phys = "\\\\.\\PhysicalDrive" + std::to_string(disk->number);
  ev["physicalPath"] = phys;
  Trace(ev);
  return phys;
}

errors::Error VirtualDisks::CloseHandle(VirtualDiskHandle h) {
  State& s = TheState();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.handles.erase(h) == 0) return SystemError(kErrorInvalidHandle);
  return {};
}

}  // namespace winhost::linuxhost
