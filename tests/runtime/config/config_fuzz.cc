// Any file content: reading must not crash, and the typed record read in one
// pass over the text must equal the one converted from the tree that the node
// readers hand out, errors word for word. Adding the default feature flags
// must not crash, and must go the same way on the tree that holds only the
// top-level entry they go in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/config/config.h"
#include "runtime/config/paths.h"
#include "runtime/config/types/document.h"

namespace {

[[noreturn]] void differ(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n--- one pass\n%.*s\n--- from the tree\n%.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

const types::DocNode* firstValue(const types::DocNode& m, std::string_view key) {
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    if (m.children[i].IsScalar() && m.children[i].value == key) return &m.children[i + 1];
  }
  return nullptr;
}

void checkFlags(Result<types::DocNode>& tree, std::string_view text) {
  auto part = config::internal::ParseClientConfigNodePart(text, "clientOptions");
  if (tree.ok() != part.ok() || (!tree.ok() && tree.error().Message() != part.error().Message())) {
    differ("the part's reading differs", part ? "" : part.error().Message(), tree ? "" : tree.error().Message());
  }
  if (!tree) return;
  const std::map<std::string, bool> flags{{"features.global.x", true}};
  auto errTree = config::AddDefaultFeatureFlags(*tree, "p", flags);
  auto errPart = config::AddDefaultFeatureFlags(*part, "p", flags);
  if (errTree.Message() != errPart.Message()) differ("adding the flags differs", errPart.Message(), errTree.Message());
  const types::DocNode *a = firstValue(*part, "clientOptions"), *b = firstValue(*tree, "clientOptions");
  if ((a == nullptr) != (b == nullptr) || (a != nullptr && !yaml::SameContent(*a, *b))) {
    differ("the flags' entry differs", "", "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto direct = config::ParseClientConfig(text);
  auto tree = config::ParseClientConfigNode(text);
  Result<types::ClientConfig> fromTree = tree ? config::ConvertNodeToClientConfig(*tree) : tree.error();
  if (direct.ok() != fromTree.ok()) {
    differ("one read failed, the other did not", direct ? "" : direct.error().Message(),
           fromTree ? "" : fromTree.error().Message());
  }
  if (!direct.ok()) {
    if (direct.error().Message() != fromTree.error().Message()) {
      differ("the errors differ", direct.error().Message(), fromTree.error().Message());
    }
  } else if (!yaml::SameContent(types::EncodeClientConfig(*direct), types::EncodeClientConfig(*fromTree))) {
    differ("the records differ", "", "");
  }
  checkFlags(tree, text);
  return 0;
}
