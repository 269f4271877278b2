// The Windows baker's bake pipeline: the order of the installation steps,
// their arguments and their messages.
#include "baker/bakery/dax_manifest.h"
#include "baker/bakery/wmi/install.h"
#include "baker/bakery/wmi/interrupt.h"
#include "baker/bakery/wmi/settings.h"
#include "baker/bakery/wmi_baker.h"
#include "platform/slog/slog.h"
#include "platform/strfmt/strfmt.h"

namespace bakery {

std::pair<std::string, std::vector<wmi::UnattendLocalAccount>> generateUnattendPhase2(const BakeConfig& config) {
  if (!config.WindowsProperties) return {};
  std::vector<wmi::UnattendLocalAccount> accounts;
  for (const auto& a : config.WindowsProperties->localAccounts) {
    accounts.push_back({a.name, a.password, a.description, a.displayName, a.group});
  }
  return {config.WindowsProperties->productKey, accounts};
}

void WarnUnsupportedOnWindows(const std::vector<v1alpha1::Sysctl>& sysctls,
                              const std::vector<v1alpha1::KernelParameter>& kernelParameters,
                              const std::optional<v1alpha1::PackageSpec>& packages) {
  if (!sysctls.empty()) {
    slog::Warn("Sysctls are not supported on Windows and will be ignored",
               slog::Int("count", static_cast<int64_t>(sysctls.size())));
  }
  if (!kernelParameters.empty()) {
    slog::Warn("Kernel parameters are not supported on Windows and will be ignored",
               slog::Int("count", static_cast<int64_t>(kernelParameters.size())));
  }
  if (packages && (!packages->present.empty() || !packages->absent.empty())) {
    slog::Warn("Custom packages are not yet supported on Windows and will be ignored",
               slog::Int("present", static_cast<int64_t>(packages->present.size())),
               slog::Int("absent", static_cast<int64_t>(packages->absent.size())));
  }
}

errors::Error WMIBaker::Bake(const Context&, const BakeConfig& config) {
  slog::Debug("Starting WMI-based image baking", slog::String("os", config.OSName),
              slog::String("version", config.OSVersion));

  WarnUnsupportedOnWindows(config.Sysctls, config.KernelParameters, config.CustomPackages);

  if (config.OSName != kOSWindows) {
    slog::Warn("Unsupported OS for image baking", slog::String("os", config.OSName));
    return strfmt::Errorf("unsupported os image by image baker: %v", config.OSImage);
  }

  slog::Info("Installing Windows base image...");
  wmi::WarnOnDefaultPasswords();
  auto [productKey, accounts] = generateUnattendPhase2(config);
  if (auto err = wmi::BakeWindowsBaseImage(config.OSImage, config.TargetLetter, config.GToolsPath, productKey,
                                           accounts)) {
    return strfmt::Errorf("error baking windows base image: %w", err);
  }
  // A signal stops the bake between steps; the disk orchestration cleans up.
  if (auto err = wmi::InterruptError()) return err;

  slog::Info("Installing Kubernetes components...");
  auto versions = wmi::BakeKubernetesImage(config.KubernetesDistributionImage, config.TargetLetter);
  if (!versions) return strfmt::Errorf("error baking kubernetes image: %w", versions.error());
  if (auto err = wmi::InterruptError()) return err;

  slog::Info("Installing CloudBase-Init...");
  if (auto err = wmi::BakeCloudBaseInit(config.TargetLetter)) {
    return strfmt::Errorf("error baking CloudBase-Init: %w", err);
  }
  if (auto err = wmi::InterruptError()) return err;

  slog::Info("Installing containerd runtime...");
  if (auto err = wmi::BakeContainerd(config.TargetLetter, *versions)) {
    return strfmt::Errorf("error baking containerd: %w", err);
  }
  if (auto err = wmi::InterruptError()) return err;

  slog::Debug("Generating DAX metadata");
  if (auto err = BakeMetadataDAX(*versions, config.OSName, config.OSVersion, config.DiskSize, config.ArtifactsDir,
                                 config.MetadataName, "")) {
    return strfmt::Errorf("error baking metadata for DAX: %w", err);
  }
  return {};
}

}  // namespace bakery
