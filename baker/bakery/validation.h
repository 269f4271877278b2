// The rules a bake configuration must pass before a baker bakes it. Each rule
// is its own operation; ValidateConfig runs them in order and returns the
// first failure (nothing is collected, logged or changed).
//
// Lengths are counted in bytes; "between 1 and N" means not empty and at most N.
// Entries of a list are checked after its count, in order, and their messages
// start with the list's key and the index ("repomds[2]: name is required").
#pragma once

#include <string>
#include <vector>

#include "baker/bakery/bakery.h"
#include "platform/errors/error.h"

namespace bakery {

// All rules: OS type, OS spec, Kubernetes spec, disk size, packages,
// repositories, services, sysctls, kernel parameters, guest tools path (windows),
// RHEL credentials (rhel), Windows properties (windows).
errors::Error ValidateConfig(const std::vector<OSType>& supportedOSTypes, const BakeConfig& config);

errors::Error ValidateOSType(const std::string& osName, const std::vector<OSType>& supportedOSTypes);
errors::Error ValidateOSSpec(const std::string& name, const std::string& version, const std::string& image);
errors::Error ValidateKubernetesSpec(const std::string& image);
// At least 40Gi for windows, 20Gi for any other OS, compared exactly.
errors::Error ValidateDiskSizeForOS(const std::string& diskSize, const std::string& osName);

errors::Error ValidatePackageSpec(const std::optional<v1alpha1::PackageSpec>& spec);
errors::Error ValidatePackage(const v1alpha1::Package& pkg, const std::string& prefix);

errors::Error ValidateRepositorySpec(const std::optional<v1alpha1::RepositorySpec>& spec);
errors::Error ValidateRepomd(const v1alpha1::Repomd& repo, const std::string& prefix);
// The $releasever, $basearch and $updatenumber placeholders are filled with
// sample values for the check only; the address must then be an http(s) URL
// with a host, ending in ".list".
errors::Error ValidateSnapshotURL(const std::string& snapshot, const std::string& prefix);
errors::Error ValidateDeb(const v1alpha1::Deb& deb, const std::string& prefix);
errors::Error ValidateNuGet(const v1alpha1::NuGet& nuget, const std::string& prefix);
errors::Error ValidateRepositoryLifecycle(const v1alpha1::RepositorySpec& spec);

errors::Error ValidateServices(const std::vector<v1alpha1::ServiceOpts>& services);
errors::Error ValidateServiceOpts(const v1alpha1::ServiceOpts& service, const std::string& prefix);

errors::Error ValidateSysctls(const std::vector<v1alpha1::Sysctl>& sysctls);
errors::Error ValidateSysctl(const v1alpha1::Sysctl& sysctl, const std::string& prefix);

errors::Error ValidateKernelParameters(const std::vector<v1alpha1::KernelParameter>& params);
errors::Error ValidateKernelParameter(const v1alpha1::KernelParameter& param, const std::string& prefix);

// Only for windows and a non-empty path: a drive path (C:\), a UNC path (\\) or
// an http(s) address.
errors::Error ValidateGToolsPath(const std::string& path, const std::string& osName);
// Only for rhel: RH_USERNAME and RH_PASSWORD must be set and not empty.
errors::Error ValidateRHELCredentials(const std::string& osName);
// Only for windows with Windows properties: at most 16 local accounts, each with
// a name and a password that are not blank.
errors::Error ValidateWindowsProperties(const std::optional<v1alpha1::WindowsProperties>& props,
                                        const std::string& osName);

// Go's net/url parse of an absolute or relative URL: the parts the rules read,
// or the parser's error (`parse "<url>": invalid character " " in host name`).
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;
};
Result<ParsedURL> ParseURL(const std::string& raw);

}  // namespace bakery
