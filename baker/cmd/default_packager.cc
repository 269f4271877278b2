// The packager of this build. OVA packaging is not part of it yet, so the run
// stops at the packaging call with a clear error; this file is replaced when
// the packager lands.
#include "baker/cmd/packager.h"

namespace cmd {

namespace {

class UnavailablePackager : public Packager {
 public:
  errors::Error Bake(const v1alpha1::Image&, const std::string&) override {
    return errors::New("packaging is not available in this build");
  }
};

}  // namespace

std::shared_ptr<Packager> DefaultPackager() { return std::make_shared<UnavailablePackager>(); }

}  // namespace cmd
