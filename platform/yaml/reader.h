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
  // The tag in the short form used in messages: "!!str", "!!int", "!!seq", ...
  std::string ShortTag() const;
};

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

}  // namespace yaml
