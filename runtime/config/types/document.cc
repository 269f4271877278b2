#include "runtime/config/types/document.h"

#include <yaml.h>

#include <cstring>
#include <map>
#include <memory>

#include "platform/strfmt/strfmt.h"

namespace types {

namespace {

const std::string kYAMLTagPrefix = "tag:yaml.org,2002:";
const std::string kNullTag = "tag:yaml.org,2002:null";
constexpr size_t kMaxDepth = 10000;

bool isNullText(const char* s, size_t n) {
  switch (n) {
    case 0:
      return true;
    case 1:
      return s[0] == '~';
    case 4:
      return std::memcmp(s, "null", 4) == 0 || std::memcmp(s, "Null", 4) == 0 || std::memcmp(s, "NULL", 4) == 0;
    default:
      return false;
  }
}

std::string tagOf(const yaml_char_t* tag) { return tag ? reinterpret_cast<const char*>(tag) : std::string(); }

// Builds the tree bottom-up: open collections wait on a stack and are attached
// to their parent when they end.
class Builder {
 public:
  bool done() const { return done_; }
  DocNode take() { return std::move(root_); }

  errors::Error handle(const yaml_event_t& e) {
    int line = static_cast<int>(e.start_mark.line) + 1;
    switch (e.type) {
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        done_ = true;
        return {};
      case YAML_SCALAR_EVENT: {
        DocNode n;
        n.line = line;
        if (e.data.scalar.tag) n.tag = tagOf(e.data.scalar.tag);
        const char* text = reinterpret_cast<const char*>(e.data.scalar.value);
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        bool isNull = n.tag.empty() ? n.plain && isNullText(text, e.data.scalar.length) : n.tag == kNullTag;
        if (isNull) {
          n.kind = DocNode::Kind::Null;
        } else {
          n.kind = DocNode::Kind::Scalar;
          n.value.assign(text, e.data.scalar.length);
        }
        remember(e.data.scalar.anchor, n);
        attach(std::move(n));
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        DocNode n;
        n.line = line;
        n.kind = seq ? DocNode::Kind::Sequence : DocNode::Kind::Mapping;
        n.tag = tagOf(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        n.flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                     : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        n.children.reserve(seq ? 2 : 8);  // most mappings hold a handful of keys
        // Every later step walks the tree recursively: bound the nesting.
        if (open_.size() >= kMaxDepth) return strfmt::Errorf("yaml: line %d: exceeded max depth of %d", line, kMaxDepth);
        open_.push_back(std::move(n));
        anchors_.push_back(tagOf(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor));
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        DocNode n = std::move(open_.back());
        open_.pop_back();
        std::string anchor = std::move(anchors_.back());
        anchors_.pop_back();
        if (!anchor.empty()) named_[anchor] = n;
        attach(std::move(n));
        return {};
      }
      case YAML_ALIAS_EVENT: {
        std::string name = tagOf(e.data.alias.anchor);
        auto it = named_.find(name);
        if (it == named_.end()) return strfmt::Errorf("yaml: line %d: unknown anchor '%s' referenced", line, name);
        attach(it->second);
        return {};
      }
      default:
        return {};
    }
  }

 private:
  void remember(const yaml_char_t* anchor, const DocNode& n) {
    if (anchor) named_[tagOf(anchor)] = n;
  }
  void attach(DocNode n) {
    if (open_.empty()) root_ = std::move(n);
    else open_.back().children.push_back(std::move(n));
  }

  std::vector<DocNode> open_;
  std::vector<std::string> anchors_;
  std::map<std::string, DocNode> named_;
  DocNode root_;
  bool done_ = false;
};

}  // namespace

std::string DocNode::ShortTag() const {
  switch (kind) {
    case Kind::Sequence:
      return "!!seq";
    case Kind::Mapping:
      return "!!map";
    case Kind::Null:
      return "!!null";
    case Kind::Scalar:
      break;
  }
  if (tag.rfind(kYAMLTagPrefix, 0) == 0) return "!!" + tag.substr(kYAMLTagPrefix.size());
  if (!tag.empty() && tag != "!" && tag != "?") return tag;
  if (!plain || tag == "!") return "!!str";
  static const char* const kBools[] = {"true", "True", "TRUE", "false", "False", "FALSE"};
  for (const char* b : kBools) {
    if (value == b) return "!!bool";
  }
  if (!value.empty()) {
    size_t i = (value[0] == '-' || value[0] == '+') ? 1 : 0;
    bool number = i < value.size(), dot = false;
    for (size_t j = i; j < value.size() && number; ++j) {
      if (value[j] == '.' && !dot) dot = true;
      else if (value[j] < '0' || value[j] > '9') number = false;
    }
    if (number) return dot ? "!!float" : "!!int";
  }
  return "!!str";
}

Result<DocNode> ParseDocument(std::string_view data) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return errors::New("yaml: cannot initialise the parser");
  std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(data.data()), data.size());

  Builder builder;
  while (!builder.done()) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      const char* problem = parser.problem ? parser.problem : "unknown problem parsing YAML content";
      return strfmt::Errorf("yaml: line %d: %s", static_cast<int>(parser.problem_mark.line) + 1, problem);
    }
    errors::Error err = builder.handle(event);
    yaml_event_delete(&event);
    if (err) return err;
  }
  return builder.take();
}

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
