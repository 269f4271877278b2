#include "runtime/config/config.h"
#include "runtime/config/nodeutils/nodeutils.h"

namespace config {

errors::Error AddDefaultFeatureFlags(YAML::Node root, const std::string& plugin,
                                     const std::map<std::string, bool>& defaults) {
  using nodeutils::Key;
  auto flags = nodeutils::FindNode(root, {nodeutils::WithForceCreate(),
                                          nodeutils::WithKeys({Key{"clientOptions", "", YAML::NodeType::Map},
                                                               Key{"features", "", YAML::NodeType::Map},
                                                               Key{plugin, "", YAML::NodeType::Map}})});
  if (!flags) return nodeutils::ErrNodeNotFound;

  try {
    for (const auto& [feature, enabled] : defaults) {
      bool present = false;
      for (auto it = flags->begin(); it != flags->end() && !present; ++it) {
        present = it->first.IsScalar() && it->first.Scalar() == feature;
      }
      // A value the user (or the host) has set wins over the plug-in's default.
      if (present) continue;
      YAML::Node key(feature);
      key.SetTag("tag:yaml.org,2002:str");
      YAML::Node value(enabled ? "true" : "false");
      value.SetTag("tag:yaml.org,2002:str");
      flags->force_insert(key, value);
    }
  } catch (const std::exception&) {
    return nodeutils::ErrNodeNotFound;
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
