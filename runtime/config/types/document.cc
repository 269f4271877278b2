#include "runtime/config/types/document.h"

namespace types {

Result<DocNode> ParseDocument(std::string_view data) { return yaml::ReadFirst(data); }

}  // namespace types
