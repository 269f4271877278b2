#include "platform/kube/object.h"

#include <algorithm>
#include <cctype>

#include "platform/strfmt/strfmt.h"

namespace kube {

void Scheme::AddKnownType(const GroupVersion& gv, const std::string& kind, bool namespaced, std::string resource) {
  if (resource.empty()) {
    for (char c : kind) resource += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (resource.ends_with("s")) resource += "es";
    else if (resource.ends_with("y")) resource = resource.substr(0, resource.size() - 1) + "ies";
    else resource += "s";
  }
  if (std::find(order_.begin(), order_.end(), gv) == order_.end()) order_.push_back(gv);
  GroupVersionKind gvk{gv.group, gv.version, kind};
  kinds_[gvk] = KindInfo{gvk, resource, namespaced, false, false};
  GroupVersionKind list{gv.group, gv.version, kind + "List"};
  kinds_[list] = KindInfo{list, resource, namespaced, true, false};
}

void Scheme::AddMetaTypes(const GroupVersion& gv) {
  if (std::find(order_.begin(), order_.end(), gv) == order_.end()) order_.push_back(gv);
  for (const char* k : {"ListOptions", "GetOptions", "DeleteOptions", "CreateOptions", "UpdateOptions",
                        "PatchOptions", "WatchEvent", "Status"}) {
    GroupVersionKind gvk{gv.group, gv.version, k};
    if (!kinds_.count(gvk)) kinds_[gvk] = KindInfo{gvk, "", false, false, true};
  }
}

const KindInfo* Scheme::Lookup(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  return it == kinds_.end() ? nullptr : &it->second;
}

std::vector<KindInfo> Scheme::KindsOf(const GroupVersion& gv) const {
  std::vector<KindInfo> out;
  for (const auto& [gvk, info] : kinds_) {
    if (gvk.group == gv.group && gvk.version == gv.version) out.push_back(info);
  }
  return out;
}

namespace json {

std::string TypeWord(Element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

errors::Error TypeError(Element e, std::string_view field, std::string_view goType) {
  return strfmt::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", TypeWord(e), field, goType);
}

errors::Error String(ObjectView obj, std::string_view key, std::string& out, std::string_view field) {
  Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return TypeError(e, field, "string");
  out.assign(s.data(), s.size());
  return {};
}

errors::Error Int(ObjectView obj, std::string_view key, int64_t& out, std::string_view field) {
  Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.is_null()) return {};
  if (e.get_int64().get(out) != simdjson::SUCCESS) return TypeError(e, field, "int64");
  return {};
}

errors::Error Bool(ObjectView obj, std::string_view key, bool& out, std::string_view field) {
  Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.is_null()) return {};
  if (e.get_bool().get(out) != simdjson::SUCCESS) return TypeError(e, field, "bool");
  return {};
}

errors::Error StringMap(ObjectView obj, std::string_view key, std::map<std::string, std::string>& out,
                        std::string_view field) {
  Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.is_null()) return {};
  ObjectView m;
  if (e.get_object().get(m) != simdjson::SUCCESS) return TypeError(e, field, "map[string]string");
  for (auto kv : m) {
    std::string_view v;
    if (kv.value.is_null()) {
      out.emplace(std::string(kv.key), "");
      continue;
    }
    if (kv.value.get_string().get(v) != simdjson::SUCCESS) return TypeError(kv.value, field, "string");
    out.insert_or_assign(std::string(kv.key), std::string(v));
  }
  return {};
}

errors::Error StringList(ObjectView obj, std::string_view key, std::vector<std::string>& out, std::string_view field) {
  Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.is_null()) return {};
  simdjson::dom::array a;
  if (e.get_array().get(a) != simdjson::SUCCESS) return TypeError(e, field, "[]string");
  for (auto v : a) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return TypeError(v, field, "string");
    out.emplace_back(s);
  }
  return {};
}

errors::Error AsObject(Element e, ObjectView& out, std::string_view field) {
  if (e.get_object().get(out) != simdjson::SUCCESS) return TypeError(e, field, "struct");
  return {};
}

