// The virtual disk API over real VHDX files (qemu-img). Attaching converts the
// VHDX to its raw working form beside it; detaching joins the raw pieces into
// a new VHDX and renames it over the original.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fs/fs.h"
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
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool readAt(int fd, uint64_t off, void* buf, size_t n) {
  return ::pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

// CRC-32C (Castagnoli, reflected), the checksum of VHDX headers and region
// tables, over `n` bytes of which the 4 at `skip` count as zero.
uint32_t crc32c(const unsigned char* p, size_t n, size_t skip) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= (i >= skip && i < skip + 4) ? 0u : p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A GUID as VHDX stores it (first three fields little-endian) equals `text`
// ("2dc27766-f623-4200-9d64-115e9bfd4a08").
bool guidIs(const unsigned char* b, const char* text) { return guidText(b) == text; }

// The virtual size of the VHDX at `path` when none of its blocks holds data
// (what `qemu-img create` makes, before anything is written): its raw form is
// then a hole of that size, and the attach needs no conversion. qemu's VHDX
// driver reports no allocation, so `qemu-img convert` would read and compare
// every byte of the virtual size (about a second for 40 GiB). Anything this
// does not fully recognise - a damaged or differencing file, a log to replay,
// a block with data - gives nothing, and the caller converts as before.
std::optional<uint64_t> emptyVhdxSize(const std::string& path) {
  constexpr uint64_t kKiB64 = 64 * 1024;
  auto file = fs::Open(path, O_RDONLY);
  if (!file) return std::nullopt;
  const int fd = file->fd();
  unsigned char ident[8];
  if (!readAt(fd, 0, ident, sizeof ident) || std::memcmp(ident, "vhdxfile", 8) != 0) return std::nullopt;
  // The current header: the valid one of the two with the higher sequence number.
  std::vector<unsigned char> head(4096), best;
  uint64_t bestSeq = 0;
  for (uint64_t at : {kKiB64, 2 * kKiB64}) {
    if (!readAt(fd, at, head.data(), head.size()) || std::memcmp(head.data(), "head", 4) != 0) continue;
    if (crc32c(head.data(), head.size(), 4) != le32(head.data() + 4)) continue;
    uint64_t seq = le64(head.data() + 8);
    if (best.empty() || seq > bestSeq) {
      best = head;
      bestSeq = seq;
    }
  }
  if (best.empty()) return std::nullopt;
  static const unsigned char zeroGuid[16] = {};
  if (std::memcmp(best.data() + 48, zeroGuid, 16) != 0) return std::nullopt;  // a log to replay
  std::vector<unsigned char> regions(kKiB64);
  if (!readAt(fd, 3 * kKiB64, regions.data(), regions.size()) || std::memcmp(regions.data(), "regi", 4) != 0 ||
      crc32c(regions.data(), regions.size(), 4) != le32(regions.data() + 4)) {
    return std::nullopt;
  }
  uint32_t count = le32(regions.data() + 8);
  if (count > 2047) return std::nullopt;
  uint64_t batOffset = 0, batLength = 0, metaOffset = 0, metaLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = regions.data() + 16 + static_cast<size_t>(i) * 32;
    if (guidIs(e, "2dc27766-f623-4200-9d64-115e9bfd4a08")) {
      batOffset = le64(e + 16);
      batLength = le32(e + 24);
    } else if (guidIs(e, "8b7ca206-4790-4b9a-b8fe-575f050f886e")) {
      metaOffset = le64(e + 16);
      metaLength = le32(e + 24);
    } else if (le32(e + 28) & 1u) {
      return std::nullopt;  // a required region this does not know
    }
  }
  if (batLength == 0 || metaLength < kKiB64) return std::nullopt;
  // The metadata table: the virtual size, and no parent.
  std::vector<unsigned char> meta(kKiB64);
  if (!readAt(fd, metaOffset, meta.data(), meta.size()) || std::memcmp(meta.data(), "metadata", 8) != 0) {
    return std::nullopt;
  }
  uint32_t items = static_cast<uint32_t>(meta[10]) | static_cast<uint32_t>(meta[11]) << 8;
  if (items > 2047) return std::nullopt;
  std::optional<uint64_t> size;
  bool parent = true;
  for (uint32_t i = 0; i < items; ++i) {
    const unsigned char* e = meta.data() + 32 + static_cast<size_t>(i) * 32;
    uint32_t off = le32(e + 16), len = le32(e + 20);
    if (off > metaLength || len > metaLength - off) return std::nullopt;
    unsigned char value[8];
    if (guidIs(e, "2fa54224-cd1b-4876-b211-5dbed83bf4b8") && len == 8 && readAt(fd, metaOffset + off, value, 8)) {
      size = le64(value);
    } else if (guidIs(e, "caa16737-fa36-4d43-b3b6-33f0aa44e76b") && len == 8 &&
               readAt(fd, metaOffset + off, value, 8)) {
      parent = (le32(value + 4) & 2u) != 0;
    }
  }
  if (!size || parent) return std::nullopt;
  // Every block allocation entry: none fully or partially present (states 6, 7).
  std::vector<unsigned char> bat(1 << 20);
  for (uint64_t done = 0; done < batLength;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(bat.size(), batLength - done));
    if (!readAt(fd, batOffset + done, bat.data(), n)) return std::nullopt;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if ((bat[i] & 7u) >= 6) return std::nullopt;
    }
    done += n;
  }
  return size;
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
  if (auto empty = emptyVhdxSize(path)) {
    ::unlink(tmp.c_str());
    auto hole = fs::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    int e = 0;
    if (!hole || ::ftruncate(hole->fd(), static_cast<off_t>(*empty)) != 0) {
      e = errno;
    } else if (hole->Close()) {
      e = EIO;
    }
    if (e != 0) {
      ::unlink(tmp.c_str());
      return fail(e == ENOSPC ? kErrorDiskFull : kErrorAccessDenied, FileError("truncate", tmp, e).Message());
    }
  } else {
    auto r = RunTool("qemu-img", {"convert", "-f", "vhdx", "-O", "raw", path, tmp});
    if (!r || r->exitCode != 0) {
      ::unlink(tmp.c_str());
      return fail(kErrorInvalidParameter, r ? r->output : r.error().Message());
    }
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
