// A YAML document as read from the configuration file: the YAML reader's tree
// with source lines, convertible to and from yaml-cpp nodes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/yaml/reader.h"

namespace types {

using DocNode = yaml::RawNode;

// Parses the first document of `data`. No document at all gives a null node.
// Syntax errors read "yaml: line N: <problem>".
Result<DocNode> ParseDocument(std::string_view data);

// Conversions to and from yaml-cpp trees, keeping kinds, tags, quoting and
// collection style the way yaml-cpp's own reader records them.
YAML::Node ToYAML(const DocNode& node);
DocNode FromYAML(const YAML::Node& node);

}  // namespace types
