// The Windows baker's bake pipeline. This build does not carry it yet; the
// file is replaced when the Windows image builder lands.
#include "baker/bakery/wmi_baker.h"
#include "platform/errors/error.h"

namespace bakery {

errors::Error WMIBaker::Bake(const Context&, const BakeConfig&) {
  return errors::New("windows image baking is not available in this build");
}

}  // namespace bakery
