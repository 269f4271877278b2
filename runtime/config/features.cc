#include "runtime/config/config.h"
#include "runtime/config/nodeutils/nodeutils.h"

namespace config {

errors::Error AddDefaultFeatureFlags(types::DocNode& root, const std::string& plugin,
                                     const std::map<std::string, bool>& defaults) {
  using nodeutils::Key;
  constexpr auto kMapping = types::DocNode::Kind::Mapping;
  auto found = nodeutils::FindNode(root, {nodeutils::WithForceCreate(),
                                          nodeutils::WithKeys({Key{"clientOptions", "", kMapping},
                                                               Key{"features", "", kMapping},
                                                               Key{plugin, "", kMapping}})});
  if (!found) return nodeutils::ErrNodeNotFound;
  types::DocNode& flags = **found;

  auto text = [](std::string s) {
    types::DocNode n;
    n.kind = types::DocNode::Kind::Scalar;
    n.tag = "tag:yaml.org,2002:str";
    n.value = std::move(s);
    return n;
  };
  for (const auto& [feature, enabled] : defaults) {
    bool present = false;
    for (size_t i = 0; i + 1 < flags.children.size() && !present; i += 2) {
      present = flags.children[i].IsScalar() && flags.children[i].value == feature;
    }
    // A value the user (or the host) has set wins over the plug-in's default.
    if (present) continue;
    flags.children.push_back(text(feature));
    flags.children.push_back(text(enabled ? "true" : "false"));
  }
  return {};
}

errors::Error ConfigureDefaultFeatureFlagsIfMissing(const std::string& plugin,
                                                    const std::map<std::string, bool>& defaults) {
  AcquireWoxConfigLock();
  struct Unlock {
    ~Unlock() { ReleaseWoxConfigLock(); }
  } unlock;

  auto root = GetClientConfigNodeNoLock();
  if (!root) return root.error();
  // The defaults live in this process's copy only: the host owns the file and
  // this program never rewrites it.
  return AddDefaultFeatureFlags(*root, plugin, defaults);
}

}  // namespace config
