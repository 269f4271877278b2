// The one YAML reader: libyaml's event parser (the parser gopkg.in/yaml.v3 was
// ported from) building a syntax tree with source lines. Scalars keep their
// text, tag and style; how a plain scalar resolves (int, bool, timestamp, ...)
// is the caller's policy (see ResolvePlain and the YAML 1.1 rules of the
// YAML-to-JSON path). Aliases are expanded into copies of their anchored node.
//
// Two limits keep hostile input from exhausting the stack or memory, both
// failing with a clear error rather than crashing:
//   - nesting deeper than `maxDepth` collections: "exceeded max depth of N";
//   - more than `maxAliasNodes` nodes copied for anchors and aliases in one
//     document (an alias "bomb" grows several-fold at every level; nodes the
//     text writes out once are not counted): "document contains excessive
//     aliasing".
// The tree is built without recursion; callers that walk it recursively are
// safe up to `maxDepth` levels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace yaml {

struct RawNode {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  std::string tag;     // explicit tag, resolved ("tag:yaml.org,2002:str"); "" when none was written
  std::string value;   // scalar text as written (also kept for null scalars: "~", "null", "")
  bool plain = true;   // scalar written without quotes or block indicator
  bool flow = false;   // collection written in flow style
  int line = 0;        // 1-based source line; 0 when unknown
  std::vector<RawNode> children;  // sequence items, or mapping keys and values alternating

  bool IsNull() const { return kind == Kind::Null; }
  bool IsScalar() const { return kind == Kind::Scalar; }
  bool IsSequence() const { return kind == Kind::Sequence; }
  bool IsMapping() const { return kind == Kind::Mapping; }
  // The tag in the short form used in messages: "!!str", "!!int", "!!seq", ...;
  // a plain untagged scalar has the one yaml.v3 resolves its text to
  // (ResolvePlain's rules: "0x1F" is !!int, "1e3" !!float, "2024-01-02" !!timestamp).
  std::string ShortTag() const;
};

// RawNode::ShortTag of a node given by its parts (a collection's children do
// not matter).
std::string ShortTag(RawNode::Kind kind, std::string_view tag, bool plain, std::string_view value);

struct ReadOptions {
  enum class Messages {
    // "yaml: line N: <problem>" for every failure, N being the problem's line.
    kLined,
    // gopkg.in/yaml.v3's own wording: its line rule for syntax errors, no line
    // for unknown anchors and the depth limit.
    kYAMLv3,
  };
  Messages messages = Messages::kLined;
  int maxDepth = 10000;
  int64_t maxAliasNodes = 100'000;
};

// Same kind, tag, text, quoting, collection style and children, in order;
// source lines are not compared.
bool SameContent(const RawNode& a, const RawNode& b);

// The first document of `text` (a null node when there is none). Plain
// scalars "", "~", "null", "Null", "NULL" and !!null-tagged ones are Null.
Result<RawNode> ReadFirst(std::string_view text, const ReadOptions& opts = {});
// Every document of the stream, in order (none for an empty stream).
Result<std::vector<RawNode>> ReadAll(std::string_view text, const ReadOptions& opts = {});

// The first document of a text read node by node, for callers that decode it
// as it is read instead of building its tree first (a large document then
// costs neither the tree's memory nor its copies). What it reads is exactly
// ReadFirst's tree, in document order, and it fails where ReadFirst fails
// with the same error: the same parse, the same limits, aliases standing for
// their anchored node.
//
//   NodeReader r(text);
//   NodeReader::Head h;
//   if (r.Root(h)) { ...read h... }
//   if (auto err = r.Finish()) ...
//
// A head is one node as it starts. A scalar or null is complete. A
// collection read live (`tree` null) is then open: Next() hands out its
// items (a mapping's keys and values alternating) until it returns false at
// the collection's end, or Skip() passes over the rest; Build() instead
// gives the rest as a tree. A node that had to be built whole, an alias or an
// anchored collection (an alias may copy it later), has `tree` set and
// nothing follows it. Texts a head views stay valid until the next call.
class NodeReader {
 public:
  struct Head {
    RawNode::Kind kind = RawNode::Kind::Null;
    std::string_view tag;    // as RawNode::tag
    std::string_view value;  // a scalar's text as written
    bool plain = true;
    bool flow = false;
    int line = 0;
    const RawNode* tree = nullptr;  // the whole node, when it was built

    bool IsLive() const {
      return tree == nullptr && (kind == RawNode::Kind::Sequence || kind == RawNode::Kind::Mapping);
    }
    // The head of a node of a tree (`tree` left null).
    static Head Of(const RawNode& n) {
      Head h;
      h.kind = n.kind;
      h.tag = n.tag;
      h.value = n.value;
      h.plain = n.plain;
      h.flow = n.flow;
      h.line = n.line;
      return h;
    }
  };

  explicit NodeReader(std::string_view text, const ReadOptions& opts = {});
  ~NodeReader();
  NodeReader(const NodeReader&) = delete;
  NodeReader& operator=(const NodeReader&) = delete;

  // The document's root: false when the text holds no document (the root is
  // then null) or reading failed.
  bool Root(Head& h);
  // The next item of the innermost open collection; false at its end, which
  // closes it, or when reading failed.
  bool Next(Head& h);
  // Passes over the rest of the innermost open collection and closes it.
  void Skip();
  // The node of `h`, the head just read, as a tree: a live collection's
  // items are read up to its end. False when reading failed.
  bool Build(const Head& h, RawNode& out);
  // Passes over whatever of the document is left and its end: the reading
  // error, if any (ReadFirst's).
  errors::Error Finish();
  bool failed() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace yaml
