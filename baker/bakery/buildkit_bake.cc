// The BuildKit baker's pipeline: the distribution layer, the OS builder's base,
// the service settings, the common system layer, the merge with the
// distribution, the common Kubernetes layer, the OS customisation, the sysprep
// layer, the solve into the artifacts directory, and the release manifest.
#include <algorithm>
#include <cctype>

#include "baker/bakery/buildkit_baker.h"
#include "baker/bakery/dax_manifest.h"
#include "baker/docker/docker.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace bakery {

namespace {

const std::vector<std::string> kSystemdUnitSuffixes = {".service", ".socket", ".device", ".mount",
                                                       ".automount", ".swap", ".target", ".path",
                                                       ".timer", ".slice", ".scope"};
const std::vector<std::string> kSystemdOSNames = {kOSUbuntu, kOSQuarra, kOSRHEL};

bool hasSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

errors::Error validateServiceConfig(const v1alpha1::ServiceOpts& svc) {
  if (svc.status == "enabled" && svc.mask == "masked") {
    return errors::New("cannot enable and mask a service simultaneously - masked services cannot be enabled");
  }
  return {};
}

}  // namespace

Result<buildkit::State> CustomiseServices(const std::vector<v1alpha1::ServiceOpts>& services,
                                          const std::string& osName, const buildkit::State& state) {
  if (services.empty()) return state;
  const std::string lower = text::ToLowerASCII(osName);
  if (std::find(kSystemdOSNames.begin(), kSystemdOSNames.end(), lower) == kSystemdOSNames.end()) {
    return strfmt::Errorf("os %v does not support systemd services", osName);
  }
  slog::Debug("Customising systemd services", slog::String("os", osName),
              slog::Int("count", static_cast<int64_t>(services.size())));
  buildkit::State st = state;
  for (const auto& svc : services) {
    bool suffixed = std::any_of(kSystemdUnitSuffixes.begin(), kSystemdUnitSuffixes.end(),
                                [&](const std::string& s) { return hasSuffix(svc.name, s); });
    if (!suffixed) slog::Warn("Service name should have a systemd unit suffix", slog::String("service", svc.name));
    if (auto err = validateServiceConfig(svc)) {
      return strfmt::Errorf("invalid service configuration for %s: %w", svc.name, err);
    }
    // The name is one word of the command: a name with blanks or quotes must
    // not turn into several arguments.
    if (svc.mask == "unmasked") {
      slog::Debug("Unmasking service", slog::String("service", svc.name));
      st = st.RunArgs({"systemctl", "unmask", svc.name});
    }
    if (svc.status == "enabled") {
      slog::Debug("Enabling service", slog::String("service", svc.name), slog::Bool("override", svc.override_));
      std::vector<std::string> args = {"systemctl", "enable", svc.name};
      if (svc.override_) args.push_back("--force");
      st = st.RunArgs(std::move(args));
    } else if (svc.status == "disabled") {
      slog::Debug("Disabling service", slog::String("service", svc.name));
      st = st.RunArgs({"systemctl", "disable", svc.name});
    }
    if (svc.mask == "masked") {
      slog::Debug("Masking service", slog::String("service", svc.name));
      st = st.RunArgs({"systemctl", "mask", svc.name});
    }
  }
  return st;
}

errors::Error BuildkitBaker::Bake(const Context& ctx, const BakeConfig& config) {
  slog::Debug("Starting BuildKit-based image baking", slog::String("os", config.OSName),
              slog::String("version", config.OSVersion));

  slog::Info("Extracting Kubernetes distribution components...");
  auto k8s = docker::BakeKubernetesImage(ctx, config.KubernetesDistributionImage);
  if (!k8s) return strfmt::Errorf("error baking kubernetes image: %w", k8s.error());
  slog::Debug("Kubernetes components extracted successfully");

  auto builder = docker::CreateLinuxBaker(docker::NewLinuxBakeryFactory(
      config.OSName, config.OSVersion, config.OSImage, config.KubernetesDistributionImage, config.CARoot,
      config.CustomRepositorySpec, config.Sysctls, config.CustomPackages, config.KernelParameters));
  if (!builder) return builder.error();

  slog::Info("Preparing the base image...");
  slog::Info("Calling baker.GetRawState()...");
  auto raw = (*builder)->GetRawState(ctx);
  if (!raw) {
    slog::Error("GetRawState failed", slog::Err("error", raw.error()));
    return raw.error();
  }
  slog::Info("GetRawState completed successfully");

  auto withServices = CustomiseServices(config.Services, config.OSName, *raw);
  if (!withServices) {
    return strfmt::Errorf("error customising services for %s-%s: %w", config.OSName, config.OSVersion,
                          withServices.error());
  }
  buildkit::State st = docker::CommonSysTasks(*withServices);
  // Where both hold a path, the distribution layer's entry wins.
  st = buildkit::State::Merge({st, k8s->state});
  st = docker::CommonK8sTasks(st);
  st = (*builder)->CustomiseOS(st);
  st = docker::CommonSysPrepTasks(st);

  if (auto err = (*builder)->BakeSysPrepLayer(ctx, config.ArtifactsDir, st)) {
    return strfmt::Errorf("error baking sysprep layer of %s-%s image: %w", config.OSName, config.OSVersion, err);
  }

  std::string snapshotUpdateNumber = config.OSName == kOSQuarra ? "789" : "";
  if (auto err = BakeMetadataDAX(k8s->config, config.OSName, config.OSVersion, config.DiskSize, config.ArtifactsDir,
                                 config.MetadataName, snapshotUpdateNumber)) {
    return strfmt::Errorf("error baking metadata for DAX: %w", err);
  }
  return {};
}

}  // namespace bakery