errors::Error Member(ObjectView obj, std::string_view key, ObjectView& out, bool& found, std::string_view field) {
  found = false;
  Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.is_null()) return {};
  if (e.get_object().get(out) != simdjson::SUCCESS) return TypeError(e, field, "struct");
  found = true;
  return {};
}

errors::Error Array(ObjectView obj, std::string_view key, simdjson::dom::array& out, bool& found,
                    std::string_view field) {
  found = false;
  Element e;
  if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.is_null()) return {};
  if (e.get_array().get(out) != simdjson::SUCCESS) return TypeError(e, field, "slice");
  found = true;
  return {};
}

errors::Error DecodeTypeMeta(ObjectView obj, TypeMeta& out) {
  if (auto err = String(obj, "apiVersion", out.apiVersion, "TypeMeta.apiVersion")) return err;
  return String(obj, "kind", out.kind, "TypeMeta.kind");
}

errors::Error DecodeObjectMeta(ObjectView obj, ObjectMeta& m) {
  if (auto e = String(obj, "name", m.name, "ObjectMeta.metadata.name")) return e;
  if (auto e = String(obj, "generateName", m.generateName, "ObjectMeta.metadata.generateName")) return e;
  if (auto e = String(obj, "namespace", m.namespaceName, "ObjectMeta.metadata.namespace")) return e;
  if (auto e = String(obj, "uid", m.uid, "ObjectMeta.metadata.uid")) return e;
  if (auto e = String(obj, "resourceVersion", m.resourceVersion, "ObjectMeta.metadata.resourceVersion")) return e;
  if (auto e = Int(obj, "generation", m.generation, "ObjectMeta.metadata.generation")) return e;
  if (auto e = String(obj, "creationTimestamp", m.creationTimestamp, "ObjectMeta.metadata.creationTimestamp")) return e;
  if (auto e = String(obj, "deletionTimestamp", m.deletionTimestamp, "ObjectMeta.metadata.deletionTimestamp")) return e;
  if (auto e = StringMap(obj, "labels", m.labels, "ObjectMeta.metadata.labels")) return e;
  if (auto e = StringMap(obj, "annotations", m.annotations, "ObjectMeta.metadata.annotations")) return e;
  if (auto e = StringList(obj, "finalizers", m.finalizers, "ObjectMeta.metadata.finalizers")) return e;
  simdjson::dom::array owners;
  bool found = false;
  if (auto e = Array(obj, "ownerReferences", owners, found, "ObjectMeta.metadata.ownerReferences")) return e;
  if (found) {
    for (auto o : owners) {
      ObjectView ov;
      if (auto e = AsObject(o, ov, "ObjectMeta.metadata.ownerReferences")) return e;
      OwnerReference r;
      if (auto e = String(ov, "apiVersion", r.apiVersion, "OwnerReference.apiVersion")) return e;
      if (auto e = String(ov, "kind", r.kind, "OwnerReference.kind")) return e;
      if (auto e = String(ov, "name", r.name, "OwnerReference.name")) return e;
      if (auto e = String(ov, "uid", r.uid, "OwnerReference.uid")) return e;
      if (auto e = Bool(ov, "controller", r.controller, "OwnerReference.controller")) return e;
      if (auto e = Bool(ov, "blockOwnerDeletion", r.blockOwnerDeletion, "OwnerReference.blockOwnerDeletion")) return e;
      m.ownerReferences.push_back(std::move(r));
    }
  }
  return {};
}

errors::Error DecodeListMeta(ObjectView obj, ListMeta& m) {
  if (auto e = String(obj, "resourceVersion", m.resourceVersion, "ListMeta.metadata.resourceVersion")) return e;
  if (auto e = String(obj, "continue", m.continueToken, "ListMeta.metadata.continue")) return e;
  return Int(obj, "remainingItemCount", m.remainingItemCount, "ListMeta.metadata.remainingItemCount");
}

}  // namespace json

}  // namespace kube
