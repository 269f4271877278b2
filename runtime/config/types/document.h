// A YAML document as read from the configuration file: the YAML reader's tree
// with source lines. The same tree type holds the configuration in memory.
#pragma once

#include <string_view>

#include "platform/errors/result.h"
#include "platform/yaml/reader.h"

namespace types {

using DocNode = yaml::RawNode;

// Parses the first document of `data`. No document at all gives a null node.
// Syntax errors read "yaml: line N: <problem>".
Result<DocNode> ParseDocument(std::string_view data);

}  // namespace types
