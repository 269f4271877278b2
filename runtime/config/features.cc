#include "runtime/config/config.h"
#include "runtime/config/nodeutils/nodeutils.h"
#include "runtime/config/paths.h"

namespace config {

namespace {
constexpr std::string_view kClientOptionsKey = "clientOptions";
}  // namespace

errors::Error AddDefaultFeatureFlags(types::DocNode& root, const std::string& plugin,
                                     const std::map<std::string, bool>& defaults) {
  using nodeutils::Key;
  constexpr auto kMapping = types::DocNode::Kind::Mapping;
  auto found = nodeutils::FindNode(root, {nodeutils::WithForceCreate(),
                                          nodeutils::WithKeys({Key{std::string(kClientOptionsKey), "", kMapping},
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
  // The file is read and parsed before the lock is taken, so that a
  // configuration that cannot be read or parsed fails without ever holding the
  // lock the host and other plug-ins wait on. Only the entry the flags go in
  // is kept as a tree: the rest is read for its errors.
  auto checked = internal::ReadClientConfigFile();
  if (!checked) return checked.error();
  auto checkedRoot = internal::ParseClientConfigNodePart(*checked, kClientOptionsKey);
  if (!checkedRoot) return checkedRoot.error();

  AcquireWoxConfigLock();
  struct Unlock {
    ~Unlock() { ReleaseWoxConfigLock(); }
  } unlock;

  // Read again under the lock: the host may have rewritten the file meanwhile.
  // The same bytes need no second parse.
  auto data = internal::ReadClientConfigFile();
  if (!data) return data.error();
  auto root =
      *data == *checked ? std::move(checkedRoot) : internal::ParseClientConfigNodePart(*data, kClientOptionsKey);
  if (!root) return root.error();
  // The defaults live in this process's copy only: the host owns the file and
  // this program never rewrites it.
  return AddDefaultFeatureFlags(*root, plugin, defaults);
}

}  // namespace config
