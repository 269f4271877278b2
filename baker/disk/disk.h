// The Windows disk orchestration: builds a complete, generalised Windows node
// disk (VHDX) in the work cache from an image specification, first boot
// included. The OVA packager calls it when the cache holds no raw disk yet.
//
// Order: templates extracted; VHDX created and attached; GPT with EFI, MSR and
// Windows partitions; the Windows baker fills the Windows partition; UEFI boot
// files; VHDX detached; one boot in a temporary machine until the guest
// switches itself off (at most 30 minutes); machine removed. Every return
// detaches a still attached disk and removes a created machine. SIGINT and
// SIGTERM stop the bake at its next check with the same clean-ups.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "baker/api/v1alpha1/types.h"
#include "baker/bakery/wmi/disk/storage.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace disk {

// Creates the VHDX at `vhdxPath`, partitions and fills it, boots it once and
// leaves it in the cache. `artifactsDir` receives manifest.json.
errors::Error CreateDisk(const std::string& artifactsDir, const std::string& vhdxPath,
                         const std::string& metadataName, const v1alpha1::Spec& spec);

// Internal steps, visible for their tests.
errors::Error prepareEnvironment();

struct AttachedVHDX {
  VHDXDisk vhdx;
  int diskNumber = -1;
  errors::Error err;
};
// Creates the VHDX (dynamic, `sizeGiB` at most) and attaches it. When the
// attach succeeds but the disk number cannot be learnt, the disk is detached
// again before the error is returned.
AttachedVHDX createAndAttachVHDX(const std::string& path, uint64_t sizeGiB);
errors::Error detachVHDX(VHDXDisk& vhdx);
Result<std::unique_ptr<DiskManager>> initializeDiskWithPartitions(int diskNumber);
// Boots the disk once in a temporary machine on `switchName` ("" = the host's
// default switch) and waits, at most 30 minutes, for the guest to switch
// itself off.
errors::Error firstBootInstallation(const std::string& vhdxPath, uint64_t diskSizeBytes,
                                    const std::string& switchName);

}  // namespace disk
