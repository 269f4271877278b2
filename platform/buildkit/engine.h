// The build engine client's module: gRPC, protobuf and OpenSSL, with the client
// built on them (engine.cc), form a shared object of their own that the
// executable carries in its read-only data and opens on the first connection
// to an engine (client.cc), so that no other command pays for loading and
// relocating them at start-up. Both sides are built from this tree in one
// build, with the same compiler and the same headers: the C++ types in the
// entry's signature are the same on both sides.
#pragma once

#include <memory>

#include "platform/buildkit/client.h"
#include "platform/errors/result.h"

namespace buildkit {

// The module's one exported function: connects to the engine at `address`.
using EngineConnectFunc = void(const Address* address, Result<std::unique_ptr<Client>>* out);
inline constexpr const char* kEngineConnectSymbol = "kr_buildkit_engine_connect";

}  // namespace buildkit
