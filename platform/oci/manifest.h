// OCI image manifests and indexes, and their Docker predecessors: the media
// types, the descriptor records and their decoding from registry JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace oci {

inline constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* kOCIConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr const char* kDockerConfig = "application/vnd.docker.container.image.v1+json";

// The Accept header value for manifest requests: without the OCI types a
// registry answers 404 for OCI content.
std::string ManifestAcceptHeader();

bool IsImageManifest(std::string_view mediaType);
bool IsImageIndex(std::string_view mediaType);

// Layer compression as told by the layer's media type.
enum class Compression { None, Gzip, Zstd };
// The compression of a layer media type, or an error for a type that is not a layer.
Result<Compression> LayerCompression(std::string_view mediaType);

struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
  std::string osVersion;
};

struct Descriptor {
  std::string mediaType;
  std::string digest;
  int64_t size = -1;  // -1 when unknown
  std::optional<Platform> platform;
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
};

struct Manifest {
  std::string mediaType;
  Descriptor config;
  std::vector<Descriptor> layers;
};

struct Index {
  std::string mediaType;
  std::vector<Descriptor> manifests;
};

Result<Manifest> ParseManifest(std::string_view json);
Result<Index> ParseIndex(std::string_view json);

}  // namespace oci
