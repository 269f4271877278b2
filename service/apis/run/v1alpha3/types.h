// OSImage (run.kavina.ostrel.com/v1alpha3), namespace runv1alpha3: one
// virtual-machine image with its operating system, the Kubernetes version it
// carries and a free-form reference that locates the image. The group's other
// kinds are registered in the scheme by AddToScheme but are not read here.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "service/apis/conditions.h"

namespace runv1alpha3 {

inline const kube::GroupVersion GroupVersion{"run.kavina.ostrel.com", "v1alpha3"};

struct OSInfo {
  std::string Type;     // "type": linux, windows, ...
  std::string Name;     // "name": ubuntu, photon, ...
  std::string Version;  // "version"
  std::string Arch;     // "arch": amd64, arm64, ...
};

struct MachineImageInfo {
  std::string Type;  // "type": the kind of image reference
  // "ref": string keys to any JSON values, kept as compact JSON text.
  std::map<std::string, fields::RawJSON> Ref;
};

struct OSImageSpec {
  std::string KubernetesVersion;  // "kubernetesVersion"
  OSInfo OS;                      // "os"
  MachineImageInfo Image;         // "image"
};

struct OSImageStatus {
  apis::Conditions Conditions;  // "conditions", omitted when empty
};

class OSImage : public kube::Object {
 public:
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  OSImageSpec Spec;
  OSImageStatus Status;

  kube::GroupVersionKind GVK() const override { return {GroupVersion.group, GroupVersion.version, "OSImage"}; }
  std::string TypeName() const override { return "*v1alpha3.OSImage"; }
  kube::ObjectMeta* GetObjectMeta() override { return &ObjectMeta; }
  errors::Error DecodeJSON(simdjson::dom::element json) override;

  const apis::Conditions& GetConditions() const { return Status.Conditions; }
  void SetConditions(apis::Conditions c) { Status.Conditions = std::move(c); }
};

}  // namespace runv1alpha3

// Field tables.
FIELDS_DECLARE(runv1alpha3::OSInfo);
FIELDS_DECLARE(runv1alpha3::MachineImageInfo);
FIELDS_DECLARE(runv1alpha3::OSImageSpec);
FIELDS_DECLARE(runv1alpha3::OSImageStatus);
FIELDS_DECLARE(runv1alpha3::OSImage);

namespace runv1alpha3 {

class OSImageList : public kube::TypedList<OSImageList, OSImage> {
 public:
  static constexpr std::string_view kListKind = "OSImageList";
  kube::GroupVersionKind GVK() const override { return {GroupVersion.group, GroupVersion.version, "OSImageList"}; }
  std::string TypeName() const override { return "*v1alpha3.OSImageList"; }
};

// Registers the group's kinds, in order: ClusterBootstrap, ClusterBootstrapTemplate,
// DeploControllerConfig, OSImage, KavinaKubernetesRelease (each with its list),
// and the API machinery's kinds.
errors::Error AddToScheme(kube::Scheme& scheme);

}  // namespace runv1alpha3
