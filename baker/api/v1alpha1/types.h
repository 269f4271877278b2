// The image configuration: the one input document of a bake, a resource of kind
// Image in the group imageconfiguration.ostrel.com, version v1alpha1.
//
// Every key may be absent on input; absent reads as empty. Optional records
// (std::optional) tell "absent" from "present but empty", which defaulting
// relies on. Which values must be set is decided by validation, not decoding.
// The types are plain values: copying one is a deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "platform/kube/scheme.h"
#include "platform/quantity/quantity.h"

namespace v1alpha1 {

inline constexpr const char* kGroupName = "imageconfiguration.ostrel.com";
inline constexpr const char* kVersion = "v1alpha1";
inline constexpr const char* kImageKind = "Image";

// The kind of a registered resource, as the scheme knows it.
using GroupVersionKind = kube::GroupVersionKind;

// The standard object metadata; only `name` is read by the bake.
struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespace_;  // key "namespace"
  std::string uid;
  std::string resourceVersion;
  int64_t generation = 0;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> finalizers;

  bool operator==(const ObjectMeta&) const = default;
};

using RepositoryLifecycle = std::string;  // "remove", "alwaysKeep", "reenableAfterBake"
using StatusType = std::string;           // "enabled", "disabled"
using MaskType = std::string;             // "masked", "unmasked" or empty
using WindowsRegistryType = std::string;  // not restricted

inline constexpr const char* kLifecycleRemove = "remove";
inline constexpr const char* kLifecycleAlwaysKeep = "alwaysKeep";
inline constexpr const char* kLifecycleReenableAfterBake = "reenableAfterBake";

struct OSSpec {
  std::string name;  // windows, ubuntu, quarra or rhel
  std::string version;
  std::string image;
  std::string gtoolsPath;
  std::string virtualSwitch;

  bool operator==(const OSSpec&) const = default;
};

struct KubernetesSpec {
  std::string image;

  bool operator==(const KubernetesSpec&) const = default;
};

struct Package {
  std::string name;
  std::string version;

  bool operator==(const Package&) const = default;
};

struct PackageSpec {
  std::vector<Package> present;
  std::vector<Package> absent;

  bool operator==(const PackageSpec&) const = default;
};

struct Repomd {
  std::string name;
  std::string baseURL;
  std::optional<bool> enabled;
  bool sslVerify = false;
  int32_t priority = 0;
  std::string snapshot;
  bool skipMdFilelists = false;

  bool operator==(const Repomd&) const = default;
};

struct Deb {
  std::string name;
  std::string url;
  std::vector<std::string> suites;
  std::vector<std::string> components;

  bool operator==(const Deb&) const = default;
};

struct NuGet {
  std::string name;
  std::string location;

  bool operator==(const NuGet&) const = default;
};

struct RepositorySpec {
  std::vector<Repomd> repomds;
  std::vector<Deb> debs;
  std::vector<NuGet> nugets;
  RepositoryLifecycle customRepoLifecycle;
  RepositoryLifecycle baseRepoLifecycle;

  bool operator==(const RepositorySpec&) const = default;
};

struct ServiceOpts {
  std::string name;
  StatusType status;
  MaskType mask;
  bool override_ = false;  // key "override"

  bool operator==(const ServiceOpts&) const = default;
};

struct Sysctl {
  std::string key;
  std::string value;

  bool operator==(const Sysctl&) const = default;
};

struct KernelParameter {
  std::string name;
  std::string value;

  bool operator==(const KernelParameter&) const = default;
};

struct WindowsRegistry {
  std::string key;
  std::string name;
  WindowsRegistryType type;
  std::string stringValue;
  int64_t integerValue = 0;

  bool operator==(const WindowsRegistry&) const = default;
};

struct VMX {
  int64_t version = 0;

  bool operator==(const VMX&) const = default;
};

struct CustomOVFProperties {
  VMX vmx;

  bool operator==(const CustomOVFProperties&) const = default;
};

struct WindowsLocalAccount {
  std::string name;
  std::string password;
  std::string description;
  std::string displayName;
  std::string group;

  bool operator==(const WindowsLocalAccount&) const = default;
};

struct WindowsProperties {
  std::string productKey;
  std::vector<WindowsLocalAccount> localAccounts;

  bool operator==(const WindowsProperties&) const = default;
};

struct Spec {
  OSSpec osSpec;
  KubernetesSpec kubernetesSpec;
  std::optional<PackageSpec> packages;
  std::optional<RepositorySpec> repositorySpec;
  std::vector<ServiceOpts> services;
  std::vector<Sysctl> sysctls;
  std::vector<KernelParameter> kernelParameters;
  std::vector<WindowsRegistry> windowsRegistries;
  std::optional<CustomOVFProperties> customOVFProperties;
  std::optional<WindowsProperties> windowsProperties;
  std::optional<quantity::Quantity> diskSize;

  bool operator==(const Spec&) const = default;
};

struct Image {
  std::string apiVersion;
  std::string kind;
  ObjectMeta metadata;
  Spec spec;

  bool operator==(const Image&) const = default;

  // The standard object operations of a registered resource.
  GroupVersionKind GetObjectKind() const;
  void SetGroupVersionKind(const GroupVersionKind& gvk);
  const std::string& GetName() const { return metadata.name; }
  void SetName(std::string v) { metadata.name = std::move(v); }
  const std::string& GetNamespace() const { return metadata.namespace_; }
  void SetNamespace(std::string v) { metadata.namespace_ = std::move(v); }
  const std::string& GetGenerateName() const { return metadata.generateName; }
  void SetGenerateName(std::string v) { metadata.generateName = std::move(v); }
  const std::string& GetUID() const { return metadata.uid; }
  void SetUID(std::string v) { metadata.uid = std::move(v); }
  const std::string& GetResourceVersion() const { return metadata.resourceVersion; }
  void SetResourceVersion(std::string v) { metadata.resourceVersion = std::move(v); }
  int64_t GetGeneration() const { return metadata.generation; }
  void SetGeneration(int64_t v) { metadata.generation = v; }
  const std::map<std::string, std::string>& GetLabels() const { return metadata.labels; }
  void SetLabels(std::map<std::string, std::string> v) { metadata.labels = std::move(v); }
  const std::map<std::string, std::string>& GetAnnotations() const { return metadata.annotations; }
  void SetAnnotations(std::map<std::string, std::string> v) { metadata.annotations = std::move(v); }
  const std::vector<std::string>& GetFinalizers() const { return metadata.finalizers; }
  void SetFinalizers(std::vector<std::string> v) { metadata.finalizers = std::move(v); }

  Image DeepCopy() const { return *this; }
};

}  // namespace v1alpha1
