// The bakery: the flat bake configuration handed to the bakers, the baker
// interface, the choice of a baker by bakery type, and Bake, which creates the
// baker, has it validate the configuration and runs it.
//
//   bakery::BakeConfig config;  // filled by the disk orchestration
//   config.BakeryType = bakery::kBakeryTypeWMI;
//   if (auto err = bakery::Bake(bakery::Context::Background(), config)) ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "baker/api/v1alpha1/types.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace bakery {

using BakeryType = std::string;  // "wmi" or "buildkit"
using OSType = std::string;      // an OS name as in osSpec.name

inline constexpr const char* kBakeryTypeWMI = "wmi";
inline constexpr const char* kBakeryTypeBuildkit = "buildkit";

inline constexpr const char* kOSWindows = "windows";
inline constexpr const char* kOSUbuntu = "ubuntu";
inline constexpr const char* kOSQuarra = "quarra";
inline constexpr const char* kOSRHEL = "rhel";

// What a bake runs under. It is handed to the baker unchanged.
struct Context {
  static Context Background() { return Context{}; }
};

// Everything a baker needs, flattened from the image configuration and the
// disk being built. Passed by value; a baker does not keep it.
struct BakeConfig {
  std::string OSName;
  std::string OSVersion;
  std::string OSImage;
  std::string DiskSize;  // quantity text; the Windows producer writes bytes
  bakery::BakeryType BakeryType;
  std::string KubernetesDistributionImage;
  std::string ArtifactsDir;
  std::string CARoot;  // CA root certificates for the Linux OS builder
  std::optional<v1alpha1::PackageSpec> CustomPackages;
  std::optional<v1alpha1::RepositorySpec> CustomRepositorySpec;
  std::vector<v1alpha1::Sysctl> Sysctls;
  std::vector<v1alpha1::KernelParameter> KernelParameters;
  std::vector<v1alpha1::ServiceOpts> Services;
  std::string TargetLetter;  // drive letter of the Windows partition, no colon
  std::string GToolsPath;
  std::optional<v1alpha1::WindowsProperties> WindowsProperties;
  std::string MetadataName;
};

class Baker {
 public:
  virtual ~Baker() = default;
  // Bakes the OS onto the target and writes the release image metadata.
  virtual errors::Error Bake(const Context& ctx, const BakeConfig& config) = 0;
  virtual std::vector<OSType> GetSupportedOSTypes() const = 0;
  // Success for a configuration this baker can bake.
  virtual errors::Error ValidateConfig(const BakeConfig& config) const = 0;
};

// Chooses a baker by bakery type; holds no state.
class BakeryFactory {
 public:
  // "wmi" → the Windows baker, "buildkit" → the BuildKit baker (exact match);
  // anything else: "unsupported bakery type: <type>".
  Result<std::unique_ptr<Baker>> CreateBaker(const BakeryType& type) const;
};

BakeryFactory NewBakeryFactory();

// Creates the baker for config.BakeryType ("failed to create baker: %w"),
// validates the configuration with it ("invalid configuration: %w") and runs
// it; the baker's own error is returned unchanged.
errors::Error Bake(const Context& ctx, const BakeConfig& config);

// The bakery type that bakes `osName`: the Windows baker for windows, the
// BuildKit baker for every other OS.
BakeryType BakeryTypeFor(const std::string& osName);

// The flat bake configuration of an image document (disk-specific fields
// empty; the disk size in its canonical quantity text).
BakeConfig BakeConfigOf(const v1alpha1::Image& image, const std::string& artifactsDir);

}  // namespace bakery
