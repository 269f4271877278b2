// The Windows baker (bakery type "wmi"): builds a Windows node disk on the
// Hyper-V host. It serves the OS type windows.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "baker/bakery/bakery.h"
#include "baker/bakery/wmi/unattend.h"

namespace bakery {

class WMIBaker : public Baker {
 public:
  explicit WMIBaker(std::vector<OSType> supported) : supportedOSTypes_(std::move(supported)) {}

  // Applies Windows and the answer files to the partition config.TargetLetter,
  // installs the Kubernetes programs, cloudbase-init's files and containerd,
  // and writes manifest.json. The context is not used.
  errors::Error Bake(const Context& ctx, const BakeConfig& config) override;
  std::vector<OSType> GetSupportedOSTypes() const override { return supportedOSTypes_; }
  // The image configuration rules against ["windows"].
  errors::Error ValidateConfig(const BakeConfig& config) const override;

 private:
  std::vector<OSType> supportedOSTypes_;
};

// A Windows baker supporting ["windows"].
WMIBaker NewWMIBaker();

// The product key and local accounts of the phase-2 answer file: empty
// without windowsProperties, otherwise copied one to one.
std::pair<std::string, std::vector<wmi::UnattendLocalAccount>> generateUnattendPhase2(const BakeConfig& config);

// Warns about the settings a Windows image ignores: sysctls, kernel parameters
// and custom packages (one warning each, with their counts).
void WarnUnsupportedOnWindows(const std::vector<v1alpha1::Sysctl>& sysctls,
                              const std::vector<v1alpha1::KernelParameter>& kernelParameters,
                              const std::optional<v1alpha1::PackageSpec>& packages);

}  // namespace bakery
