#include "platform/yaml/reader.h"

#include <yaml.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "platform/strfmt/strfmt.h"

namespace yaml {
namespace {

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
std::string_view view(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

int lineOf(const yaml_event_t& e) { return static_cast<int>(e.start_mark.line) + 1; }

// A scalar event's node kind: plain null texts and !!null-tagged scalars are Null.
RawNode::Kind scalarKind(const yaml_event_t& e) {
  std::string_view tag = view(e.data.scalar.tag);
  bool isNull = tag.empty() ? e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                                  isNullText(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length)
                            : tag == kNullTag;
  return isNull ? RawNode::Kind::Null : RawNode::Kind::Scalar;
}

RawNode scalarNode(const yaml_event_t& e) {
  RawNode n;
  n.line = lineOf(e);
  if (e.data.scalar.tag) n.tag = str(e.data.scalar.tag);
  n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  n.kind = scalarKind(e);
  n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  return n;
}

errors::Error depthError(const ReadOptions& opts, int line) {
  if (opts.messages == ReadOptions::Messages::kYAMLv3) {
    return strfmt::Errorf("yaml: exceeded max depth of %d", opts.maxDepth);
  }
  return strfmt::Errorf("yaml: line %d: exceeded max depth of %d", line, opts.maxDepth);
}

struct Anchored {
  RawNode node;
  int64_t size = 1;  // nodes in it, aliases expanded
};

// The anchors of one document, shared by everything that reads its nodes, and
// the count of nodes copied for them.
class Anchors {
 public:
  explicit Anchors(const ReadOptions& opts) : opts_(opts) {}

  void set(std::string name, RawNode node, int64_t size) { named_[std::move(name)] = Anchored{std::move(node), size}; }

  // Keeping a copy of an anchored node, or making one for an alias, costs as
  // much as the nodes copied.
  errors::Error spend(int64_t n) {
    copied_ += n;
    if (copied_ > opts_.maxAliasNodes) return errors::New("yaml: document contains excessive aliasing");
    return {};
  }

  // The node an alias event names, paid for; null and `err` set when unknown
  // or too costly.
  const Anchored* alias(const yaml_event_t& e, errors::Error& err) {
    std::string name = str(e.data.alias.anchor);
    auto it = named_.find(name);
    if (it == named_.end()) {
      if (opts_.messages == ReadOptions::Messages::kYAMLv3) {
        err = strfmt::Errorf("yaml: unknown anchor '%s' referenced", name);
      } else {
        err = strfmt::Errorf("yaml: line %d: unknown anchor '%s' referenced", lineOf(e), name);
      }
      return nullptr;
    }
    err = spend(it->second.size);
    return err ? nullptr : &it->second;
  }

 private:
  const ReadOptions& opts_;
  std::map<std::string, Anchored> named_;
  int64_t copied_ = 0;
};

// Builds one node bottom-up from its events: open collections wait on a
// stack and are attached to their parent when they end, so nesting costs no
// stack. `outer` collections are open around the node (for the depth limit).
class Builder {
 public:
  Builder(const ReadOptions& opts, Anchors& anchors, int outer = 0)
      : opts_(opts), anchors_(anchors), outer_(outer) {}

  // The document's end was reached / the node is complete.
  bool done() const { return done_; }
  bool complete() const { return complete_; }
  RawNode take() { return std::move(root_); }

  errors::Error handle(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_END_EVENT:
        done_ = true;
        return {};
      case YAML_SCALAR_EVENT: {
        RawNode n = scalarNode(e);
        if (e.data.scalar.anchor) anchors_.set(str(e.data.scalar.anchor), n, 1);
        attach(std::move(n), 1);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        if (outer_ + static_cast<int>(open_.size()) >= opts_.maxDepth) return depthError(opts_, lineOf(e));
        Open o;
        o.node.line = lineOf(e);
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
          if (auto err = anchors_.spend(o.size)) return err;
          anchors_.set(std::move(o.anchor), o.node, o.size);
        }
        attach(std::move(o.node), o.size);
        return {};
      }
      case YAML_ALIAS_EVENT: {
        errors::Error err;
        const Anchored* a = anchors_.alias(e, err);
        if (a == nullptr) return err;
        attach(a->node, a->size);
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

  void attach(RawNode n, int64_t size) {
    if (open_.empty()) {
      root_ = std::move(n);
      complete_ = true;
      return;
    }
    pending_.push_back(std::move(n));
    open_.back().size += size;
  }

  const ReadOptions& opts_;
  Anchors& anchors_;
  const int outer_;
  std::vector<Open> open_;
  // The finished children of every open collection, innermost last.
  std::vector<RawNode> pending_;
  RawNode root_;
  bool complete_ = false;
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

  // Moves to the next document: false at the end of the stream.
  Result<bool> Start() {
    yaml_event_t ev;
    while (true) {
      if (!yaml_parser_parse(&parser_, &ev)) return parserError();
      yaml_event_type_t type = ev.type;
      yaml_event_delete(&ev);
      if (type == YAML_STREAM_END_EVENT) return false;
      if (type == YAML_DOCUMENT_START_EVENT) return true;
    }
  }

  // The next event, which the caller deletes; the parser's error otherwise.
  errors::Error Parse(yaml_event_t* ev) {
    if (!yaml_parser_parse(&parser_, ev)) return parserError();
    return {};
  }

  // The next document, or false at the end of the stream.
  Result<bool> Next(RawNode* out) {
    auto more = Start();
    if (!more || !*more) return more;
    Anchors anchors(opts_);
    Builder b(opts_, anchors);
    yaml_event_t ev;
    while (!b.done()) {
      if (auto err = Parse(&ev)) return err;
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

std::string RawNode::ShortTag() const { return yaml::ShortTag(kind, tag, plain, value); }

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

// ---- NodeReader ----

struct NodeReader::State {
  State(std::string_view text, const ReadOptions& o) : opts(o), parser(text, opts), anchors(opts) {}
  ~State() { drop(); }

  void drop() {
    if (haveEvent) yaml_event_delete(&ev);
    haveEvent = false;
  }
  bool fail(errors::Error e) {
    err = std::move(e);
    drop();
    return false;
  }
  // Moves to the next event.
  bool pull() {
    drop();
    if (err) return false;
    if (auto e = parser.Parse(&ev)) return fail(std::move(e));
    haveEvent = true;
    return true;
  }
  // The node the current event starts; false at a collection's end (or on
  // failure).
  bool head(Head& h) {
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
        h = Head{};
        h.kind = scalarKind(ev);
        h.tag = view(ev.data.scalar.tag);
        h.value = std::string_view(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        h.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        h.line = lineOf(ev);
        if (ev.data.scalar.anchor) anchors.set(str(ev.data.scalar.anchor), scalarNode(ev), 1);
        return true;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        if (depth >= opts.maxDepth) return fail(depthError(opts, lineOf(ev)));
        if (seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor) {
          // An alias may copy it later: it is kept whole.
          if (!build(built)) return false;
          return whole(built, h);
        }
        h = Head{};
        h.kind = seq ? RawNode::Kind::Sequence : RawNode::Kind::Mapping;
        h.tag = view(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        h.flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                     : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        h.line = lineOf(ev);
        ++depth;
        return true;
      }
      case YAML_ALIAS_EVENT: {
        errors::Error e;
        const Anchored* a = anchors.alias(ev, e);
        if (a == nullptr) return fail(std::move(e));
        return whole(a->node, h);
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        return false;
      default:
        return false;
    }
  }
  static bool whole(const RawNode& n, Head& h) {
    h = Head::Of(n);
    h.tree = &n;
    return true;
  }
  // The collection the current event starts, read to its end as a tree.
  bool build(RawNode& out) {
    Builder b(opts, anchors, depth);
    while (true) {
      if (auto e = b.handle(ev)) return fail(std::move(e));
      if (b.complete()) break;
      if (!pull()) return false;
    }
    out = b.take();
    return true;
  }

  const ReadOptions opts;  // a copy: the caller's may go before the reader
  Parser parser;
  Anchors anchors;
  yaml_event_t ev{};
  bool haveEvent = false;
  int depth = 0;  // collections open and read live
  RawNode built;  // the last node built whole
  errors::Error err;
  bool started = false, ended = false;
};

NodeReader::NodeReader(std::string_view text, const ReadOptions& opts) : s_(std::make_unique<State>(text, opts)) {}
NodeReader::~NodeReader() = default;

bool NodeReader::failed() const { return static_cast<bool>(s_->err); }

bool NodeReader::Root(Head& h) {
  s_->started = true;
  auto more = s_->parser.Start();
  if (!more) return s_->fail(more.error());
  if (!*more) {
    s_->ended = true;  // no document
    return false;
  }
  return Next(h);
}

bool NodeReader::Next(Head& h) { return s_->pull() && s_->head(h); }

void NodeReader::Skip() {
  int open = 1;
  Head h;
  while (open > 0) {
    if (Next(h)) {
      if (h.IsLive()) ++open;
    } else {
      if (failed()) return;
      --open;
    }
  }
}

bool NodeReader::Build(const Head& h, RawNode& out) {
  if (failed()) return false;
  if (h.tree != nullptr) {
    out = *h.tree;
    return true;
  }
  if (!h.IsLive()) {
    out = scalarNode(s_->ev);  // the head's own event, still current
    return true;
  }
  --s_->depth;  // the builder opens it again
  return s_->build(out);
}

errors::Error NodeReader::Finish() {
  if (!s_->started) {
    Head h;
    if (Root(h) && h.IsLive()) Skip();
  }
  while (s_->depth > 0 && !failed()) Skip();
  if (!s_->ended && !failed()) {
    while (s_->pull() && s_->ev.type != YAML_DOCUMENT_END_EVENT) {
    }
    s_->ended = true;
  }
  s_->drop();
  return s_->err;
}

}  // namespace yaml
