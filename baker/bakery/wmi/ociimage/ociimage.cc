#include "baker/bakery/wmi/ociimage/ociimage.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>


#include "platform/json/json.h"
#include "platform/oci/oci.h"
#include "platform/progress/progress.h"
#include "platform/slog/slog.h"

namespace ociimage {
namespace {

std::string platformText(const oci::Platform& p) { return strfmt::Sprintf("%s/%s", p.os, p.architecture); }

// The index bytes fetched from the registry.
class RemoteIndex : public ImageIndex {
 public:
  explicit RemoteIndex(std::string raw) : raw_(std::move(raw)) {}
  Result<oci::Index> IndexManifest() const override { return oci::ParseIndex(raw_); }

 private:
  std::string raw_;
};

}  // namespace

void LayerProgressLog::operator()(const oci::LayerProgress& p) {
  std::string layer = strfmt::Sprintf("%d/%d", p.index + 1, p.count);
  if (p.done) {
    slog::Info("downloaded layer", slog::String("layer", layer), slog::String("digest", p.digest),
               slog::Int("bytes", p.bytes));
    return;
  }
  auto now = now_();
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = last_.find(p.index);
    if (it != last_.end() && now - it->second < std::chrono::seconds(1)) return;
    last_[p.index] = now;
  }
  slog::Info("downloading layer", slog::String("layer", layer), slog::String("digest", p.digest),
             slog::Int("bytes", p.bytes), slog::Int("total", p.total));
}

Client::Client() {
  platform.os = "windows";
  platform.architecture = "amd64";
}

Client NewClient() { return Client(); }

bool isDigestReference(std::string_view ref) {
  size_t at = ref.rfind('@');
  if (at == std::string_view::npos) return false;
  return ref.substr(at + 1).find(':') != std::string_view::npos;
}

errors::Error Client::PullAndDecompress(const std::string& image, const std::string& outputDir) const {
  slog::Info("pulling OCI image", slog::String("image", image), slog::String("platform", platformText(platform)));
  LevelLogger logger(NewNoopLogger(), 2);

  auto resolved = resolvePlatformSpecificImage(image);
  if (!resolved) return strfmt::Errorf("error resolving image reference: %w", resolved.error());
  slog::Debug("resolved image reference", slog::String("original", image), slog::String("resolved", *resolved));

  std::string target = (std::filesystem::path(outputDir) / "kubernetes").string();
  auto ref = oci::ParseReference(*resolved);
  if (!ref) return strfmt::Errorf("error pulling and extracting image: %w", ref.error());
  LayerProgressLog progress;
  // The terminal's status line sums the layers' bytes (each reported from
  // its downloading thread).
  std::mutex layersMu;
  std::map<int, int64_t> layers;  // index: bytes received
  progress::Step step("pulling " + image);
  oci::PullOptions opts;
  opts.logger = &logger;
  opts.progress = [&](const oci::LayerProgress& p) {
    progress(p);
    std::lock_guard<std::mutex> lk(layersMu);
    layers[p.index] = p.bytes;
    int64_t sum = 0;
    for (const auto& [i, n] : layers) sum += n;
    step.Set(sum);
  };
  if (auto err = oci::Pull(*ref, target, opts)) return strfmt::Errorf("error pulling and extracting image: %w", err);
  slog::Info("successfully pulled and extracted OCI image", slog::String("output", outputDir));
  return {};
}

Result<std::string> Client::resolvePlatformSpecificImage(const std::string& refText) const {
  if (isDigestReference(refText)) {
    slog::Debug("image reference is already a digest, using as-is", slog::String("ref", refText));
    return refText;
  }
  auto ref = oci::ParseReference(refText);
  if (!ref) return strfmt::Errorf("parsing image reference %q: %w", refText, ref.error());
  auto desc = oci::Get(*ref, {});
  if (!desc) return strfmt::Errorf("fetching image descriptor: %w", desc.error());
  const std::string& mt = desc->descriptor.mediaType;
  if (oci::IsImageManifest(mt)) {
    std::string resolved = ref->Name() + "@" + desc->descriptor.digest;
    slog::Debug("resolved single image to digest", slog::String("ref", resolved));
    return resolved;
  }
  if (oci::IsImageIndex(mt)) {
    auto parsed = json::ParseOrDiscard(desc->raw);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return strfmt::Errorf("fetching image index: %w",
                            strfmt::Errorf("%s: the index is not a JSON object", desc->descriptor.digest));
    }
    RemoteIndex index(std::move(desc->raw));
    auto digest = findPlatformDigest(index);
    if (!digest) return strfmt::Errorf("finding platform-specific image: %w", digest.error());
    std::string resolved = ref->Name() + "@" + *digest;
    slog::Debug("resolved multi-arch image to platform-specific digest",
                slog::String("platform", platformText(platform)), slog::String("ref", resolved));
    return resolved;
  }
  return strfmt::Errorf("unsupported media type: %s", mt);
}

Result<std::string> Client::findPlatformDigest(const ImageIndex& index) const {
  auto manifest = index.IndexManifest();
  if (!manifest) return strfmt::Errorf("getting index manifest: %w", manifest.error());
  slog::Debug("searching for platform in image index", slog::String("targetOS", platform.os),
              slog::String("targetArch", platform.architecture),
              slog::Int("manifestCount", static_cast<int64_t>(manifest->manifests.size())));
  for (const auto& m : manifest->manifests) {
    if (m.platform && m.platform->os == platform.os && m.platform->architecture == platform.architecture) {
      slog::Debug("found matching platform manifest", slog::String("os", m.platform->os),
                  slog::String("arch", m.platform->architecture), slog::String("digest", m.digest));
      return m.digest;
    }
  }
  std::vector<std::string> available;
  for (const auto& m : manifest->manifests) {
    if (m.platform) available.push_back(strfmt::Sprintf("%s/%s", m.platform->os, m.platform->architecture));
  }
  return strfmt::Errorf("no image found for platform %s/%s; available platforms: %v", platform.os,
                        platform.architecture, available);
}

}  // namespace ociimage
