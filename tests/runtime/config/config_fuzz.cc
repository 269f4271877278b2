// Any file content: reading must not crash, and the typed record decoded
// straight from the parsed document must equal the one decoded from the tree
// that the node readers hand out; adding the default feature flags to that
// tree must not crash either.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/config/config.h"
#include "runtime/config/types/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = config::ParseClientConfigNode(text);
  auto doc = types::ParseDocument(text);
  if (!tree) return 0;
  auto fromTree = config::ConvertNodeToClientConfig(*tree);
  if (!doc) std::abort();  // the tree came from the same parse
  if (doc->IsNull()) return 0;
  auto fromDoc = types::DecodeClientConfig(*doc);
  if (fromTree.ok() != fromDoc.ok()) std::abort();
  if (fromTree.ok() &&
      !yaml::SameContent(types::EncodeClientConfig(*fromTree), types::EncodeClientConfig(*fromDoc))) {
    std::abort();
  }
  (void)config::AddDefaultFeatureFlags(*tree, "p", {{"features.global.x", true}});
  return 0;
}
