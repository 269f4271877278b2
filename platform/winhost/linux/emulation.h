// The state of the Windows host emulated on Linux, shared by its parts: the
// attached virtual disks with their GPT partitions, the mounted ISO images,
// and the drive letters of the volumes on them. One per process, guarded by
// one mutex (the VHDX physical-path poll reads it from its own thread).
//
// While a VHDX is attached its content is worked on in raw form beside it:
// "<vhdx>.attached.raw" holds the whole disk (GPT, the FAT volume, free space)
// and every NTFS volume lives in "<vhdx>.attached-pN.raw", a sparse file of
// exactly the partition's length (what mkntfs, libntfs-3g and wimlib want).
// Detach joins the pieces into a new VHDX under a temporary name and renames
// it over the original, so a crash or an error while attached never leaves a
// half-written VHDX under the final name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/winhost/files.h"

namespace winhost::linuxhost {

constexpr uint64_t kSector = 512;
constexpr uint64_t kMiB = 1024 * 1024;

// A volume reachable by drive letter: its files, and a way to let go of the
// underlying image before a tool rewrites it.
class Volume : public FileSystem {
 public:
  // Closes whatever the volume keeps open on its image.
  virtual errors::Error Release() { return {}; }
  // Bytes free, when the file system can tell.
  virtual std::optional<uint64_t> FreeBytes() { return std::nullopt; }
};

struct Partition {
  int number = 0;             // GPT entry number, from 1
  std::string gptType;        // "{c12a7328-...}" lower case with braces
  std::string guid;           // unique partition GUID, lower case without braces
  uint64_t offset = 0;        // bytes from the disk's start
  uint64_t size = 0;          // bytes
  char letter = 0;            // 'D'..'Z' or 0
  std::string fileSystem;     // "", "FAT32" or "NTFS"
  std::string label;
  std::string piecePath;      // NTFS: the separate raw file of the volume
  std::shared_ptr<Volume> volume;  // while formatted
};

struct Disk {
  int number = 0;
  std::string vhdxPath;  // local path of the VHDX
  std::string rawPath;   // working form beside it
  uint64_t size = 0;     // bytes
  bool online = false;
  bool gpt = false;
  std::string guid;      // GPT disk GUID, lower case without braces
  std::vector<Partition> partitions;
};

struct IsoMount {
  std::string imagePath;  // host path as given in the object path
  std::string localPath;
  char letter = 0;
  std::shared_ptr<Volume> volume;
};

struct State {
  std::mutex mu;
  std::map<int, Disk> disks;                    // by disk number
  std::map<std::string, IsoMount> isos;         // by local path
  std::map<uintptr_t, std::string> handles;     // open virtual disk handles -> local VHDX path
  uintptr_t nextHandle = 1;

  // The lowest drive letter from D that no volume holds, or 0.
  char FreeLetter() const;
  // The volume holding `letter`, or nullptr.
  std::shared_ptr<Volume> VolumeAt(char letter) const;
  // The disk and partition holding `letter`.
  std::pair<Disk*, Partition*> PartitionAt(char letter);
  Disk* DiskByVhdx(const std::string& localPath);
};

State& TheState();

// A host path as a local one: "C:\a\b" is "/a/b", other separators "\" become
// "/"; a path on another drive letter has no local form.
Result<std::string> LocalPath(const std::string& hostPath);

// A new random (version 4) GUID, lower case without braces.
std::string NewGuid();

// Runs a program to its end with stdout and stderr captured together and
// `input`, when given, as its standard input; the error carries the
// program's output when it fails.
struct RunOutput {
  int exitCode = -1;
  std::string output;
};
Result<RunOutput> RunTool(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}, std::optional<std::string> input = {});
// The same, and a non-zero exit is an error "<program> failed (exit status N): <output>".
errors::Error RunChecked(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}, std::optional<std::string> input = {});

// Partitioning and formatting with real effects (the caller holds the lock).
errors::Error WriteEmptyGpt(Disk& disk);
// Adds a partition in the first (or, with `useMaximum`, the largest) free
// extent, 1 MiB aligned. Returns the Windows storage return value: 0, or
// 40002-style codes for no room (see .cc).
Result<Partition*> AddPartition(Disk& disk, uint64_t size, bool useMaximum, const std::string& gptType,
                                uint32_t* returnValue);
errors::Error FormatPartition(Disk& disk, Partition& part, const std::string& fileSystem,
                              const std::string& label);

// The volumes (files.cc in this folder).
std::shared_ptr<Volume> NewNtfsVolume(const std::string& piecePath);
std::shared_ptr<Volume> NewFatVolume(const std::string& rawPath, uint64_t offset);
Result<std::shared_ptr<Volume>> NewIsoVolume(const std::string& isoPath);

// Host paths routed to volumes by drive letter, the rest to the local file system.
FileSystem& RoutedFiles();

}  // namespace winhost::linuxhost
