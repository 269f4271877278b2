// Registry client: resolve references, read manifests and indexes, and pull one
// image with its layers unpacked into a directory.
//
//   auto ref = oci::ParseReference("127.0.0.1:5000/dist/k8s:v1.33.1");
//   auto m = oci::Get(*ref, {});                  // descriptor + raw manifest bytes
//   if (oci::IsImageIndex(m->descriptor.mediaType)) auto idx = oci::ParseIndex(m->raw);
//   oci::Pull(ref->WithDigest(d), "cache/kubernetes", {});
//
// Registries are reached over HTTPS; localhost and loopback registries fall
// back to plain HTTP when they do not speak TLS, as common clients do.
// Authentication follows the registry's challenge: none, Basic, or Bearer
// tokens from the realm it names, with credentials from the keychain (by
// default the Docker configuration chain). Credentials never appear in errors
// or logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/errors/result.h"
#include "platform/oci/credentials.h"
#include "platform/oci/logger.h"
#include "platform/oci/manifest.h"
#include "platform/oci/reference.h"

namespace oci {

struct Options {
  std::shared_ptr<Keychain> keychain;  // null: DefaultKeychain()
  Logger* logger = nullptr;            // null: silent
};

struct RemoteManifest {
  Descriptor descriptor;  // media type, digest (of the bytes received) and size
  std::string raw;        // the manifest or index bytes
};

// HEAD of a manifest: its descriptor without the body.
Result<Descriptor> Head(const Reference& ref, const Options& opts);

// GET of a manifest (image manifest or index). When the reference names a
// digest, the bytes are checked against it.
Result<RemoteManifest> Get(const Reference& ref, const Options& opts);

// Progress of one layer's download, reported from the downloading thread.
struct LayerProgress {
  int index = 0;  // 0-based position in the manifest
  int count = 0;  // number of layers
  std::string digest;
  int64_t bytes = 0;  // received so far
  int64_t total = 0;  // the descriptor's size (-1 if unknown)
  bool done = false;  // the layer was received and verified
};

struct PullOptions : Options {
  // Called from download threads, possibly concurrently for different layers.
  std::function<void(const LayerProgress&)> progress;
  int maxParallel = 3;  // layers downloaded at the same time
};

// Pulls the single image `ref` names into `dir`: the directory is removed and
// re-created, then the layers are applied in order (whiteouts honoured, a
// later layer's file replacing an earlier one, unsafe entry names refused).
// Layers download in parallel and each is checked against its digest while it
// streams; the first layer is unpacked while it still downloads. An index or
// a manifest that is not a container image is refused before `dir` is touched.
errors::Error Pull(const Reference& ref, const std::string& dir, const PullOptions& opts);

}  // namespace oci
