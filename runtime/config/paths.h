// Path and file helpers of the configuration store (internal).
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "runtime/config/types/document.h"

namespace config::internal {

// The configuration file's content: "" when there is none (no path, no file,
// no permission to open it); an error for a folder, FIFO or device in its
// place or a file above the document cap.
Result<std::string> ReadClientConfigFile();

// ParseClientConfigNode (same errors) for callers that need one top-level
// entry: only the values of the keys `key` are in the tree, the others are
// null. Reading the rest without building it costs a fraction of the memory.
Result<types::DocNode> ParseClientConfigNodePart(std::string_view data, std::string_view key);

}  // namespace config::internal
