// The context the release commands work against.
#pragma once

#include "platform/errors/result.h"
#include "runtime/config/types/client_config.h"

namespace contexthelpers {

// The active context from the client configuration: the "kubernetes" one when
// it is set, otherwise the "cloud-consumption-interface" one. Reading errors are
// returned unchanged; with neither active, "no current context set".
Result<types::Context> GetActiveContext();

}  // namespace contexthelpers
