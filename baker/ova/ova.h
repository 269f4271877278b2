// OVA packaging, the last step of a bake: the raw Windows disk in the work
// cache (built first when missing) becomes a stream-optimised VMDK; the
// release configuration of the distribution is renamed for the new image; its
// documents are packed into custom OVF properties; the OVF descriptor, the .mf
// manifest, the .ova archive and its .sha256 file are written into the
// artifacts directory.
//
//   errors::Error err = ova::Bake(image, "artifacts/" + image.metadata.name);
//
// Everything is streamed: the disk is never held in memory, and the archive is
// hashed while it is written. The archive and its checksum file appear under
// their final names only when complete.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "baker/api/v1alpha1/types.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace ova {

// ---------------------------------------------------------------- packaging

errors::Error Bake(const v1alpha1::Image& image, const std::string& artifactsDir);

// "<name>-disk1.vmdk".
std::string GenerateVMDKNameFromMetadata(const std::string& imageName);

// Obtains the raw disk (cached, or built by the disk orchestration) and
// converts it into <artifactsDir>/<vmdkName>.
errors::Error CreateVMDK(const std::string& vmdkName, const std::string& artifactsDir, const std::string& imageName,
                         const v1alpha1::Spec& spec);

// ---------------------------------------------------------------- release metadata paths

struct DAXMetadata {
  std::string DAXMetadataPath;          // the release configuration folder
  std::string KubernetesConfigPath;     // kubernetes_config.json in it
  std::string CustomOVFPropertiesPath;  // custom_ovf_properties.json beside it
  void InitializeDefaultPaths();
};

DAXMetadata NewDAXMetadata();

// Builds the custom OVF properties from the release configuration folder and
// writes them to `customPropertiesPath`.
errors::Error CreateOVFProperties(const std::string& kubernetesConfigPath, const std::string& metadataFolder,
                                  const std::string& customPropertiesPath);

// ---------------------------------------------------------------- internals
// Exposed for the tests and the benchmarks; callers outside this package use
// the operations above.

// Renames the release configuration in `metadataFolder` after `suffix` and
// checks that `artifactsDir` carries one of the generated OS image names.
errors::Error updateDAXMetadata(const std::string& osImageName, const std::string& metadataFolder,
                                const std::string& suffix, const std::string& artifactsDir);

// The parts joined with "-", then "-" and as much of `suffix` as keeps the
// result within 63 characters (nothing when the base alone leaves no room).
std::string formatName(const std::string& suffix, const std::vector<std::string>& parts);

// What the walk of the "config" folder finds.
struct FolderInventory {
  std::string kubernetesVersionName;  // spec.kubernetes.version, "+" as "---"
  std::string oldReleaseName;
  std::string newReleaseName;
  std::string newReleaseVersion;
  std::string releasePath;
  std::string bootstrapTemplatePath;
  std::vector<std::string> osImagePaths;
  std::vector<std::string> otherPaths;
  std::string staticResourcesPath;  // empty when the file does not exist
};
Result<FolderInventory> configFolderWalk(const std::string& metadataFolder, const std::string& suffix);
errors::Error updateStaticResourcesFile(const std::string& path, const std::string& oldName,
                                        const std::string& newName, const std::string& newVersion);

// The suffix of an artifacts directory ".../os-v1.33.1---build.1-tag-x.2" ("x.2").
Result<std::string> getdaxSuffix(const std::string& artifactsDir);

// Appends "<working directory>/bin" to this process's PATH.
errors::Error setPath();

// Custom OVF property encodings.
Result<std::string> compressAndBase64Encode(std::string_view text);
std::string convertToXML(std::string_view text);

struct VMDKFile {
  std::string Name;
  int64_t Size = 0;
  std::string StreamName;
  int64_t StreamSize = 0;
};

// The OVF descriptor template and the template of the fixed release properties.
extern const char* const kOVFTemplate;
extern const char* const kPropertiesTemplate;
// The end-user licence agreement carried in the descriptor (plain text).
extern const char* const kEULA;

// Writes B.ovf, B.mf, B.ova and B.ova.sha256 into `artifactsDir` (B being the
// manifest's build name), changing into it for the duration.
errors::Error buildOVA(const std::string& vmxVersion, const std::string& eula, const std::string& ovfTemplate,
                       const std::string& vmdkName, const std::string& customPropertiesPath,
                       const std::string& manifestPath, const std::string& artifactsDir);

// The archive and its checksum file for files in the working directory, in
// archive order; the archive is written under a temporary name and renamed
// when complete, and hashed while it is written.
errors::Error createOVA(const std::string& ovaName, const std::string& ovfName, const std::vector<std::string>& files);

}  // namespace ova
