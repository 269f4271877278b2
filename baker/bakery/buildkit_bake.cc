// The BuildKit baker's bake pipeline. This build does not carry it yet; the
// file is replaced when the Linux build-graph pipeline lands.
#include "baker/bakery/buildkit_baker.h"
#include "platform/errors/error.h"

namespace bakery {

errors::Error BuildkitBaker::Bake(const Context&, const BakeConfig&) {
  return errors::New("linux image baking is not available in this build");
}

}  // namespace bakery
