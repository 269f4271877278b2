// Registry credentials from the default chain of container clients: the Docker
// configuration file (DOCKER_CONFIG/config.json or ~/.docker/config.json) with
// its "auths" entries, and the credential helpers it names ("credHelpers" per
// registry, "credsStore" for all), run as docker-credential-NAME get.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/errors/result.h"

namespace oci {

struct Credential {
  std::string username;
  std::string password;
  std::string identityToken;  // refresh token for the token endpoint
  std::string registryToken;  // bearer token to send as is

  bool Anonymous() const {
    return username.empty() && password.empty() && identityToken.empty() && registryToken.empty();
  }
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The credential for a registry host ("host[:port]"; Docker Hub is "index.docker.io").
  // No entry gives an anonymous credential and no error.
  virtual Result<Credential> Resolve(const std::string& registry) = 0;
};

// The default chain described above, read afresh on each Resolve.
std::shared_ptr<Keychain> DefaultKeychain();

// Fixed credentials by registry host; other registries are anonymous.
std::shared_ptr<Keychain> StaticKeychain(std::map<std::string, Credential> byRegistry);

// The Docker configuration file the default chain reads.
std::string DockerConfigPath();

}  // namespace oci
