#include "service/apis/kubernetes/v1alpha1/types.h"

namespace kubernetesv1alpha1 {

namespace {

using kube::json::ObjectView;

errors::Error decodeImageInfo(ObjectView parent, std::string_view key, ContainerImageInfo& out, bool& found,
                              std::string_view field) {
  ObjectView o;
  if (auto err = kube::json::Member(parent, key, o, found, field)) return err;
  if (!found) return {};
  if (auto err = kube::json::String(o, "imageRepository", out.ImageRepository, "ContainerImageInfo.imageRepository")) return err;
  return kube::json::String(o, "imageTag", out.ImageTag, "ContainerImageInfo.imageTag");
}

errors::Error decodeRelease(ObjectView obj, KubernetesRelease& kr) {
  if (auto err = kube::json::DecodeTypeMeta(obj, kr.TypeMeta)) return err;
  ObjectView o;
  bool found = false;
  if (auto err = kube::json::Member(obj, "metadata", o, found, "KubernetesRelease.metadata")) return err;
  if (found) {
    if (auto err = kube::json::DecodeObjectMeta(o, kr.ObjectMeta)) return err;
  }
  if (auto err = kube::json::Member(obj, "spec", o, found, "KubernetesRelease.spec")) return err;
  if (found) {
    KubernetesReleaseSpec& s = kr.Spec;
    if (auto err = kube::json::String(o, "version", s.Version, "KubernetesReleaseSpec.spec.version")) return err;
    ObjectView k;
    bool hasK = false;
    if (auto err = kube::json::Member(o, "kubernetes", k, hasK, "KubernetesReleaseSpec.spec.kubernetes")) return err;
    if (hasK) {
      KubernetesSpec& ks = s.Kubernetes;
      if (auto err = kube::json::String(k, "version", ks.Version, "KubernetesSpec.spec.kubernetes.version")) return err;
      if (auto err = kube::json::String(k, "imageRepository", ks.ImageRepository, "KubernetesSpec.spec.kubernetes.imageRepository")) return err;
      bool f = false;
      if (auto err = decodeImageInfo(k, "etcd", ks.Etcd, f, "KubernetesSpec.spec.kubernetes.etcd")) return err;
      if (auto err = decodeImageInfo(k, "coredns", ks.CoreDNS, f, "KubernetesSpec.spec.kubernetes.coredns")) return err;
      ContainerImageInfo tmp;
      if (auto err = decodeImageInfo(k, "pause", tmp, f, "KubernetesSpec.spec.kubernetes.pause")) return err;
      if (f) ks.Pause = tmp;
      tmp = {};
      if (auto err = decodeImageInfo(k, "kube-vip", tmp, f, "KubernetesSpec.spec.kubernetes.kube-vip")) return err;
      if (f) ks.KubeVIP = tmp;
    }
    if (auto err = apis::DecodeNameRefs(o, "osImages", s.OSImages, "KubernetesReleaseSpec.spec.osImages")) return err;
    if (auto err = apis::DecodeNameRefs(o, "bootstrapPackages", s.BootstrapPackages,
                                        "KubernetesReleaseSpec.spec.bootstrapPackages")) return err;
  }
  if (auto err = kube::json::Member(obj, "status", o, found, "KubernetesRelease.status")) return err;
  if (found) {
    if (auto err = apis::DecodeConditions(o, kr.Status.Conditions, "KubernetesRelease")) return err;
  }
  return {};
}

}  // namespace

errors::Error KubernetesRelease::DecodeJSON(simdjson::dom::element json) {
  ObjectView obj;
  if (auto err = kube::json::AsObject(json, obj, "KubernetesRelease")) return err;
  *this = KubernetesRelease();
  return decodeRelease(obj, *this);
}

errors::Error KubernetesReleaseList::DecodeListHeaderJSON(simdjson::dom::element json) {
  ObjectView obj;
  if (auto err = kube::json::AsObject(json, obj, "KubernetesReleaseList")) return err;
  TypeMeta = {};
  ListMeta = {};
  if (auto err = kube::json::DecodeTypeMeta(obj, TypeMeta)) return err;
  ObjectView meta;
  bool found = false;
  if (auto err = kube::json::Member(obj, "metadata", meta, found, "KubernetesReleaseList.metadata")) return err;
  if (found) {
    if (auto err = kube::json::DecodeListMeta(meta, ListMeta)) return err;
  }
  simdjson::dom::array items;
  return kube::json::Array(obj, "items", items, found, "KubernetesReleaseList.items");
}

errors::Error KubernetesReleaseList::DecodeItemJSON(simdjson::dom::element json) {
  ObjectView o;
  if (auto err = kube::json::AsObject(json, o, "KubernetesReleaseList.items")) return err;
  if (OnItem) {
    KubernetesRelease kr;
    if (auto err = decodeRelease(o, kr)) return err;
    return OnItem(std::move(kr));
  }
  Items.emplace_back();
  return decodeRelease(o, Items.back());
}

errors::Error KubernetesReleaseList::DecodeJSON(simdjson::dom::element json) {
  Items.clear();
  if (auto err = DecodeListHeaderJSON(json)) return err;
  ObjectView obj;
  if (auto err = kube::json::AsObject(json, obj, "KubernetesReleaseList")) return err;
  simdjson::dom::array items;
  bool found = false;
  if (auto err = kube::json::Array(obj, "items", items, found, "KubernetesReleaseList.items")) return err;
  if (!found) return {};
  if (!OnItem) Items.reserve(items.size());
  for (auto e : items) {
    if (auto err = DecodeItemJSON(e)) return err;
  }
  return {};
}

errors::Error AddToScheme(kube::Scheme& scheme) {
  scheme.AddKnownType(GroupVersion, "KubernetesRelease", false, "kubernetesreleases");
  scheme.AddMetaTypes(GroupVersion);
  return {};
}

}  // namespace kubernetesv1alpha1
