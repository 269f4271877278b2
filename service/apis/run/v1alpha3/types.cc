#include "service/apis/run/v1alpha3/types.h"

namespace runv1alpha3 {

namespace {

using kube::json::ObjectView;

errors::Error decodeImage(ObjectView obj, OSImage& img) {
  if (auto err = kube::json::DecodeTypeMeta(obj, img.TypeMeta)) return err;
  ObjectView o;
  bool found = false;
  if (auto err = kube::json::Member(obj, "metadata", o, found, "OSImage.metadata")) return err;
  if (found) {
    if (auto err = kube::json::DecodeObjectMeta(o, img.ObjectMeta)) return err;
  }
  if (auto err = kube::json::Member(obj, "spec", o, found, "OSImage.spec")) return err;
  if (found) {
    if (auto err = kube::json::String(o, "kubernetesVersion", img.Spec.KubernetesVersion, "OSImageSpec.spec.kubernetesVersion"))
      return err;
    ObjectView os;
    bool hasOS = false;
    if (auto err = kube::json::Member(o, "os", os, hasOS, "OSImageSpec.spec.os")) return err;
    if (hasOS) {
      OSInfo& i = img.Spec.OS;
      if (auto err = kube::json::String(os, "type", i.Type, "OSInfo.spec.os.type")) return err;
      if (auto err = kube::json::String(os, "name", i.Name, "OSInfo.spec.os.name")) return err;
      if (auto err = kube::json::String(os, "version", i.Version, "OSInfo.spec.os.version")) return err;
      if (auto err = kube::json::String(os, "arch", i.Arch, "OSInfo.spec.os.arch")) return err;
    }
    ObjectView im;
    bool hasImage = false;
    if (auto err = kube::json::Member(o, "image", im, hasImage, "OSImageSpec.spec.image")) return err;
    if (hasImage) {
      if (auto err = kube::json::String(im, "type", img.Spec.Image.Type, "MachineImageInfo.spec.image.type")) return err;
      ObjectView ref;
      bool hasRef = false;
      if (auto err = kube::json::Member(im, "ref", ref, hasRef, "MachineImageInfo.spec.image.ref")) return err;
      if (hasRef) {
        for (auto kv : ref) {
          img.Spec.Image.Ref[std::string(kv.key)] = nlohmann::json::parse(simdjson::minify(kv.value), nullptr, false);
        }
      }
    }
  }
  if (auto err = kube::json::Member(obj, "status", o, found, "OSImage.status")) return err;
  if (found) {
    if (auto err = apis::DecodeConditions(o, img.Status.Conditions, "OSImage")) return err;
  }
  return {};
}

}  // namespace

errors::Error OSImage::DecodeJSON(simdjson::dom::element json) {
  ObjectView obj;
  if (auto err = kube::json::AsObject(json, obj, "OSImage")) return err;
  *this = OSImage();
  return decodeImage(obj, *this);
}

errors::Error OSImageList::DecodeListHeaderJSON(simdjson::dom::element json) {
  ObjectView obj;
  if (auto err = kube::json::AsObject(json, obj, "OSImageList")) return err;
  TypeMeta = {};
  ListMeta = {};
  if (auto err = kube::json::DecodeTypeMeta(obj, TypeMeta)) return err;
  ObjectView meta;
  bool found = false;
  if (auto err = kube::json::Member(obj, "metadata", meta, found, "OSImageList.metadata")) return err;
  if (found) {
    if (auto err = kube::json::DecodeListMeta(meta, ListMeta)) return err;
  }
  simdjson::dom::array items;
  return kube::json::Array(obj, "items", items, found, "OSImageList.items");
}

errors::Error OSImageList::DecodeItemJSON(simdjson::dom::element json) {
  ObjectView o;
  if (auto err = kube::json::AsObject(json, o, "OSImageList.items")) return err;
  Items.emplace_back();
  return decodeImage(o, Items.back());
}

errors::Error OSImageList::DecodeJSON(simdjson::dom::element json) {
  Items.clear();
  if (auto err = DecodeListHeaderJSON(json)) return err;
  ObjectView obj;
  if (auto err = kube::json::AsObject(json, obj, "OSImageList")) return err;
  simdjson::dom::array items;
  bool found = false;
  if (auto err = kube::json::Array(obj, "items", items, found, "OSImageList.items")) return err;
  if (!found) return {};
  Items.reserve(items.size());
  for (auto e : items) {
    if (auto err = DecodeItemJSON(e)) return err;
  }
  return {};
}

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
