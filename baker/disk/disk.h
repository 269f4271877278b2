// The Windows disk orchestration: builds a complete, generalised Windows node
// disk (VHDX) in the work cache from an image specification, first boot
// included. The OVA packager calls it when the cache holds no raw disk yet.
#pragma once

#include <string>

#include "baker/api/v1alpha1/types.h"
#include "platform/errors/error.h"

namespace disk {

// Creates the VHDX at `vhdxPath`, partitions and fills it, boots it once and
// leaves it in the cache. `artifactsDir` receives manifest.json.
errors::Error CreateDisk(const std::string& artifactsDir, const std::string& vhdxPath,
                         const std::string& metadataName, const v1alpha1::Spec& spec);

}  // namespace disk
