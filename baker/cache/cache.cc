#include "baker/cache/cache.h"

#include "platform/tar/tar.h"

namespace cache {

errors::Error Clear() {
  // The tar root removes without following links, so a link inside the
  // cache never leads the clearing outside it.
  auto root = tar::Root::Open(Dir, /*create=*/false);
  if (!root) return root.error();
  auto names = root->List("");
  if (!names) return names.error();
  for (const auto& name : *names) {
    if (auto err = root->RemoveAll(name)) return err;
  }
  return {};
}

}  // namespace cache
