#include "baker/bakery/validation.h"

#include <cstdlib>

#include "platform/quantity/quantity.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace bakery {

namespace {

constexpr size_t kMaxListItems = 256;
constexpr size_t kMaxLocalAccounts = 16;

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "%s: name is required" and "%s: name must be between 1 and N characters, got length: %d".
errors::Error requireLength(const std::string& value, size_t max, const std::string& prefix, const char* what) {
  if (value.empty()) return strfmt::Errorf("%s: %s is required", prefix, what);
  if (value.size() > max) {
    return strfmt::Errorf("%s: %s must be between 1 and %d characters, got length: %d", prefix, what, max,
                          value.size());
  }
  return {};
}

// Checks that a list has at most 256 items and each item with `check`, named
// "<name>[i]" in its messages.
template <typename T, typename Check>
errors::Error validateItems(const std::vector<T>& items, const char* name, Check check) {
  if (items.size() > kMaxListItems) return strfmt::Errorf("%s cannot exceed 256 items, got: %d", name, items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto err = check(items[i], strfmt::Sprintf("%s[%d]", name, i))) return err;
  }
  return {};
}

// A non-empty list of at most 256 texts of at most 256 bytes each, named
// `one` and `many` in the messages.
errors::Error requireWords(const std::vector<std::string>& words, const std::string& prefix, const char* one,
                           const char* many) {
  if (words.empty()) return strfmt::Errorf("%s: at least one %s is required", prefix, one);
  if (words.size() > kMaxListItems) {
    return strfmt::Errorf("%s: %s cannot exceed 256 items, got: %d", prefix, many, words.size());
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].size() > 256) {
      return strfmt::Errorf("%s: %s[%d] must not exceed 256 characters, got length: %d", prefix, many, i,
                            words[i].size());
    }
  }
  return {};
}

}  // namespace

// ---- 1-4: OS, Kubernetes, disk ------------------------------------------------

errors::Error ValidateOSType(const std::string& osName, const std::vector<OSType>& supported) {
  if (osName.empty()) return errors::New("OS name is required");
  for (const auto& t : supported) {
    if (t == osName) return {};
  }
  return strfmt::Errorf("unsupported OS type: %s, supported types: %v", osName, supported);
}

errors::Error ValidateOSSpec(const std::string& name, const std::string& version, const std::string& image) {
  if (name.empty()) return errors::New("OS name is required");
  if (name.size() > 32) return strfmt::Errorf("OS name must be between 1 and 32 characters, got length: %d", name.size());
  if (version.empty()) return errors::New("OS version is required");
  if (version.size() > 16) {
    return strfmt::Errorf("OS version must be between 1 and 16 characters, got length: %d", version.size());
  }
  if (image.empty()) return errors::New("OS image is required");
  if (image.size() > 256) {
    return strfmt::Errorf("OS image must be between 1 and 256 characters, got length: %d", image.size());
  }
  return {};
}

errors::Error ValidateKubernetesSpec(const std::string& image) {
  if (image.empty()) return errors::New("Kubernetes distribution image is required");
  if (image.size() > 256) {
    return strfmt::Errorf("Kubernetes image must be between 1 and 256 characters, got length: %d", image.size());
  }
  return {};
}

errors::Error ValidateDiskSizeForOS(const std::string& diskSize, const std::string& osName) {
  if (diskSize.empty()) return errors::New("disk size is required");
  auto size = quantity::ParseQuantity(diskSize);
  if (!size) return strfmt::Errorf("invalid disk size format: %w", size.error());
  const char* minText = osName == kOSWindows ? "40Gi" : "20Gi";
  auto min = quantity::ParseQuantity(minText);
  if (size->Cmp(*min) < 0) {
    return strfmt::Errorf("disk size must be at least %s for %s, got: %s", min->String(), osName, diskSize);
  }
  return {};
}

// ---- 5: packages --------------------------------------------------------------

errors::Error ValidatePackageSpec(const std::optional<v1alpha1::PackageSpec>& spec) {
  if (!spec) return {};
  if (auto err = validateItems(spec->present, "packages.present", ValidatePackage)) return err;
  return validateItems(spec->absent, "packages.absent", ValidatePackage);
}

errors::Error ValidatePackage(const v1alpha1::Package& pkg, const std::string& prefix) {
  if (auto err = requireLength(pkg.name, 64, prefix, "package name")) return err;
  if (pkg.version.size() > 64) {
    return strfmt::Errorf("%s: package version must be between 1 and 64 characters, got length: %d", prefix,
                          pkg.version.size());
  }
  return {};
}

