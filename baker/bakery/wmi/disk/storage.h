// Host-side disk plumbing of the Windows bake: the VHDX (create, attach,
// detach, its disk number), the attached disk turned into a GPT disk with an
// EFI system, a Microsoft reserved and a Windows partition (storage WMI), the
// installation ISO mounted and found by drive letter, and the UEFI boot files.
//
//   disk::VHDXDisk vhdx = disk::NewVHDXManager("cache\\raw-disk.vhdx", 40);
//   vhdx.CreateVHDX();  auto n = vhdx.AttachVHDX();
//   auto dm = disk::NewDiskManager("", *n);
//   dm->InitializeDisk(); dm->CreateEFISystemPartition(); dm->CreateMSRPartition();
//   dm->CreateWindowsPartition();   // dm->DriveLetters holds the two letters
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/winhost/virtdisk.h"
#include "platform/winhost/wmi.h"

namespace disk {

// The storage namespace used when a caller passes none.
inline constexpr const char* kDefaultStorageNamespace = "ROOT\\Microsoft\\Windows\\Storage";

// GPT partition types as the GptType property spells them.
inline constexpr const char* kGPTTypeEFISystem = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";
inline constexpr const char* kGPTTypeMicrosoftReserved = "{e3c9e316-0b5c-4db8-817d-f92df00215ae}";
inline constexpr const char* kGPTTypeBasicData = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";

// A connected WMI session on `ns` (the storage namespace when empty).
Result<std::shared_ptr<winhost::WmiSession>> NewWMISession(const std::string& ns);

// The EFI system and Windows partition letters (one character, no colon).
struct WindowsDriverLetter {
  std::string SystemDriveLetter;
  std::string WindowsDriveLetter;
};

// One per attached disk.
class DiskManager {
 public:
  DiskManager(std::shared_ptr<winhost::WmiSession> session, int diskNumber);

  errors::Error InitializeDisk();
  // In this order, after InitializeDisk.
  errors::Error CreateEFISystemPartition();
  errors::Error CreateMSRPartition();
  errors::Error CreateWindowsPartition();

  // Adds a partition and returns its drive letter ("\0" when it has none).
  Result<std::string> CreatePartition(std::optional<uint64_t> size, bool useMaximumSize,
                                      bool assignDriveLetter, const std::string& gptType);

  const std::string& Namespace() const { return namespace_; }
  const std::string& Hostname() const { return hostname_; }
  int DiskNumber() const { return diskNumber_; }

  WindowsDriverLetter DriveLetters;

 private:
  struct ResolvedDisk {
    winhost::WmiInstancePtr instance;
  };
  Result<ResolvedDisk> resolveDisk();
  Result<winhost::WmiInstancePtr> resolvePartition(const std::string& gptType);
  Result<winhost::WmiInstancePtr> resolveVolume(const std::string& driveLetter);
  errors::Error formatVolume(const std::string& driveLetter, const std::string& fileSystem,
                             const std::string& label);
  errors::Error formatVolumeFAT32(const std::string& driveLetter, const std::string& label);

  std::string namespace_;
  std::string hostname_;
  std::shared_ptr<winhost::WmiSession> session_;
  int diskNumber_;
};

Result<std::unique_ptr<DiskManager>> NewDiskManager(const std::string& ns, int diskNumber);

// One per ISO.
class ISOManager {
 public:
  ISOManager(std::string isoPath, std::string ns, std::shared_ptr<winhost::WmiSession> session);

  // Mounts the ISO and returns its drive letter.
  Result<std::string> MountISO();
  errors::Error UnmountISO();

  const std::string& Namespace() const { return namespace_; }
  const std::string& Hostname() const { return hostname_; }
  const std::string& ISOPath() const { return isoPath_; }

 private:
  errors::Error invokeWmiMethod(winhost::WmiInstance& instance, const std::string& method);
  Result<winhost::WmiInstancePtr> getDiskInstance(const std::string& isoPath);
  Result<std::string> getISODriveLetter();
  Result<std::string> buildVolumeAssociationQuery();

  std::string namespace_;
  std::string hostname_;
  std::string isoPath_;
  std::shared_ptr<winhost::WmiSession> session_;
};

Result<std::unique_ptr<ISOManager>> NewISOManager(const std::string& isoPath, const std::string& ns);

// The object path of an ISO's MSFT_DiskImage (backslashes doubled).
std::string ISOObjectPath(const std::string& isoPath);

class VHDXDisk {
 public:
  VHDXDisk(std::string path, int64_t sizeGiB) : DiskPath(std::move(path)), DiskSize(sizeGiB) {}

  errors::Error CreateVHDX();
  // The Windows disk number of the attached VHDX, or -1 with the error.
  std::pair<int, errors::Error> AttachVHDX();
  errors::Error DetachVHDX();

  std::string DiskPath;
  int64_t DiskSize;       // GiB
  bool Attached = false;  // from a successful attach until a successful detach

 private:
  Result<winhost::VirtualDiskHandle> openVHDXHandle();
  std::pair<int, errors::Error> extractDiskNumberFromPath(winhost::VirtualDiskHandle h);
};

VHDXDisk NewVHDXManager(const std::string& path, int64_t sizeGiB);

// bcdboot W:\windows /s S: /f UEFI
errors::Error ConfigureBCDBoot(const std::string& windowsDriveLetter, const std::string& systemDriveLetter);

// "\\.\PhysicalDrive3" -> 3.
std::pair<int, errors::Error> parseDiskNumber(const std::string& path);

}  // namespace disk
