// The packager of this build: the OVA packaging step.
#include "baker/cmd/packager.h"
#include "baker/ova/ova.h"

namespace cmd {

namespace {

class OVAPackager : public Packager {
 public:
  errors::Error Bake(const v1alpha1::Image& config, const std::string& artifactsDir) override {
    return ova::Bake(config, artifactsDir);
  }
};

}  // namespace

std::shared_ptr<Packager> DefaultPackager() { return std::make_shared<OVAPackager>(); }

}  // namespace cmd
