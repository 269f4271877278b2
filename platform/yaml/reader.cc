#include "platform/yaml/reader.h"

#include <yaml.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "platform/strfmt/strfmt.h"

namespace yaml {
namespace {

const std::string kYAMLTagPrefix = "tag:yaml.org,2002:";
const std::string kNullTag = "tag:yaml.org,2002:null";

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

std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

// Builds one document bottom-up: open collections wait on a stack and are
// attached to their parent when they end, so nesting costs no stack.
class Builder {
 public:
  explicit Builder(const ReadOptions& opts) : opts_(opts) {}

  bool done() const { return done_; }
  RawNode take() { return std::move(root_); }

  errors::Error handle(const yaml_event_t& e) {
    int line = static_cast<int>(e.start_mark.line) + 1;
    switch (e.type) {
      case YAML_DOCUMENT_END_EVENT:
        done_ = true;
        return {};
      case YAML_SCALAR_EVENT: {
        RawNode n;
        n.line = line;
        if (e.data.scalar.tag) n.tag = str(e.data.scalar.tag);
        const char* text = reinterpret_cast<const char*>(e.data.scalar.value);
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        bool isNull = n.tag.empty() ? n.plain && isNullText(text, e.data.scalar.length) : n.tag == kNullTag;
        n.kind = isNull ? RawNode::Kind::Null : RawNode::Kind::Scalar;
        n.value.assign(text, e.data.scalar.length);
        if (e.data.scalar.anchor) named_[str(e.data.scalar.anchor)] = Anchored{n, 1};
        attach(std::move(n), 1);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        if (static_cast<int>(open_.size()) >= opts_.maxDepth) {
          if (opts_.messages == ReadOptions::Messages::kYAMLv3) {
            return strfmt::Errorf("yaml: exceeded max depth of %d", opts_.maxDepth);
          }
          return strfmt::Errorf("yaml: line %d: exceeded max depth of %d", line, opts_.maxDepth);
        }
        Open o;
        o.node.line = line;
        o.node.kind = seq ? RawNode::Kind::Sequence : RawNode::Kind::Mapping;
        o.node.tag = str(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        o.node.flow = seq ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                          : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        o.anchor = str(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        o.first = pending_.size();
        open_.push_back(std::move(o));
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open o = std::move(open_.back());
        open_.pop_back();
        // The children move from the pending stack into a list of their exact
        // size: one allocation per collection, none wasted or regrown.
        auto first = pending_.begin() + static_cast<std::ptrdiff_t>(o.first);
        o.node.children.reserve(static_cast<size_t>(pending_.end() - first));
        o.node.children.insert(o.node.children.end(), std::make_move_iterator(first),
                               std::make_move_iterator(pending_.end()));
        pending_.erase(first, pending_.end());
        if (!o.anchor.empty()) {
          // Keeping a copy costs as much as making one for an alias.
          if (auto err = spend(o.size)) return err;
          named_[o.anchor] = Anchored{o.node, o.size};
        }
        attach(std::move(o.node), o.size);
        return {};
      }
      case YAML_ALIAS_EVENT: {
        std::string name = str(e.data.alias.anchor);
        auto it = named_.find(name);
        if (it == named_.end()) {
          if (opts_.messages == ReadOptions::Messages::kYAMLv3) {
            return strfmt::Errorf("yaml: unknown anchor '%s' referenced", name);
          }
          return strfmt::Errorf("yaml: line %d: unknown anchor '%s' referenced", line, name);
        }
        // An alias costs as much as the nodes it copies.
        if (auto err = spend(it->second.size)) return err;
        attach(it->second.node, it->second.size);
        return {};
      }
      default:
        return {};
    }
  }

 private:
  struct Open {
    RawNode node;
    std::string anchor;
    int64_t size = 1;  // nodes in this subtree, aliases expanded
    size_t first = 0;  // where its children start in pending_
  };
  struct Anchored {
    RawNode node;
    int64_t size = 1;
  };

  errors::Error spend(int64_t n) {
    copied_ += n;
    if (copied_ > opts_.maxAliasNodes) return errors::New("yaml: document contains excessive aliasing");
    return {};
  }

  void attach(RawNode n, int64_t size) {
    if (open_.empty()) {
      root_ = std::move(n);
      return;
    }
    pending_.push_back(std::move(n));
    open_.back().size += size;
  }

  const ReadOptions& opts_;
  std::vector<Open> open_;
  // The finished children of every open collection, innermost last.
  std::vector<RawNode> pending_;
  std::map<std::string, Anchored> named_;
  RawNode root_;
  int64_t copied_ = 0;  // nodes copied for anchors and aliases
  bool done_ = false;
};

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& opts) : opts_(opts) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next document, or false at the end of the stream.
  Result<bool> Next(RawNode* out) {
    yaml_event_t ev;
    while (true) {
      if (!yaml_parser_parse(&parser_, &ev)) return parserError();
      yaml_event_type_t type = ev.type;
      yaml_event_delete(&ev);
      if (type == YAML_STREAM_END_EVENT) return false;
      if (type == YAML_DOCUMENT_START_EVENT) break;
    }
    Builder b(opts_);
    while (!b.done()) {
      if (!yaml_parser_parse(&parser_, &ev)) return parserError();
      errors::Error err = b.handle(ev);
      yaml_event_delete(&ev);
      if (err) return err;
    }
    *out = b.take();
    return true;
  }

 private:
  errors::Error parserError() const {
    const char* problem = parser_.problem;
    if (opts_.messages == ReadOptions::Messages::kLined) {
      if (!problem) problem = "unknown problem parsing YAML content";
      return strfmt::Errorf("yaml: line %d: %s", static_cast<int>(parser_.problem_mark.line) + 1, problem);
    }
    // gopkg.in/yaml.v3's rule: the problem's line (counted from 1 only for
    // scanner errors), else the context's line, else no line at all.
    if (!problem) problem = "unknown error";
    size_t line = 0;
    if (parser_.problem_mark.line != 0) {
      line = parser_.problem_mark.line;
      if (parser_.error == YAML_SCANNER_ERROR) line++;
    } else if (parser_.context_mark.line != 0) {
      line = parser_.context_mark.line;
    }
    if (line != 0) return strfmt::Errorf("yaml: line %d: %s", line, problem);
    return errors::New(std::string("yaml: ") + problem);
  }

  const ReadOptions& opts_;
  yaml_parser_t parser_{};
};

}  // namespace

std::string RawNode::ShortTag() const {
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

bool SameContent(const RawNode& a, const RawNode& b) {
  if (a.kind != b.kind || a.tag != b.tag || a.value != b.value || a.plain != b.plain || a.flow != b.flow ||
      a.children.size() != b.children.size()) {
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!SameContent(a.children[i], b.children[i])) return false;
  }
  return true;
}

Result<RawNode> ReadFirst(std::string_view text, const ReadOptions& opts) {
  Parser p(text, opts);
  RawNode doc;
  auto more = p.Next(&doc);
  if (!more) return more.error();
  return doc;
}

Result<std::vector<RawNode>> ReadAll(std::string_view text, const ReadOptions& opts) {
  Parser p(text, opts);
  std::vector<RawNode> docs;
  while (true) {
    RawNode doc;
    auto more = p.Next(&doc);
    if (!more) return more.error();
    if (!*more) return docs;
    docs.push_back(std::move(doc));
  }
}

}  // namespace yaml
