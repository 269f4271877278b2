// manifest.json, the release image manifest: written into the artifacts
// directory at the end of a bake, read back by the OVA assembly.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/errors/result.h"

namespace bakery {

// The document as written, in key order.
struct DAXManifest {
  std::string BuildDate;               // build_date
  std::string ArtifactID;              // artifact_id
  std::string BuildName;               // build_name
  int64_t BuildTimestamp = 0;          // build_timestamp
  std::string OSName;                  // os_name
  std::string OSID;                    // os_id
  std::string OSType;                  // os_type
  std::string OSVersion;               // os_version
  std::string DiskSize;                // disk_size
  std::string DistroName;              // distro_name
  std::string DistroVersion;           // distro_version
  std::string DistroArch;              // distro_arch
  std::string Firmware;                // firmware
  std::string DistroType;              // distro_type
  std::string ContainerdVersion;       // containerd_version
  std::string KubernetesCNISemver;     // kubernetes_cni_semver
  std::string KubernetesSemver;        // kubernetes_semver
  std::string KubernetesSourceType;    // kubernetes_source_type
  std::string KubernetesTypedVersion;  // kubernetes_typed_version
  std::string SnapshotUpdateNumber;    // snapshot_update_number, left out when empty
};

// Compact JSON (no indentation, no trailing newline), with the HTML-safe
// escaping of Go's encoder (<, >, & as \u003c, \u003e, \u0026).
Result<std::string> MarshalDAXManifest(const DAXManifest& m);

// The document as read back.
struct ManifestFile {
  std::string BuildName;
  std::string BuildDate;
  std::string ArtifactID;
  int64_t BuildTimestamp = 0;
  std::string OSName;
  std::string OSID;
  std::string OSType;
  std::string OSVersion;
  std::string DiskSize;
  std::string DistroName;
  std::string DistroVersion;
  std::string DistroArch;
  std::string Firmware;
  std::string KubernetesCNISemver;
  std::string ContainerdVersion;
  std::string KubernetesSemver;
  std::string KubernetesSourceType;
  std::string KubernetesTypedVersion;
};

// Writes <artifactsDir>/manifest.json for the given component versions (the
// string map of kubernetes_config.json), OS type and version, disk size in
// bytes, metadata name and snapshot update number (may be empty).
errors::Error BakeMetadataDAX(const std::map<std::string, std::string>& componentVersions, const std::string& osType,
                              const std::string& osVersion, const std::string& diskSize,
                              const std::string& artifactsDir, const std::string& metadataName,
                              const std::string& snapshotUpdateNumber);

// Same, at a given instant (for tests).
errors::Error bakeMetadataDAXAt(const std::map<std::string, std::string>& componentVersions,
                                const std::string& osType, const std::string& osVersion, const std::string& diskSize,
                                const std::string& artifactsDir, const std::string& metadataName,
                                const std::string& snapshotUpdateNumber, std::chrono::system_clock::time_point now);

// "windows" for the OS type "windows", otherwise "linux".
std::string getDistroType(const std::string& osType);

// "v1.33.1---build.1-tag" gives "v1.33.1+build.1-tag"; a name without a
// version followed by three hyphens is returned unchanged.
std::string extractVersionFromMetadataName(const std::string& metadataName);

Result<ManifestFile> openManifestFile(const std::string& path);

}  // namespace bakery
