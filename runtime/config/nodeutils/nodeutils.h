// Paths into a YAML document tree, so that parts of the host's configuration can
// be found (or made) without losing what the typed record does not know.
//
//   auto node = nodeutils::FindNode(root, {nodeutils::WithForceCreate(),
//       nodeutils::WithKeys({{"clientOptions", "", yaml::RawNode::Kind::Mapping},
//                            {"features", "", yaml::RawNode::Kind::Mapping}})});
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "platform/yaml/reader.h"

namespace nodeutils {

// The failure when a path cannot be followed (or made).
extern const errors::Error ErrNodeNotFound;  // "node not found"

// One step of a path: the mapping key `Name`, and the kind of node expected
// under it. When the step is created, a scalar gets the text `Value`.
struct Key {
  std::string Name;
  std::string Value;
  yaml::RawNode::Kind Type = yaml::RawNode::Kind::Mapping;
};

// Search settings.
struct CfgNode {
  bool ForceCreate = false;  // create missing nodes along the path
  std::vector<Key> Keys;     // the path
};

using Option = std::function<void(CfgNode&)>;

Option WithForceCreate();
Option WithKeys(std::vector<Key> keys);

// Follows the path from `root` (a mapping) and returns the node at its end,
// inside the tree: changes to it change the tree (until the tree's collections
// above it change).
//
// Each step looks for the first key equal to Key.Name. A missing step fails
// with ErrNodeNotFound, or, with ForceCreate, is appended as a plain key and a
// new node of Key.Type. A null node on the path counts as an empty mapping when
// creating. A step whose node is of another kind than Key.Type, or a path through
// a node that is not a mapping, fails with ErrNodeNotFound. With ForceCreate the
// mappings along the path (the root included) are set to block style.
Result<yaml::RawNode*> FindNode(yaml::RawNode& root, const std::vector<Option>& opts);

}  // namespace nodeutils
