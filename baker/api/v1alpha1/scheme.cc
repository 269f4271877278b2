#include "baker/api/v1alpha1/scheme.h"

#include "baker/api/v1alpha1/decode.h"
#include "platform/strfmt/strfmt.h"

namespace v1alpha1 {

const kube::GroupVersion& SchemeGroupVersion() {
  static const kube::GroupVersion gv{kGroupName, kVersion};
  return gv;
}

GroupVersionKind Image::GetObjectKind() const {
  auto gv = kube::ParseGroupVersion(apiVersion);
  GroupVersionKind out = gv.ok() ? gv->WithKind(kind) : GroupVersionKind{"", "", kind};
  return out;
}

void Image::SetGroupVersionKind(const GroupVersionKind& gvk) {
  apiVersion = gvk.version.empty() && gvk.group.empty() ? "" : gvk.APIVersion();
  kind = gvk.kind;
}

// ---- Registration -------------------------------------------------------------

errors::Error SchemeBuilder::AddToScheme(kube::Scheme& scheme) const {
  for (const auto& step : steps_) {
    if (auto err = step(scheme)) return err;
  }
  return {};
}

errors::Error AddKnownTypes(kube::Scheme& scheme) {
  const auto& gv = SchemeGroupVersion();
  // The document is read from files, never served: no resource and no list kind.
  scheme.AddKind(kube::KindInfo{gv.WithKind(kImageKind), "", false, false, false});
  for (const std::string& meta : kube::GroupVersionMetaKinds()) {
    scheme.AddKind(kube::KindInfo{gv.WithKind(meta), "", false, false, true});
  }
  return {};
}

const SchemeBuilder& GetSchemeBuilder() {
  static const SchemeBuilder builder({AddKnownTypes});
  return builder;
}

errors::Error AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

Result<CodecFactory> NewSchemeAndCodecs() {
  auto scheme = std::make_shared<kube::Scheme>("baker/api/v1alpha1/scheme.cc:NewSchemeAndCodecs");
  if (auto err = AddToScheme(*scheme)) return err;
  return CodecFactory(std::move(scheme));
}

// ---- Decoding -----------------------------------------------------------------

namespace {

// Missing parts of the document's kind come from the target type.
GroupVersionKind withDefaults(GroupVersionKind actual, const GroupVersionKind& def) {
  if (actual.kind.empty()) actual.kind = def.kind;
  if (actual.version.empty() && actual.group.empty()) {
    actual.group = def.group;
    actual.version = def.version;
  }
  if (actual.version.empty() && actual.group == def.group) actual.version = def.version;
  return actual;
}

}  // namespace

errors::Error Decoder::Decode(std::string_view data, Image* into) const {
  auto doc = decode::Document::Read(data);
  if (!doc) return doc.error();

  GroupVersionKind actual;
  if (auto err = (*doc)->TypeMeta(&actual)) return err;
  const GroupVersionKind target = SchemeGroupVersion().WithKind(kImageKind);
  actual = withDefaults(actual, target);
  if (actual.kind.empty()) return strfmt::Errorf("Object 'Kind' is missing in '%s'", data);
  if (actual.version.empty()) return strfmt::Errorf("Object 'apiVersion' is missing in '%s'", data);
  if (!scheme_->Recognizes(actual)) {
    return strfmt::Errorf("no kind %q is registered for version %q in scheme %q", actual.kind,
                          actual.APIVersion(), scheme_->Name());
  }
  if (!(actual == target)) {
    // A meta kind of the same group version: known, but not an Image.
    return strfmt::Errorf("converting (v1.%s) to (v1alpha1.Image): unknown conversion", actual.kind);
  }
  Image decoded;
  if (auto err = (*doc)->DecodeImage(&decoded)) return err;
  *into = std::move(decoded);
  return {};
}

}  // namespace v1alpha1
