// Engine addresses and the connection, through the engine client module
// (engine.h) opened on first use.
#include "platform/buildkit/client.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "platform/buildkit/engine.h"
#include "platform/dynlib/embedded.h"
#include "platform/strfmt/strfmt.h"

// The module's bytes (engine_module.S).
extern "C" const unsigned char kr_buildkit_engine_module_begin[];
extern "C" const unsigned char kr_buildkit_engine_module_end[];

namespace buildkit {

// ---------------------------------------------------------------- addresses

std::string Address::String() const {
  if (kind == Kind::kDockerDaemon) return "docker-daemon://unix://" + socketPath;
  return "unix://" + socketPath;
}

Result<Address> ParseAddress(std::string_view text) {
  std::string t(text);
  Address a;
  std::string rest = t;
  if (rest.rfind("docker-daemon://", 0) == 0) {
    a.kind = Address::Kind::kDockerDaemon;
    rest = rest.substr(std::strlen("docker-daemon://"));
  }
  if (rest.rfind("unix://", 0) != 0 || rest.size() == std::strlen("unix://")) {
    return strfmt::Errorf(
        "unsupported build engine address %q: use unix:///PATH for a standalone engine or "
        "docker-daemon://unix:///PATH for a docker daemon",
        t);
  }
  a.socketPath = rest.substr(std::strlen("unix://"));
  return a;
}

Result<DefaultAddressChoice> DefaultAddress() {
  if (const char* host = std::getenv("BUILDKIT_HOST"); host && *host) {
    auto a = ParseAddress(host);
    if (!a) return strfmt::Errorf("invalid BUILDKIT_HOST: %w", a.error());
    return DefaultAddressChoice{*a, "BUILDKIT_HOST"};
  }
  struct stat st {};
  if (stat(kStandaloneSocket, &st) == 0) {
    return DefaultAddressChoice{Address{Address::Kind::kStandalone, kStandaloneSocket}, "standalone engine socket"};
  }
  std::string docker = kDockerSocket;
  std::string origin = "docker daemon socket";
  if (const char* dh = std::getenv("DOCKER_HOST"); dh && std::string(dh).rfind("unix://", 0) == 0) {
    docker = std::string(dh).substr(std::strlen("unix://"));
    origin = "DOCKER_HOST";
  }
  return DefaultAddressChoice{Address{Address::Kind::kDockerDaemon, docker}, origin};
}

Result<std::unique_ptr<Client>> NewClient(const Address& address) {
  static dynlib::EmbeddedModule module(
      "kr-buildkit-engine",
      std::string_view(reinterpret_cast<const char*>(kr_buildkit_engine_module_begin),
                       size_t(kr_buildkit_engine_module_end - kr_buildkit_engine_module_begin)));
  if (auto err = module.Load()) return strfmt::Errorf("cannot load the build engine client: %w", err);
  void* entry = module.Symbol(kEngineConnectSymbol);
  if (entry == nullptr) return strfmt::Errorf("the build engine client has no function %s", kEngineConnectSymbol);
  Result<std::unique_ptr<Client>> out = errors::New("the build engine client returned nothing");
  reinterpret_cast<EngineConnectFunc*>(entry)(&address, &out);
  return out;
}

Result<std::unique_ptr<Client>> NewClient() {
  auto choice = DefaultAddress();
  if (!choice) return choice.error();
  auto c = NewClient(choice->address);
  if (c) return c;
  if (choice->origin == "BUILDKIT_HOST") {
    return strfmt::Errorf("no build engine reachable at %s (BUILDKIT_HOST): %w", choice->address.String(), c.error());
  }
  if (choice->address.kind == Address::Kind::kStandalone) {
    return strfmt::Errorf("no build engine reachable at %s: %w", choice->address.String(), c.error());
  }
  return strfmt::Errorf(
      "no build engine reachable: BUILDKIT_HOST is not set, %s does not exist, and the docker daemon at %s "
      "(%s) cannot be reached: %w",
      std::string(kStandaloneSocket), "unix://" + choice->address.socketPath, choice->origin, c.error());
}

}  // namespace buildkit
