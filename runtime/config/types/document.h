// A YAML document as read from the configuration file: a compact tree with
// source lines, parsed by libyaml (several times faster than yaml-cpp's own
// reader on large files), convertible to and from yaml-cpp nodes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace types {

struct DocNode {
  enum class Kind { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  std::string tag;     // explicit tag, resolved ("tag:yaml.org,2002:str"); "" when none was written
  std::string value;   // scalar text
  bool plain = true;   // scalar written without quotes
  bool flow = false;   // collection written in flow style
  int line = 0;        // 1-based source line; 0 when unknown
  std::vector<DocNode> children;  // sequence items, or mapping keys and values alternating

  bool IsNull() const { return kind == Kind::Null; }
  bool IsScalar() const { return kind == Kind::Scalar; }
  bool IsSequence() const { return kind == Kind::Sequence; }
  bool IsMapping() const { return kind == Kind::Mapping; }
  // The tag in the short form used in messages: "!!str", "!!int", "!!seq", ...
  std::string ShortTag() const;
};

// Parses the first document of `data`. No document at all gives a null node.
// Syntax errors read "yaml: line N: <problem>".
Result<DocNode> ParseDocument(std::string_view data);

// Conversions to and from yaml-cpp trees, keeping kinds, tags, quoting and
// collection style the way yaml-cpp's own reader records them.
YAML::Node ToYAML(const DocNode& node);
DocNode FromYAML(const YAML::Node& node);

}  // namespace types
