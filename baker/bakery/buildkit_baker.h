// The BuildKit baker (bakery type "buildkit"): describes Linux node images as a
// build graph. It serves the OS types ubuntu, quarra and rhel.
#pragma once

#include <vector>

#include "baker/bakery/bakery.h"
#include "platform/buildkit/llb.h"

namespace bakery {

class BuildkitBaker : public Baker {
 public:
  explicit BuildkitBaker(std::vector<OSType> supported) : supportedOSTypes_(std::move(supported)) {}

  errors::Error Bake(const Context& ctx, const BakeConfig& config) override;
  std::vector<OSType> GetSupportedOSTypes() const override { return supportedOSTypes_; }
  // The image configuration rules against ["ubuntu", "quarra", "rhel"].
  errors::Error ValidateConfig(const BakeConfig& config) const override;

 private:
  std::vector<OSType> supportedOSTypes_;
};

// A BuildKit baker supporting ["ubuntu", "quarra", "rhel"].
BuildkitBaker NewBuildkitBaker();

// Applies systemd service settings to a state: for each service, in order,
// unmask, enable (with --force when overridden) or disable, then mask, each a
// systemctl command run in the image. Only ubuntu, quarra and rhel (any letter
// case) have systemd; an empty list changes nothing on any OS.
Result<buildkit::State> CustomiseServices(const std::vector<v1alpha1::ServiceOpts>& services,
                                          const std::string& osName, const buildkit::State& state);

}  // namespace bakery
