// The Windows baker (bakery type "wmi"): builds a Windows node disk on the
// Hyper-V host. It serves the OS type windows.
#pragma once

#include <vector>

#include "baker/bakery/bakery.h"

namespace bakery {

class WMIBaker : public Baker {
 public:
  explicit WMIBaker(std::vector<OSType> supported) : supportedOSTypes_(std::move(supported)) {}

  errors::Error Bake(const Context& ctx, const BakeConfig& config) override;
  std::vector<OSType> GetSupportedOSTypes() const override { return supportedOSTypes_; }
  // The image configuration rules against ["windows"].
  errors::Error ValidateConfig(const BakeConfig& config) const override;

 private:
  std::vector<OSType> supportedOSTypes_;
};

// A Windows baker supporting ["windows"].
WMIBaker NewWMIBaker();

}  // namespace bakery
