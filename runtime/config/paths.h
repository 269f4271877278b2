// Path and file helpers of the configuration store (internal).
#pragma once

#include <string>

#include "platform/errors/result.h"

namespace config::internal {

// The configuration file's content: "" when there is none (no path, no file,
// no permission to open it); an error for a folder, FIFO or device in its
// place or a file above the document cap.
Result<std::string> ReadClientConfigFile();

}  // namespace config::internal
