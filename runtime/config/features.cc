#include "runtime/config/config.h"
#include "runtime/config/nodeutils/nodeutils.h"
#include "runtime/config/paths.h"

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
  // The file is read and parsed before the lock is taken, so that a
  // configuration that cannot be read or parsed fails without ever holding the
  // lock the host and other plug-ins wait on.
  auto checked = internal::ReadClientConfigFile();
  if (!checked) return checked.error();
  auto checkedRoot = ParseClientConfigNode(*checked);
  if (!checkedRoot) return checkedRoot.error();

  AcquireWoxConfigLock();
  struct Unlock {
    ~Unlock() { ReleaseWoxConfigLock(); }
  } unlock;

  // Read again under the lock: the host may have rewritten the file meanwhile.
  // The same bytes need no second parse.
  auto data = internal::ReadClientConfigFile();
  if (!data) return data.error();
  auto root = *data == *checked ? std::move(checkedRoot) : ParseClientConfigNode(*data);
  if (!root) return root.error();
  // The defaults live in this process's copy only: the host owns the file and
  // this program never rewrites it.
  return AddDefaultFeatureFlags(*root, plugin, defaults);
}

}  // namespace config
