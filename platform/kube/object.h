// The object model of the API client: object and list metadata, the
// interface typed records implement so the client can read them, the field
// tables of the metadata and the typed list every list kind shares (kinds and
// the scheme: scheme.h).
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"
#include "platform/fields/json.h"
#include "platform/kube/scheme.h"

namespace kube {

struct TypeMeta {
  std::string apiVersion;
  std::string kind;
};

struct OwnerReference {
  std::string apiVersion, kind, name, uid;
  bool controller = false;
  bool blockOwnerDeletion = false;
};

struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespaceName;
  std::string uid;
  std::string resourceVersion;
  int64_t generation = 0;
  std::string creationTimestamp;  // RFC 3339 text as the server sent it
  std::string deletionTimestamp;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> ownerReferences;
  std::vector<std::string> finalizers;
};

struct ListMeta {
  std::string resourceVersion;
  std::string continueToken;
  int64_t remainingItemCount = -1;  // -1 when absent
};

// Anything the typed client reads: a typed object or a typed list.
class Object {
 public:
  virtual ~Object() = default;
  // Kind of this value (the list kind for lists).
  virtual GroupVersionKind GVK() const = 0;
  // The type name used in messages: "*v1alpha1.KubernetesReleaseList".
  virtual std::string TypeName() const = 0;
  // Typed objects return their metadata, typed lists their list metadata.
  virtual ObjectMeta* GetObjectMeta() { return nullptr; }
  virtual ListMeta* GetListMeta() { return nullptr; }
  // Fills this value from the server's JSON. Unknown keys are ignored; a
  // value of the wrong JSON type is an error.
  virtual errors::Error DecodeJSON(simdjson::dom::element json) = 0;

  // Typed lists that can be read item by item as the answer arrives (so the
  // whole answer is never held) say so and implement the two below; other
  // values are read whole with DecodeJSON.
  virtual bool DecodesItemByItem() const { return false; }
  // Fills the list's own fields (kind, list metadata) from the list object,
  // leaving the items as they are (the reader empties the list first with
  // DecodeJSON of an empty object and appends with DecodeItemJSON).
  virtual errors::Error DecodeListHeaderJSON(simdjson::dom::element) { return errors::New("not a streamed list"); }
  // Appends one item decoded from an element of "items".
  virtual errors::Error DecodeItemJSON(simdjson::dom::element) { return errors::New("not a streamed list"); }
};

// ---- Decoding ----

// The JSON word Go uses for a value's kind in unmarshal errors: "number",
// "string", "object", ...
std::string TypeWord(simdjson::dom::element e);
// "json: cannot unmarshal <kind> into Go struct field <field> of type <goType>".
errors::Error TypeError(simdjson::dom::element e, std::string_view field, std::string_view goType);

// A typed list: its kind, its list metadata and its items, read whole or item
// by item as the answer arrives. `Derived` names the list kind in messages
// (static constexpr std::string_view kListKind = "KubernetesReleaseList") and
// `Item` is a type with a field table.
template <typename Derived, typename Item>
class TypedList : public Object {
 public:
  ::kube::TypeMeta TypeMeta;
  ::kube::ListMeta ListMeta;
  std::vector<Item> Items;
  // When set, each decoded item is handed here instead of being kept in
  // Items: a caller that only derives something small from each item (a row)
  // never holds the whole list. Its error ends the decoding.
  std::function<errors::Error(Item&&)> OnItem;
  // When set, only these members of each item are stored; the others are
  // checked as usual (a mismatch there fails the list the same way) but not
  // kept: for callers that read a few fields of every item.
  const fields::Only* Keep = nullptr;

  ::kube::ListMeta* GetListMeta() override { return &ListMeta; }
  bool DecodesItemByItem() const override { return true; }

  errors::Error DecodeJSON(simdjson::dom::element json) override {
    Items.clear();
    if (auto err = DecodeListHeaderJSON(json)) return err;
    simdjson::dom::array items;
    if (json.get_object()["items"].get(items) != simdjson::SUCCESS) return {};
    if (!OnItem) Items.reserve(items.size());
    for (auto e : items) {
      if (auto err = DecodeItemJSON(e)) return err;
    }
    return {};
  }
  errors::Error DecodeListHeaderJSON(simdjson::dom::element json) override {
    TypeMeta = {};
    ListMeta = {};
    return DecodeListHeader(json, Derived::kListKind, TypeMeta, ListMeta);
  }
  errors::Error DecodeItemJSON(simdjson::dom::element json) override {
    if (!json.is_object()) return TypeError(json, std::string(Derived::kListKind) + ".items", "struct");
    if (OnItem) {
      Item item;
      if (auto err = Keep ? fields::DecodeJSON(json, item, *Keep) : fields::DecodeJSON(json, item)) return err;
      return OnItem(std::move(item));
    }
    Items.emplace_back();
    return Keep ? fields::DecodeJSON(json, Items.back(), *Keep) : fields::DecodeJSON(json, Items.back());
  }
};

// The list object's own fields (kind, apiVersion, metadata; "items" only
// checked to be an array), for TypedList.
errors::Error DecodeListHeader(simdjson::dom::element json, std::string_view listKind, TypeMeta& tm, ListMeta& lm);

// Decodes a typed object's JSON with its field table, after checking it is an
// object ("json: cannot unmarshal array into Go struct field <name> of type
// struct").
template <typename T>
errors::Error DecodeObject(simdjson::dom::element json, std::string_view name, T& out) {
  if (!json.is_object()) return TypeError(json, name, "struct");
  out = T();
  return fields::DecodeJSON(json, out);
}

}  // namespace kube

// Field tables of the metadata (Go's metav1 types).
FIELDS_DECLARE(kube::TypeMeta);
FIELDS_DECLARE(kube::ObjectMeta);
FIELDS_DECLARE(kube::OwnerReference);
FIELDS_DECLARE(kube::ListMeta);
