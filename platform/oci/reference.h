// Image references as users write them: [registry/]repository[:tag][@digest].
//
// Completion follows the usual conventions of container clients: a name without
// a registry lives on Docker Hub ("index.docker.io"), a single-component Hub name
// gets the "library/" namespace, and a reference without tag or digest means the
// tag "latest".
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/result.h"

namespace oci {

inline constexpr const char* kDefaultRegistry = "index.docker.io";
inline constexpr const char* kDefaultTag = "latest";

struct Reference {
  std::string registry;    // host[:port], canonical ("docker.io" becomes "index.docker.io")
  std::string repository;  // path inside the registry, e.g. "library/ubuntu"
  std::string tag;         // empty when the reference names a digest
  std::string digest;      // "sha256:<64 hex>" or empty

  // registry + "/" + repository.
  std::string Name() const;
  // The tag or the digest: what goes after /manifests/ in the registry API.
  std::string Identifier() const;
  // Name() + ":" + tag, or Name() + "@" + digest.
  std::string String() const;
  // A reference to the same repository with the given digest.
  Reference WithDigest(std::string d) const;
};

// Parses a reference. With strict validation the tag or digest must be given
// explicitly and the repository must not rely on completion; the default (weak)
// validation completes what is missing.
Result<Reference> ParseReference(std::string_view text, bool strict = false);

// True for registries that common clients reach over plain HTTP when HTTPS is
// not offered: localhost and the loopback addresses, with or without port.
bool IsLoopbackRegistry(std::string_view registry);

}  // namespace oci
