#include "baker/bakery/buildkit_baker.h"
#include "baker/bakery/validation.h"
#include "baker/bakery/wmi_baker.h"

namespace bakery {

WMIBaker NewWMIBaker() { return WMIBaker({kOSWindows}); }

errors::Error WMIBaker::ValidateConfig(const BakeConfig& config) const {
  return bakery::ValidateConfig(supportedOSTypes_, config);
}

BuildkitBaker NewBuildkitBaker() { return BuildkitBaker({kOSUbuntu, kOSQuarra, kOSRHEL}); }

errors::Error BuildkitBaker::ValidateConfig(const BakeConfig& config) const {
  return bakery::ValidateConfig(supportedOSTypes_, config);
}

}  // namespace bakery
