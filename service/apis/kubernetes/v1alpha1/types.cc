#include "service/apis/kubernetes/v1alpha1/types.h"

namespace kubernetesv1alpha1 {

errors::Error KubernetesRelease::DecodeJSON(simdjson::dom::element json) {
  return kube::DecodeObject(json, "KubernetesRelease", *this);
}

errors::Error AddToScheme(kube::Scheme& scheme) {
  scheme.AddKnownType(GroupVersion, "KubernetesRelease", false, "kubernetesreleases");
  scheme.AddMetaTypes(GroupVersion);
  return {};
}

}  // namespace kubernetesv1alpha1

using fields::Field;
using fields::Struct;
namespace k = kubernetesv1alpha1;

// Nested objects and lists are named "struct" and "slice" in mismatches, as
// the client's messages always have.
const Struct& fields::Describe<k::LocalObjectReference>::Table() {
  static const Struct t("LocalObjectReference", "struct", {Field<&k::LocalObjectReference::Name>("name")});
  return t;
}

const Struct& fields::Describe<k::ContainerImageInfo>::Table() {
  using C = k::ContainerImageInfo;
  static const Struct t("ContainerImageInfo", "struct",
                        {Field<&C::ImageRepository>("imageRepository").OmitEmpty(),
                         Field<&C::ImageTag>("imageTag").OmitEmpty()});
  return t;
}

const Struct& fields::Describe<k::KubernetesSpec>::Table() {
  using S = k::KubernetesSpec;
  static const Struct t("KubernetesSpec", "struct",
                        {Field<&S::Version>("version"), Field<&S::ImageRepository>("imageRepository").OmitEmpty(),
                         Field<&S::Etcd>("etcd"), Field<&S::Pause>("pause").OmitEmpty(), Field<&S::CoreDNS>("coredns"),
                         Field<&S::KubeVIP>("kube-vip").OmitEmpty()});
  return t;
}

const Struct& fields::Describe<k::KubernetesReleaseSpec>::Table() {
  using S = k::KubernetesReleaseSpec;
  static const Struct t("KubernetesReleaseSpec", "struct",
                        {Field<&S::Version>("version"), Field<&S::Kubernetes>("kubernetes"),
                         Field<&S::OSImages>("osImages").OmitEmpty().As("slice"),
                         Field<&S::BootstrapPackages>("bootstrapPackages").OmitEmpty().As("slice")});
  return t;
}

// The status's fields are named after the release in messages
// ("KubernetesRelease.status.conditions").
const Struct& fields::Describe<k::KubernetesReleaseStatus>::Table() {
  static const Struct t("KubernetesRelease", "struct",
                        {Field<&k::KubernetesReleaseStatus::Conditions>("conditions").OmitEmpty().As("slice")});
  return t;
}

const Struct& fields::Describe<k::KubernetesRelease>::Table() {
  using R = k::KubernetesRelease;
  static const Struct t("KubernetesRelease", "struct",
                        {fields::Inline<&R::TypeMeta>(), Field<&R::ObjectMeta>("metadata"), Field<&R::Spec>("spec"),
                         Field<&R::Status>("status")});
  return t;
}
