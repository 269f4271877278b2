// Partitioning and formatting of an attached disk's raw working form.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/winhost/linux/emulation.h"

namespace winhost::linuxhost {

namespace {

constexpr uint64_t kAlignSectors = kMiB / kSector;  // Windows aligns partitions to 1 MiB

// MSFT_Disk.CreatePartition's documented return values used here.
constexpr uint32_t kReturnInvalidParameter = 5;
constexpr uint32_t kReturnNotEnoughResources = 40002;

// "{c12a7328-...}" -> "C12A7328-..." for sfdisk, or "" when it is not a GUID.
std::string bareGuid(const std::string& t) {
  std::string g = t;
  if (g.size() == 38 && g.front() == '{' && g.back() == '}') g = g.substr(1, 36);
  if (g.size() != 36) return "";
  for (size_t i = 0; i < g.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return "";
  }
  return text::ToUpperASCII(g);
}

// Writes to the disk's partition table through sfdisk's script input. sfdisk
// writes a file without waiting for the kernel to re-read it (sgdisk sleeps a
// second after every write for that re-read, which a file never needs), and
// leaves file-system signatures alone. What it writes is byte for byte what
// `sgdisk -o -U` and `sgdisk -n -t -u` write for the same table.
errors::Error runSfdisk(const std::string& rawPath, const std::vector<std::string>& mode, std::string script) {
  std::vector<std::string> args{"--no-reread", "--no-tell-kernel", "--wipe", "never", "--wipe-partitions", "never",
                                "--quiet"};
  args.insert(args.end(), mode.begin(), mode.end());
  args.push_back(rawPath);
  return RunChecked("sfdisk", args, {}, std::move(script));
}

}  // namespace

errors::Error WriteEmptyGpt(Disk& disk) {
  std::string guid = NewGuid();
  // A new label with Windows' layout: 128 entries, the first usable sector
  // right after them (34), not sfdisk's default of 2048.
  if (auto err = runSfdisk(disk.rawPath, {}, "label: gpt\nlabel-id: " + text::ToUpperASCII(guid) + "\nfirst-lba: 34\n")) {
    return err;
  }
  disk.gpt = true;
  disk.guid = guid;
  disk.partitions.clear();
  return {};
}

Result<Partition*> AddPartition(Disk& disk, uint64_t size, bool useMaximum, const std::string& gptType,
                                uint32_t* returnValue) {
  *returnValue = 0;
  std::string type = bareGuid(gptType);
  if (type.empty() || (!useMaximum && size == 0) || (useMaximum && size != 0)) {
    *returnValue = kReturnInvalidParameter;
    return nullptr;
  }
  uint64_t total = disk.size / kSector;
  uint64_t firstUsable = 34, lastUsable = total - 34;
  // Free extents between the partitions, in order.
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  for (const auto& p : disk.partitions) taken.push_back({p.offset / kSector, (p.offset + p.size) / kSector - 1});
  std::sort(taken.begin(), taken.end());
  std::vector<std::pair<uint64_t, uint64_t>> free;
  uint64_t cursor = firstUsable;
  for (const auto& [s, e] : taken) {
    if (s > cursor) free.push_back({cursor, s - 1});
    cursor = std::max(cursor, e + 1);
  }
  if (cursor <= lastUsable) free.push_back({cursor, lastUsable});

  uint64_t start = 0, end = 0;
  bool found = false;
  uint64_t want = size / kSector;
  for (const auto& [s, e] : free) {
    uint64_t a = (s + kAlignSectors - 1) / kAlignSectors * kAlignSectors;
    if (a > e) continue;
    uint64_t room = e - a + 1;
    if (useMaximum) {
      if (!found || room > end - start + 1) {
        start = a;
        end = e;
        found = true;
      }
    } else if (room >= want) {
      start = a;
      end = a + want - 1;
      found = true;
      break;
    }
  }
  if (!found || (size % kSector) != 0) {
    *returnValue = found ? kReturnInvalidParameter : kReturnNotEnoughResources;
    return nullptr;
  }
  int number = 1;
  while (std::any_of(disk.partitions.begin(), disk.partitions.end(),
                     [&](const Partition& p) { return p.number == number; })) {
    ++number;
  }
  Partition p;
  p.number = number;
  p.gptType = text::ToLowerASCII("{" + std::string(gptType.size() == 38 ? gptType.substr(1, 36) : gptType) + "}");
  p.guid = NewGuid();
  p.offset = start * kSector;
  p.size = (end - start + 1) * kSector;
  // Appending fills the first unused entry, which is `number` (the lowest
  // number no partition has); the other entries, with any names and
  // attributes they carry, stay as they are.
  if (auto err = runSfdisk(disk.rawPath, {"--append"},
                           strfmt::Sprintf("start=%d, size=%d, type=%s, uuid=%s\n", static_cast<int64_t>(start),
                                           static_cast<int64_t>(end - start + 1), type,
                                           text::ToUpperASCII(p.guid)))) {
    return err;
  }
  disk.partitions.push_back(std::move(p));
  return &disk.partitions.back();
}

errors::Error FormatPartition(Disk& disk, Partition& part, const std::string& fileSystem,
                              const std::string& label) {
  if (part.volume) {
    if (auto err = part.volume->Release()) return err;
    part.volume.reset();
  }
  uint64_t startSector = part.offset / kSector;
  uint64_t sectors = part.size / kSector;
  std::string fs = text::ToUpperASCII(fileSystem);
  if (fs == "NTFS") {
    std::string piece = disk.rawPath.substr(0, disk.rawPath.size() - 4) + "-p" + std::to_string(part.number) + ".raw";
    ::unlink(piece.c_str());
    if (::truncate(piece.c_str(), 0) != 0) {
      FILE* f = std::fopen(piece.c_str(), "wb");
      if (f == nullptr) return FileError("open", piece, errno);
      std::fclose(f);
    }
    if (::truncate(piece.c_str(), static_cast<off_t>(part.size)) != 0) return FileError("truncate", piece, errno);
    // The start sector and geometry go into the boot sector's hidden-sectors
    // fields: Windows will not boot from an NTFS volume whose fields are wrong.
    std::vector<std::string> args{"-F", "-Q", "-c", "4096", "-s", "512", "-p", std::to_string(startSector),
                                  "-H", "255", "-S", "63"};
    if (!label.empty()) {
      args.push_back("-L");
      args.push_back(label);
    }
    args.push_back(piece);
    args.push_back(std::to_string(sectors));
    if (auto err = RunChecked("mkntfs", args)) {
      ::unlink(piece.c_str());
      return err;
    }
    part.piecePath = piece;
    part.volume = NewNtfsVolume(piece);
  } else if (fs == "FAT32") {
    if (!part.piecePath.empty()) {
      ::unlink(part.piecePath.c_str());
      part.piecePath.clear();
    }
    // One sector per cluster keeps a small ESP above FAT32's cluster minimum;
    // the geometry stops mkfs.fat from rounding the size down. Blocks are KiB.
    std::vector<std::string> args{"-F", "32", "-s", part.size < 512 * kMiB ? "1" : "8", "-g", "64/32", "-h",
                                  std::to_string(startSector), "--offset", std::to_string(startSector)};
    if (!label.empty()) {
      args.push_back("-n");
      args.push_back(label);
    }
    args.push_back(disk.rawPath);
    args.push_back(std::to_string(part.size / 1024));
    if (auto err = RunChecked("mkfs.fat", args)) return err;
    part.volume = NewFatVolume(disk.rawPath, part.offset);
  } else {
    return errors::New(strfmt::Sprintf("unsupported file system %q", fileSystem));
  }
  part.fileSystem = fs;
  part.label = label;
  return {};
}

}  // namespace winhost::linuxhost
