/*
 * Decodes registry manifest and index JSON into the Descriptor, Manifest and Index records, and
 * classifies media types. ParseManifest and ParseIndex each run the text through parseJSON first.
 * They then read descriptors with parseDescriptor, either singly (the config) or through
 * parseDescriptors for a list. Optional fields of the wrong JSON type are ignored. A missing
 * digest, a descriptor field that is not a list, or a document that is not an object is an error.
 * LayerCompression maps the accepted layer media types to a compression and refuses any other.
 */
#include "platform/oci/manifest.h"

#include <nlohmann/json.hpp>

#include "platform/json/json.h"
#include "platform/strfmt/strfmt.h"

namespace oci {
namespace {

using json = nlohmann::json;

// A missing key and a non-string value both yield the empty string, so callers treat an absent
// field and a malformed one alike.
std::string str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Descriptor> parseDescriptor(const json& j, const char* what) {
  if (!j.is_object()) return strfmt::Errorf("%s is not a JSON object", what);
  Descriptor d;
  d.mediaType = str(j, "mediaType");
  d.digest = str(j, "digest");
  // A missing or non-integer size leaves the default -1, which marks the size as unknown.
  if (auto it = j.find("size"); it != j.end() && it->is_number_integer()) d.size = it->get<int64_t>();
  // The digest is the only field whose absence invalidates the descriptor; an empty media type is
  // accepted here and judged by callers.
  if (d.digest.empty()) return strfmt::Errorf("%s has no digest", what);
  if (auto it = j.find("platform"); it != j.end() && it->is_object()) {
    Platform p;
    p.os = str(*it, "os");
    p.architecture = str(*it, "architecture");
    p.variant = str(*it, "variant");
    p.osVersion = str(*it, "os.version");
    d.platform = p;
  }
  // Non-string URLs and annotation values are skipped rather than failing the descriptor.
  if (auto it = j.find("urls"); it != j.end() && it->is_array()) {
    for (const auto& u : *it) {
      if (u.is_string()) d.urls.push_back(u.get<std::string>());
    }
  }
  if (auto it = j.find("annotations"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) d.annotations[k] = v.get<std::string>();
    }
  }
  return d;
}

// The descriptors listed under `key` (none when it is absent), each named
// `what` in messages about the document `doc`.
errors::Error parseDescriptors(const json& j, const char* key, const char* doc, const char* what,
                               std::vector<Descriptor>& out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  // Descriptors already appended to out stay there when a later one fails; both callers then
  // return the error and drop the whole record.
  if (!it->is_array()) return strfmt::Errorf("decoding %s: %s is not a list", doc, key);
  for (const auto& e : *it) {
    auto d = parseDescriptor(e, what);
    if (!d) return strfmt::Errorf("decoding %s: %w", doc, d.error());
    out.push_back(std::move(*d));
  }
  return {};
}

Result<json> parseJSON(std::string_view text, const char* what) {
  // A parse failure comes back as a discarded value instead of an exception, so malformed text and
  // a JSON array or scalar get the same error.
  json j = ::json::ParseOrDiscard(text);
  if (j.is_discarded() || !j.is_object()) return strfmt::Errorf("decoding %s: not a JSON object", what);
  return j;
}

}  // namespace

// The two OCI types come first, then the two Docker types, joined by comma and space.
std::string ManifestAcceptHeader() {
  return std::string(kOCIManifest) + ", " + kOCIIndex + ", " + kDockerManifest + ", " + kDockerManifestList;
}

bool IsImageManifest(std::string_view mt) { return mt == kOCIManifest || mt == kDockerManifest; }

bool IsImageIndex(std::string_view mt) { return mt == kOCIIndex || mt == kDockerManifestList; }

Result<Compression> LayerCompression(std::string_view mt) {
  if (mt == "application/vnd.oci.image.layer.v1.tar" || mt == "application/vnd.oci.image.layer.nondistributable.v1.tar") {
    return Compression::None;
  }
  if (mt == "application/vnd.oci.image.layer.v1.tar+gzip" ||
      mt == "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip" ||
      mt == "application/vnd.docker.image.rootfs.diff.tar.gzip" ||
      mt == "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip") {
    return Compression::Gzip;
  }
  if (mt == "application/vnd.oci.image.layer.v1.tar+zstd" ||
      mt == "application/vnd.oci.image.layer.nondistributable.v1.tar+zstd") {
    return Compression::Zstd;
  }
  return strfmt::Errorf("unsupported layer media type %q", mt);
}

Result<Manifest> ParseManifest(std::string_view text) {
  auto j = parseJSON(text, "image manifest");
  if (!j) return j.error();
  Manifest m;
  m.mediaType = str(*j, "mediaType");
  auto cfg = j->find("config");
  // The config descriptor is mandatory, while an absent layers list yields a manifest with no
  // layers.
  if (cfg == j->end()) return errors::New("decoding image manifest: no config descriptor");
  auto c = parseDescriptor(*cfg, "the manifest's config");
  if (!c) return strfmt::Errorf("decoding image manifest: %w", c.error());
  m.config = std::move(*c);
  if (auto err = parseDescriptors(*j, "layers", "image manifest", "a layer descriptor", m.layers)) return err;
  return m;
}

Result<Index> ParseIndex(std::string_view text) {
  auto j = parseJSON(text, "image index");
  if (!j) return j.error();
  Index idx;
  idx.mediaType = str(*j, "mediaType");
  if (auto err = parseDescriptors(*j, "manifests", "image index", "an index entry", idx.manifests)) return err;
  return idx;
}

}  // namespace oci