// ---- 6: repositories --------------------------------------------------------------

errors::Error ValidateRepositorySpec(const std::optional<v1alpha1::RepositorySpec>& spec) {
  if (!spec) return {};
  if (auto err = validateItems(spec->repomds, "repomds", ValidateRepomd)) return err;
  if (auto err = validateItems(spec->debs, "debs", ValidateDeb)) return err;
  if (auto err = validateItems(spec->nugets, "nugets", ValidateNuGet)) return err;
  return ValidateRepositoryLifecycle(*spec);
}

errors::Error ValidateRepomd(const v1alpha1::Repomd& repo, const std::string& prefix) {
  if (auto err = requireLength(repo.name, 256, prefix, "name")) return err;
  if (auto err = requireLength(repo.baseURL, 512, prefix, "baseURL")) return err;
  if (repo.priority < 1 || repo.priority > 99) {
    return strfmt::Errorf("%s: priority must be between 1 and 99, got: %d", prefix, repo.priority);
  }
  if (!repo.snapshot.empty()) return ValidateSnapshotURL(repo.snapshot, prefix);
  return {};
}

errors::Error ValidateSnapshotURL(const std::string& snapshot, const std::string& prefix) {
  if (snapshot.size() > 512) {
    return strfmt::Errorf("%s: snapshot URL must not exceed 512 characters, got length: %d", prefix, snapshot.size());
  }
  // One left-to-right pass: a replacement is never scanned again.
  static const std::pair<std::string_view, std::string_view> kPlaceholders[] = {
      {"$releasever", "5.0"}, {"$basearch", "x86_64"}, {"$updatenumber", "789"}};
  std::string url;
  for (size_t i = 0; i < snapshot.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kPlaceholders) {
      if (snapshot.compare(i, from.size(), from) == 0) {
        url += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) url += snapshot[i++];
  }
  auto parsed = ParseURL(url);
  if (!parsed) return strfmt::Errorf("%s: snapshot URL is not a valid URL: %w", prefix, parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return strfmt::Errorf("%s: snapshot URL must use http or https scheme, got: %s", prefix, parsed->scheme);
  }
  if (parsed->host.empty()) return strfmt::Errorf("%s: snapshot URL must have a host", prefix);
  if (!endsWith(url, ".list")) return strfmt::Errorf("%s: snapshot URL must end with .list", prefix);
  return {};
}

errors::Error ValidateDeb(const v1alpha1::Deb& deb, const std::string& prefix) {
  if (auto err = requireLength(deb.name, 256, prefix, "name")) return err;
  if (auto err = requireLength(deb.url, 512, prefix, "url")) return err;
  if (auto err = requireWords(deb.suites, prefix, "suite", "suites")) return err;
  if (auto err = requireWords(deb.components, prefix, "component", "components")) return err;
  return {};
}

errors::Error ValidateNuGet(const v1alpha1::NuGet& nuget, const std::string& prefix) {
  if (auto err = requireLength(nuget.name, 256, prefix, "name")) return err;
  return requireLength(nuget.location, 512, prefix, "location");
}

errors::Error ValidateRepositoryLifecycle(const v1alpha1::RepositorySpec& spec) {
  const auto& custom = spec.customRepoLifecycle;
  if (!custom.empty() && custom != v1alpha1::kLifecycleRemove && custom != v1alpha1::kLifecycleAlwaysKeep) {
    return strfmt::Errorf("customRepoLifecycle must be 'remove' or 'alwaysKeep', got: %s", custom);
  }
  const auto& base = spec.baseRepoLifecycle;
  if (!base.empty() && base != v1alpha1::kLifecycleRemove && base != v1alpha1::kLifecycleAlwaysKeep &&
      base != v1alpha1::kLifecycleReenableAfterBake) {
    return strfmt::Errorf("baseRepoLifecycle must be 'remove', 'alwaysKeep', or 'reenableAfterBake', got: %s", base);
  }
  return {};
}

// ---- 7-9: services, sysctls, kernel parameters ----------------------------------

errors::Error ValidateServices(const std::vector<v1alpha1::ServiceOpts>& services) {
  return validateItems(services, "services", ValidateServiceOpts);
}

