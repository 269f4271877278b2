#include "service/contexthelpers/contexthelpers.h"

#include "runtime/config/config.h"

namespace contexthelpers {

Result<types::Context> GetActiveContext() {
  auto active = config::GetAllActiveContextsMap();
  if (!active) return active.error();
  if (active->empty()) return errors::New("no current context set");
  for (const auto& type : types::SupportedContextTypes()) {
    auto it = active->find(type);
    if (it != active->end()) return it->second;
  }
  return active->begin()->second;
}

}  // namespace contexthelpers
