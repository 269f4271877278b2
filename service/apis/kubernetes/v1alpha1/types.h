// KubernetesRelease (kubernetes.ostrel.com/v1alpha1), namespace kubernetesv1alpha1
// (the API group qualifies the version, as the Go import aliases do): one Kubernetes release a
// cluster offers, with its version, component images, OS images and
// bootstrap packages, and its conditions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "service/apis/conditions.h"

namespace kubernetesv1alpha1 {

inline const kube::GroupVersion GroupVersion{"kubernetes.ostrel.com", "v1alpha1"};

struct LocalObjectReference {
  std::string Name;  // "name"
};

struct ContainerImageInfo {
  std::string ImageRepository;  // "imageRepository", omitted when empty
  std::string ImageTag;         // "imageTag", omitted when empty
};

struct KubernetesSpec {
  std::string Version;          // "version"
  std::string ImageRepository;  // "imageRepository", omitted when empty
  ContainerImageInfo Etcd;      // "etcd", always written
  std::optional<ContainerImageInfo> Pause;    // "pause", omitted when absent
  ContainerImageInfo CoreDNS;                 // "coredns", always written
  std::optional<ContainerImageInfo> KubeVIP;  // "kube-vip", omitted when absent
};

struct KubernetesReleaseSpec {
  std::string Version;  // "version", always written
  KubernetesSpec Kubernetes;                           // "kubernetes"
  std::vector<LocalObjectReference> OSImages;          // "osImages", omitted when empty
  std::vector<LocalObjectReference> BootstrapPackages; // "bootstrapPackages", omitted when empty
};

struct KubernetesReleaseStatus {
  apis::Conditions Conditions;  // "conditions", omitted when empty
};

class KubernetesRelease : public kube::Object {
 public:
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  KubernetesReleaseSpec Spec;
  KubernetesReleaseStatus Status;

  kube::GroupVersionKind GVK() const override { return {GroupVersion.group, GroupVersion.version, "KubernetesRelease"}; }
  std::string TypeName() const override { return "*v1alpha1.KubernetesRelease"; }
  kube::ObjectMeta* GetObjectMeta() override { return &ObjectMeta; }
  errors::Error DecodeJSON(simdjson::dom::element json) override;

  const apis::Conditions& GetConditions() const { return Status.Conditions; }
  void SetConditions(apis::Conditions c) { Status.Conditions = std::move(c); }
};

}  // namespace kubernetesv1alpha1

// Field tables.
FIELDS_DECLARE(kubernetesv1alpha1::LocalObjectReference);
FIELDS_DECLARE(kubernetesv1alpha1::ContainerImageInfo);
FIELDS_DECLARE(kubernetesv1alpha1::KubernetesSpec);
FIELDS_DECLARE(kubernetesv1alpha1::KubernetesReleaseSpec);
FIELDS_DECLARE(kubernetesv1alpha1::KubernetesReleaseStatus);
FIELDS_DECLARE(kubernetesv1alpha1::KubernetesRelease);

namespace kubernetesv1alpha1 {

class KubernetesReleaseList : public kube::TypedList<KubernetesReleaseList, KubernetesRelease> {
 public:
  static constexpr std::string_view kListKind = "KubernetesReleaseList";
  kube::GroupVersionKind GVK() const override { return {GroupVersion.group, GroupVersion.version, "KubernetesReleaseList"}; }
  std::string TypeName() const override { return "*v1alpha1.KubernetesReleaseList"; }
};

// Registers KubernetesRelease and its list, and the API machinery's kinds, for
// kubernetes.ostrel.com/v1alpha1.
errors::Error AddToScheme(kube::Scheme& scheme);

}  // namespace kubernetesv1alpha1