errors::Error ValidateServiceOpts(const v1alpha1::ServiceOpts& service, const std::string& prefix) {
  if (auto err = requireLength(service.name, 256, prefix, "name")) return err;
  static const char* const kUnitSuffixes[] = {".service", ".socket", ".device", ".mount", ".automount", ".swap",
                                              ".target",  ".path",   ".timer",  ".slice", ".scope"};
  bool suffixOK = false;
  for (const char* s : kUnitSuffixes) suffixOK = suffixOK || endsWith(service.name, s);
  if (!suffixOK) {
    return strfmt::Errorf("%s: name must have a valid systemd unit type suffix (e.g., .service, .socket, etc.)", prefix);
  }
  if (service.status != "enabled" && service.status != "disabled") {
    return strfmt::Errorf("%s: status must be 'enabled' or 'disabled', got: %s", prefix, service.status);
  }
  if (!service.mask.empty() && service.mask != "masked" && service.mask != "unmasked") {
    return strfmt::Errorf("%s: mask must be 'masked' or 'unmasked', got: %s", prefix, service.mask);
  }
  return {};
}

errors::Error ValidateSysctls(const std::vector<v1alpha1::Sysctl>& sysctls) {
  return validateItems(sysctls, "sysctls", ValidateSysctl);
}

errors::Error ValidateSysctl(const v1alpha1::Sysctl& sysctl, const std::string& prefix) {
  if (auto err = requireLength(sysctl.key, 256, prefix, "key")) return err;
  return requireLength(sysctl.value, 256, prefix, "value");
}

errors::Error ValidateKernelParameters(const std::vector<v1alpha1::KernelParameter>& params) {
  return validateItems(params, "kernelParameters", ValidateKernelParameter);
}

errors::Error ValidateKernelParameter(const v1alpha1::KernelParameter& param, const std::string& prefix) {
  if (auto err = requireLength(param.name, 256, prefix, "name")) return err;
  return requireLength(param.value, 256, prefix, "value");
}

// ---- 10-12: OS-specific rules ---------------------------------------------------

errors::Error ValidateGToolsPath(const std::string& path, const std::string& osName) {
  if (osName != kOSWindows || path.empty()) return {};
  if (path.size() > 256) {
    return strfmt::Errorf("gToolsPath must be between 1 and 256 characters, got length: %d", path.size());
  }
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool drive = path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && path[2] == '\\';
  bool unc = path.rfind("\\\\", 0) == 0;
  bool web = path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
  if (!drive && !unc && !web) return errors::New("gToolsPath must be a valid Windows path or URL");
  return {};
}

errors::Error ValidateRHELCredentials(const std::string& osName) {
  if (osName != kOSRHEL) return {};
  for (const char* name : {"RH_USERNAME", "RH_PASSWORD"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
      return strfmt::Errorf("%s environment variable is required for RHEL builds but is not set", name);
    }
  }
  return {};
}

errors::Error ValidateWindowsProperties(const std::optional<v1alpha1::WindowsProperties>& props,
                                        const std::string& osName) {
  if (osName != kOSWindows || !props) return {};
  if (props->localAccounts.size() > kMaxLocalAccounts) {
    return strfmt::Errorf("windowsProperties.localAccounts: at most %d entries, got %d", kMaxLocalAccounts,
                          props->localAccounts.size());
  }
  for (size_t i = 0; i < props->localAccounts.size(); ++i) {
    const auto& account = props->localAccounts[i];
    if (text::TrimRightSpace(account.name).empty()) {
      return strfmt::Errorf("windowsProperties.localAccounts[%d]: name is required", i);
    }
    if (text::TrimRightSpace(account.password).empty()) {
      return strfmt::Errorf("windowsProperties.localAccounts[%d]: password is required", i);
    }
  }
  return {};
}

// ---- All rules ------------------------------------------------------------------

errors::Error ValidateConfig(const std::vector<OSType>& supportedOSTypes, const BakeConfig& config) {
  if (auto err = ValidateOSType(config.OSName, supportedOSTypes)) return err;
  if (auto err = ValidateOSSpec(config.OSName, config.OSVersion, config.OSImage)) return err;
  if (auto err = ValidateKubernetesSpec(config.KubernetesDistributionImage)) return err;
  if (auto err = ValidateDiskSizeForOS(config.DiskSize, config.OSName)) return err;
  if (auto err = ValidatePackageSpec(config.CustomPackages)) return err;
  if (auto err = ValidateRepositorySpec(config.CustomRepositorySpec)) return err;
  if (auto err = ValidateServices(config.Services)) return err;
  if (auto err = ValidateSysctls(config.Sysctls)) return err;
  if (auto err = ValidateKernelParameters(config.KernelParameters)) return err;
  if (auto err = ValidateGToolsPath(config.GToolsPath, config.OSName)) return err;
  if (auto err = ValidateRHELCredentials(config.OSName)) return err;
  return ValidateWindowsProperties(config.WindowsProperties, config.OSName);
}

}  // namespace bakery
