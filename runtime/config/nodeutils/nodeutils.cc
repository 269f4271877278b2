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

using Node = yaml::RawNode;

Node newNode(const Key& key) {
  Node n;
  switch (key.Type) {
    case Node::Kind::Sequence:
      n.kind = Node::Kind::Sequence;
      break;
    case Node::Kind::Scalar:
      n.kind = Node::Kind::Scalar;
      n.value = key.Value;
      break;
    case Node::Kind::Null:
    case Node::Kind::Mapping:
      n.kind = Node::Kind::Mapping;  // a mapping unless a sequence or scalar is asked for
      break;
  }
  return n;
}

// The value under the first key equal to `name`, or nullptr.
Node* lookup(Node& mapping, const std::string& name) {
  for (size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    const Node& k = mapping.children[i];
    if (k.IsScalar() && k.value == name) return &mapping.children[i + 1];
  }
  return nullptr;
}

}  // namespace

Result<Node*> FindNode(Node& root, const std::vector<Option>& opts) {
  CfgNode cfg;
  for (const auto& opt : opts) opt(cfg);

  Node* current = &root;
  for (const auto& key : cfg.Keys) {
    if (current->IsNull() && cfg.ForceCreate) {
      *current = Node();  // in place
      current->kind = Node::Kind::Mapping;
    }
    if (!current->IsMapping()) return ErrNodeNotFound;
    if (cfg.ForceCreate) current->flow = false;

    Node* next = lookup(*current, key.Name);
    if (!next) {
      if (!cfg.ForceCreate) return ErrNodeNotFound;
      Node name;
      name.kind = Node::Kind::Scalar;
      name.value = key.Name;
      current->children.push_back(std::move(name));
      current->children.push_back(newNode(key));
      next = &current->children.back();
    } else if (next->IsNull() && cfg.ForceCreate && key.Type != Node::Kind::Null) {
      *next = newNode(key);  // replaces the empty value in place
    } else if (next->kind != key.Type) {
      return ErrNodeNotFound;
    }
    current = next;
  }
  if (cfg.ForceCreate && current->IsMapping()) current->flow = false;
  return current;
}

}  // namespace nodeutils
