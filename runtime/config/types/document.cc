#include "runtime/config/types/document.h"

namespace types {

Result<DocNode> ParseDocument(std::string_view data) { return yaml::ReadFirst(data); }

namespace {

YAML::Node scalarOrNull(const DocNode& n) {
  if (n.IsNull()) return YAML::Node(YAML::NodeType::Null);
  YAML::Node out(n.value);
  out.SetTag(!n.tag.empty() ? n.tag : n.plain ? "?" : "!");
  return out;
}

YAML::Node emptyCollection(const DocNode& n) {
  YAML::Node out(n.IsSequence() ? YAML::NodeType::Sequence : YAML::NodeType::Map);
  if (!n.tag.empty()) out.SetTag(n.tag);
  out.SetStyle(n.flow ? YAML::EmitterStyle::Flow : YAML::EmitterStyle::Block);
  return out;
}

// Fills `out` top-down: each collection joins its parent before it is filled,
// so that every new node merges into the one large node store instead of
// whole subtrees merging into each other (about twice as fast on big files).
void fill(YAML::Node out, const DocNode& n) {
  auto convert = [](const DocNode& c, auto&& attach) {
    if (c.IsSequence() || c.IsMapping()) {
      YAML::Node child = emptyCollection(c);
      attach(child);
      fill(child, c);
    } else {
      attach(scalarOrNull(c));
    }
  };
  if (n.IsSequence()) {
    for (const auto& c : n.children) convert(c, [&](const YAML::Node& v) { out.push_back(v); });
  } else {
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      convert(n.children[i + 1], [&](const YAML::Node& v) { out.force_insert(ToYAML(n.children[i]), v); });
    }
  }
}

}  // namespace

YAML::Node ToYAML(const DocNode& n) {
  if (!n.IsSequence() && !n.IsMapping()) return scalarOrNull(n);
  YAML::Node out = emptyCollection(n);
  fill(out, n);
  return out;
}

DocNode FromYAML(const YAML::Node& y) {
  DocNode n;
  n.line = y.Mark().line >= 0 ? y.Mark().line + 1 : 0;
  const std::string& tag = y.Tag();
  n.tag = (tag == "?" || tag == "!") ? "" : tag;
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      n.kind = DocNode::Kind::Null;
      break;
    case YAML::NodeType::Scalar:
      n.kind = DocNode::Kind::Scalar;
      n.value = y.Scalar();
      n.plain = tag != "!";
      break;
    case YAML::NodeType::Sequence:
      n.kind = DocNode::Kind::Sequence;
      n.flow = y.Style() == YAML::EmitterStyle::Flow;
      for (const auto& c : y) n.children.push_back(FromYAML(c));
      break;
    case YAML::NodeType::Map:
      n.kind = DocNode::Kind::Mapping;
      n.flow = y.Style() == YAML::EmitterStyle::Flow;
      for (auto it = y.begin(); it != y.end(); ++it) {
        n.children.push_back(FromYAML(it->first));
        n.children.push_back(FromYAML(it->second));
      }
      break;
  }
  return n;
}

}  // namespace types
