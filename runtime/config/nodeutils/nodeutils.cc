#include "runtime/config/nodeutils/nodeutils.h"

namespace nodeutils {

const errors::Error ErrNodeNotFound = errors::New("node not found");

Option WithForceCreate() {
  return [](CfgNode& c) { c.ForceCreate = true; };
}

Option WithKeys(std::vector<Key> keys) {
  return [keys = std::move(keys)](CfgNode& c) { c.Keys = keys; };
}

namespace {

YAML::Node newNode(const Key& key) {
  switch (key.Type) {
    case YAML::NodeType::Sequence:
      return YAML::Node(YAML::NodeType::Sequence);
    case YAML::NodeType::Scalar:
      return YAML::Node(key.Value);
    default: {
      YAML::Node m(YAML::NodeType::Map);
      m.SetStyle(YAML::EmitterStyle::Block);
      return m;
    }
  }
}

// The value under the first key equal to `name`, or an undefined node.
YAML::Node lookup(const YAML::Node& mapping, const std::string& name) {
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == name) return it->second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

}  // namespace

Result<YAML::Node> FindNode(YAML::Node root, const std::vector<Option>& opts) {
  CfgNode cfg;
  for (const auto& opt : opts) opt(cfg);

  try {
    // Handles are rebound with reset(): assigning one node to another would
    // overwrite the first one's content in the tree.
    YAML::Node current;
    current.reset(root);
    for (const auto& key : cfg.Keys) {
      if (current.IsNull() && cfg.ForceCreate) current = YAML::Node(YAML::NodeType::Map);  // in place
      if (!current.IsMap()) return ErrNodeNotFound;
      if (cfg.ForceCreate) current.SetStyle(YAML::EmitterStyle::Block);

      YAML::Node next;
      next.reset(lookup(current, key.Name));
      if (!next.IsDefined()) {
        if (!cfg.ForceCreate) return ErrNodeNotFound;
        next.reset(newNode(key));
        current.force_insert(YAML::Node(key.Name), next);
      } else if (next.IsNull() && cfg.ForceCreate && key.Type != YAML::NodeType::Null) {
        next = newNode(key);  // replaces the empty value in place
      } else if (next.Type() != key.Type) {
        return ErrNodeNotFound;
      }
      current.reset(next);
    }
    if (cfg.ForceCreate && current.IsMap()) current.SetStyle(YAML::EmitterStyle::Block);
    return current;
  } catch (const std::exception&) {
    return ErrNodeNotFound;
  }
}

}  // namespace nodeutils
