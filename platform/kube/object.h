// The object model of the API client: group/version/kind, object and list
// metadata, the interface typed records implement so the client can read them,
// the scheme that maps kinds to their REST resources, and JSON decoding helpers
// (over simdjson's DOM, which decodes large lists quickly).
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace kube {

struct GroupVersion {
  std::string group;
  std::string version;
  // "group/version", or "version" for the core group.
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  bool operator<(const GroupVersion& o) const { return group != o.group ? group < o.group : version < o.version; }
  bool operator==(const GroupVersion& o) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  GroupVersion GV() const { return {group, version}; }
  std::string APIVersion() const { return GV().String(); }
  bool operator<(const GroupVersionKind& o) const {
    if (group != o.group) return group < o.group;
    if (version != o.version) return version < o.version;
    return kind < o.kind;
  }
  bool operator==(const GroupVersionKind& o) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
};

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

// What the scheme knows about one kind.
struct KindInfo {
  GroupVersionKind gvk;
  std::string resource;  // plural, lower case ("kubernetesreleases")
  bool namespaced = false;
  bool isList = false;
  bool isMeta = false;  // options and status kinds of the API machinery
};

// The type registry: kinds by group and version, with their REST resources.
class Scheme {
 public:
  // Registers a kind and its list kind ("<Kind>List"). `resource` defaults to
  // the lower-cased kind plus "s".
  void AddKnownType(const GroupVersion& gv, const std::string& kind, bool namespaced, std::string resource = "");
  // Registers the options and status kinds of the API machinery for `gv`.
  void AddMetaTypes(const GroupVersion& gv);

  const KindInfo* Lookup(const GroupVersionKind& gvk) const;
  bool Recognizes(const GroupVersionKind& gvk) const { return Lookup(gvk) != nullptr; }
  // Registered group versions, in registration order.
  const std::vector<GroupVersion>& GroupVersions() const { return order_; }
  std::vector<KindInfo> KindsOf(const GroupVersion& gv) const;

 private:
  std::map<GroupVersionKind, KindInfo> kinds_;
  std::vector<GroupVersion> order_;
};

// ---- JSON decoding helpers for typed records ----
namespace json {

using Element = simdjson::dom::element;
using ObjectView = simdjson::dom::object;

// Each helper reads `key` of `obj` into `out` when present and not null; a
// value of another type is an error naming `field` ("json: cannot unmarshal
// number into Go struct field ObjectMeta.metadata.name of type string").
errors::Error String(ObjectView obj, std::string_view key, std::string& out, std::string_view field);
errors::Error Int(ObjectView obj, std::string_view key, int64_t& out, std::string_view field);
errors::Error Bool(ObjectView obj, std::string_view key, bool& out, std::string_view field);
errors::Error StringMap(ObjectView obj, std::string_view key, std::map<std::string, std::string>& out,
                        std::string_view field);
errors::Error StringList(ObjectView obj, std::string_view key, std::vector<std::string>& out, std::string_view field);
// The element as an object, or an error naming `field`.
errors::Error AsObject(Element e, ObjectView& out, std::string_view field);
// An optional object member: `found` is false when absent or null.
errors::Error Member(ObjectView obj, std::string_view key, ObjectView& out, bool& found, std::string_view field);
// An optional array member.
errors::Error Array(ObjectView obj, std::string_view key, simdjson::dom::array& out, bool& found,
                    std::string_view field);
// The JSON type word Go uses in unmarshal errors: "number", "string", "object", ...
std::string TypeWord(Element e);
errors::Error TypeError(Element e, std::string_view field, std::string_view goType);

errors::Error DecodeTypeMeta(ObjectView obj, TypeMeta& out);
errors::Error DecodeObjectMeta(ObjectView obj, ObjectMeta& out);
errors::Error DecodeListMeta(ObjectView obj, ListMeta& out);

}  // namespace json

}  // namespace kube
