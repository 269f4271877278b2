#include "baker/bakery/bakery.h"

#include "baker/bakery/buildkit_baker.h"
#include "baker/bakery/wmi_baker.h"
#include "platform/strfmt/strfmt.h"

namespace bakery {

BakeryFactory NewBakeryFactory() { return BakeryFactory{}; }

Result<std::unique_ptr<Baker>> BakeryFactory::CreateBaker(const BakeryType& type) const {
  if (type == kBakeryTypeWMI) return std::unique_ptr<Baker>(std::make_unique<WMIBaker>(NewWMIBaker()));
  if (type == kBakeryTypeBuildkit) {
    return std::unique_ptr<Baker>(std::make_unique<BuildkitBaker>(NewBuildkitBaker()));
  }
  return strfmt::Errorf("unsupported bakery type: %s", type);
}

errors::Error Bake(const Context& ctx, const BakeConfig& config) {
  auto baker = NewBakeryFactory().CreateBaker(config.BakeryType);
  if (!baker) return strfmt::Errorf("failed to create baker: %w", baker.error());
  if (auto err = (*baker)->ValidateConfig(config)) return strfmt::Errorf("invalid configuration: %w", err);
  return (*baker)->Bake(ctx, config);
}

BakeryType BakeryTypeFor(const std::string& osName) {
  return osName == kOSWindows ? kBakeryTypeWMI : kBakeryTypeBuildkit;
}

BakeConfig BakeConfigOf(const v1alpha1::Image& image, const std::string& artifactsDir) {
  const v1alpha1::Spec& spec = image.spec;
  BakeConfig c;
  c.OSName = spec.osSpec.name;
  c.OSVersion = spec.osSpec.version;
  c.OSImage = spec.osSpec.image;
  c.DiskSize = spec.diskSize ? spec.diskSize->String() : "";
  c.BakeryType = BakeryTypeFor(spec.osSpec.name);
  c.KubernetesDistributionImage = spec.kubernetesSpec.image;
  c.ArtifactsDir = artifactsDir;
  c.CustomPackages = spec.packages;
  c.CustomRepositorySpec = spec.repositorySpec;
  c.Sysctls = spec.sysctls;
  c.KernelParameters = spec.kernelParameters;
  c.Services = spec.services;
  c.GToolsPath = spec.osSpec.gtoolsPath;
  c.WindowsProperties = spec.windowsProperties;
  c.MetadataName = image.metadata.name;
  return c;
}

}  // namespace bakery
