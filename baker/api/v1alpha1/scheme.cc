#include "baker/api/v1alpha1/scheme.h"

#include <nlohmann/json.hpp>

#include "baker/api/v1alpha1/json_tree.h"
#include "platform/strfmt/strfmt.h"

namespace v1alpha1 {

using nlohmann::json;

const GroupVersion& SchemeGroupVersion() {
  static const GroupVersion gv{kGroupName, kVersion};
  return gv;
}

GroupVersionKind Image::GetObjectKind() const {
  auto gvk = ParseAPIVersion(apiVersion);
  GroupVersionKind out = gvk.ok() ? *gvk : GroupVersionKind{};
  out.kind = kind;
  return out;
}

void Image::SetGroupVersionKind(const GroupVersionKind& gvk) {
  apiVersion = gvk.version.empty() && gvk.group.empty() ? "" : gvk.GroupVersionString();
  kind = gvk.kind;
}

Result<GroupVersionKind> ParseAPIVersion(const std::string& apiVersion) {
  if (apiVersion.empty() || apiVersion == "/") return GroupVersionKind{};
  auto slash = apiVersion.find('/');
  if (slash == std::string::npos) return GroupVersionKind{"", apiVersion, ""};
  if (apiVersion.find('/', slash + 1) != std::string::npos) {
    return strfmt::Errorf("unexpected GroupVersion string: %v", apiVersion);
  }
  return GroupVersionKind{apiVersion.substr(0, slash), apiVersion.substr(slash + 1), ""};
}

// ---- Scheme -------------------------------------------------------------------

void Scheme::AddKnownType(const GroupVersionKind& gvk) {
  if (!Recognizes(gvk)) known_.push_back(gvk);
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  for (const auto& k : known_) {
    if (k == gvk) return true;
  }
  return false;
}

errors::Error SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const auto& step : steps_) {
    if (auto err = step(scheme)) return err;
  }
  return {};
}

errors::Error AddKnownTypes(Scheme& scheme) {
  const auto& gv = SchemeGroupVersion();
  scheme.AddKnownType(gv.WithKind(kImageKind));
  for (const char* meta : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions", "CreateOptions",
                           "UpdateOptions", "PatchOptions"}) {
    scheme.AddKnownType(gv.WithKind(meta));
  }
  return {};
}

const SchemeBuilder& GetSchemeBuilder() {
  static const SchemeBuilder builder({AddKnownTypes});
  return builder;
}

errors::Error AddToScheme(Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

Result<CodecFactory> NewSchemeAndCodecs() {
  auto scheme = std::make_shared<Scheme>("baker/api/v1alpha1/scheme.cc:NewSchemeAndCodecs");
  if (auto err = AddToScheme(*scheme)) return err;
  return CodecFactory(std::move(scheme));
}

// ---- Decoding -----------------------------------------------------------------

namespace {

bool looksLikeJSON(std::string_view data) {
  for (char c : data) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{';
  }
  return false;
}

// Reads apiVersion and kind the way the type-meta probe does: both must be
// texts (or null) and the document an object (or null).
errors::Error interpretKind(const json& doc, GroupVersionKind* gvk) {
  auto fail = [](const std::string& why) {
    return strfmt::Errorf("couldn't get version/kind; json parse error: %s", why);
  };
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return fail("json: cannot unmarshal " + jsontree::KindOf(doc) +
                " into Go value of type struct { APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; "
                "Kind string \"json:\\\"kind,omitempty\\\"\" }");
  }
  std::string apiVersion, kind;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"apiVersion", &apiVersion}, {"kind", &kind}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return fail("json: cannot unmarshal " + jsontree::KindOf(*it) + " into Go struct field ." + key +
                  " of type string");
    }
    *out = it->get<std::string>();
  }
  auto gv = ParseAPIVersion(apiVersion);
  if (!gv) return gv.error();
  *gvk = *gv;
  gvk->kind = kind;
  return {};
}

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
  json doc;
  if (looksLikeJSON(data)) {
    auto parsed = jsontree::ParseJSON(data);
    if (!parsed) return strfmt::Errorf("couldn't get version/kind; json parse error: %s", parsed.error().Message());
    doc = std::move(*parsed);
  } else {
    auto converted = jsontree::YAMLToJSON(data);
    if (!converted) return strfmt::Errorf("error converting YAML to JSON: %s", converted.error().Message());
    doc = std::move(*converted);
  }

  GroupVersionKind actual;
  if (auto err = interpretKind(doc, &actual)) return err;
  const GroupVersionKind target = SchemeGroupVersion().WithKind(kImageKind);
  actual = withDefaults(actual, target);
  if (actual.kind.empty()) return strfmt::Errorf("Object 'Kind' is missing in '%s'", data);
  if (actual.version.empty()) return strfmt::Errorf("Object 'apiVersion' is missing in '%s'", data);
  if (!scheme_->Recognizes(actual)) {
    return strfmt::Errorf("no kind %q is registered for version %q in scheme %q", actual.kind,
                          actual.GroupVersionString(), scheme_->Name());
  }
  if (!(actual == target)) {
    // A meta kind of the same group version: known, but not an Image.
    return strfmt::Errorf("converting (v1.%s) to (v1alpha1.Image): unknown conversion", actual.kind);
  }
  Image decoded;
  try {
    if (auto err = jsontree::DecodeImage(doc, &decoded)) return err;
  } catch (const std::exception& e) {
    // The JSON library throws on values it cannot represent; none may escape.
    return errors::New(e.what());
  }
  *into = std::move(decoded);
  return {};
}

}  // namespace v1alpha1
