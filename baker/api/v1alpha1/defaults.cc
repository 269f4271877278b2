#include "baker/api/v1alpha1/defaults.h"

#include <cstdlib>

#include "baker/api/v1alpha1/scheme.h"

namespace v1alpha1 {

namespace {

// The public generic volume-licensing (KMS client) key of Windows Server 2022
// Standard: it lets setup finish and leaves activation to the site's KMS host.
constexpr const char* kGenericServer2022StandardKey = "VDYBN-27WPP-V4HQT-9VMD4-VMK7H";

}  // namespace

std::string BuiltinProductKey() {
  const char* v = std::getenv("KR_WINDOWS_PRODUCT_KEY");
  if (v != nullptr && *v != '\0') return v;
  return kGenericServer2022StandardKey;
}

void SetDefaults_Image(Image* image) {
  if (image->apiVersion.empty()) image->apiVersion = SchemeGroupVersion().String();
  if (image->kind.empty()) image->kind = kImageKind;
}

void SetDefaults_Spec(Spec* spec) {
  if (!spec->diskSize) spec->diskSize = *quantity::ParseQuantity(kDefaultDiskSize);

  // A present record is left as written, even with a zero version.
  if (!spec->customOVFProperties) spec->customOVFProperties = CustomOVFProperties{VMX{kDefaultVMXVersion}};

  if (spec->repositorySpec) {
    auto& repos = *spec->repositorySpec;
    if (repos.customRepoLifecycle.empty()) repos.customRepoLifecycle = kLifecycleAlwaysKeep;
    if (repos.baseRepoLifecycle.empty()) repos.baseRepoLifecycle = kLifecycleAlwaysKeep;
    for (auto& repo : repos.repomds) {
      if (!repo.enabled) repo.enabled = true;
      if (repo.priority == 0) repo.priority = kDefaultRepomdPriority;
      // An absent sslVerify cannot be told from false: both become true.
      if (!repo.sslVerify) repo.sslVerify = true;
    }
  } else {
    RepositorySpec repos;
    repos.customRepoLifecycle = kLifecycleAlwaysKeep;
    repos.baseRepoLifecycle = kLifecycleAlwaysKeep;
    spec->repositorySpec = std::move(repos);
  }

  if (!spec->windowsProperties) spec->windowsProperties = WindowsProperties{};
  if (spec->windowsProperties->productKey.empty()) spec->windowsProperties->productKey = BuiltinProductKey();
}

void SetObjectDefaults_Image(Image* image) {
  SetDefaults_Image(image);
  SetDefaults_Spec(&image->spec);
}

}  // namespace v1alpha1
