#include "service/apis/run/v1alpha3/types.h"

namespace runv1alpha3 {

errors::Error OSImage::DecodeJSON(simdjson::dom::element json) { return kube::DecodeObject(json, "OSImage", *this); }

errors::Error AddToScheme(kube::Scheme& scheme) {
  scheme.AddKnownType(GroupVersion, "ClusterBootstrap", true, "clusterbootstraps");
  scheme.AddKnownType(GroupVersion, "ClusterBootstrapTemplate", true, "clusterbootstraptemplates");
  scheme.AddKnownType(GroupVersion, "DeploControllerConfig", true, "deplocontrollerconfigs");
  scheme.AddKnownType(GroupVersion, "OSImage", false, "osimages");
  scheme.AddKnownType(GroupVersion, "KavinaKubernetesRelease", false, "kavinakubernetesreleases");
  scheme.AddMetaTypes(GroupVersion);
  return {};
}

}  // namespace runv1alpha3

using fields::Field;
using fields::Struct;
namespace r = runv1alpha3;

// Nested objects and lists are named "struct" and "slice" in mismatches, as
// the client's messages always have.
const Struct& fields::Describe<r::OSInfo>::Table() {
  static const Struct t("OSInfo", "struct",
                        {Field<&r::OSInfo::Type>("type"), Field<&r::OSInfo::Name>("name"),
                         Field<&r::OSInfo::Version>("version"), Field<&r::OSInfo::Arch>("arch")});
  return t;
}

const Struct& fields::Describe<r::MachineImageInfo>::Table() {
  static const Struct t("MachineImageInfo", "struct",
                        {Field<&r::MachineImageInfo::Type>("type"),
                         Field<&r::MachineImageInfo::Ref>("ref").OmitEmpty().As("struct")});
  return t;
}

const Struct& fields::Describe<r::OSImageSpec>::Table() {
  static const Struct t("OSImageSpec", "struct",
                        {Field<&r::OSImageSpec::KubernetesVersion>("kubernetesVersion"), Field<&r::OSImageSpec::OS>("os"),
                         Field<&r::OSImageSpec::Image>("image")});
  return t;
}

// The status's fields are named after the image in messages
// ("OSImage.status.conditions").
const Struct& fields::Describe<r::OSImageStatus>::Table() {
  static const Struct t("OSImage", "struct",
                        {Field<&r::OSImageStatus::Conditions>("conditions").OmitEmpty().As("slice")});
  return t;
}

const Struct& fields::Describe<r::OSImage>::Table() {
  using I = r::OSImage;
  static const Struct t("OSImage", "struct",
                        {fields::Inline<&I::TypeMeta>(), Field<&I::ObjectMeta>("metadata"), Field<&I::Spec>("spec"),
                         Field<&I::Status>("status")});
  return t;
}
