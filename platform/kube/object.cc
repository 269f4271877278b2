#include "platform/kube/object.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "platform/strfmt/strfmt.h"

namespace kube {

std::string TypeWord(simdjson::dom::element e) {
  fields::JSONValue v(e);
  return std::string(fields::JSONTypeWord(v.kind()));
}

errors::Error TypeError(simdjson::dom::element e, std::string_view field, std::string_view goType) {
  return strfmt::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", TypeWord(e), field, goType);
}

namespace {

// The list object without its items: only their kind is checked.
struct ItemsCheck {};
struct ListHeader {
  TypeMeta tm;
  ListMeta lm;
  ItemsCheck items;
};

}  // namespace

}  // namespace kube

template <>
struct fields::Codec<kube::ItemsCheck> {
  static std::string GoType() { return "slice"; }
  static bool Decode(Value& v, kube::ItemsCheck&, Context& c, std::string_view as) {
    Kind k = v.kind();
    return k == Kind::Array || k == Kind::Null || c.Fail(v, as.empty() ? "slice" : as);
  }
  static errors::Error Encode(Sink& s, const kube::ItemsCheck&) {
    s.Null();
    return {};
  }
  static bool Empty(const kube::ItemsCheck&) { return true; }
};

namespace kube {

errors::Error DecodeListHeader(simdjson::dom::element json, std::string_view listKind, TypeMeta& tm, ListMeta& lm) {
  if (!json.is_object()) return TypeError(json, listKind, "struct");
  // One table per list kind: the kind names the list's fields in messages.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<fields::Struct>, std::less<>> tables;
  const fields::Struct* table;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = tables.find(listKind);
    if (it == tables.end()) {
      auto t = std::make_unique<fields::Struct>(
          listKind, "struct",
          std::initializer_list<fields::FieldDesc>{fields::Inline<&ListHeader::tm>(),
                                                   fields::Field<&ListHeader::lm>("metadata"),
                                                   fields::Field<&ListHeader::items>("items")});
      // The key outlives the table: the table names itself by it.
      it = tables.emplace(std::string(listKind), std::move(t)).first;
    }
    table = it->second.get();
  }
  ListHeader h;
  fields::JSONSource src;
  fields::Context c(src);
  fields::JSONValue v(json);
  if (!fields::DecodeStruct(v, &h, *table, c, "struct")) return src.TakeError();
  tm = std::move(h.tm);
  lm = std::move(h.lm);
  return {};
}

}  // namespace kube

using fields::Field;

const fields::Struct& fields::Describe<kube::TypeMeta>::Table() {
  static const Struct t("TypeMeta", "struct",
                        {Field<&kube::TypeMeta::apiVersion>("apiVersion").OmitEmpty(),
                         Field<&kube::TypeMeta::kind>("kind").OmitEmpty()});
  return t;
}

const fields::Struct& fields::Describe<kube::OwnerReference>::Table() {
  using R = kube::OwnerReference;
  static const Struct t("OwnerReference", "struct",
                        {Field<&R::apiVersion>("apiVersion"), Field<&R::kind>("kind"), Field<&R::name>("name"),
                         Field<&R::uid>("uid"), Field<&R::controller>("controller").OmitEmpty(),
                         Field<&R::blockOwnerDeletion>("blockOwnerDeletion").OmitEmpty()});
  return t;
}

const fields::Struct& fields::Describe<kube::ObjectMeta>::Table() {
  using M = kube::ObjectMeta;
  static const Struct t("ObjectMeta", "struct",
                        {Field<&M::name>("name").OmitEmpty(), Field<&M::generateName>("generateName").OmitEmpty(),
                         Field<&M::namespaceName>("namespace").OmitEmpty(), Field<&M::uid>("uid").OmitEmpty(),
                         Field<&M::resourceVersion>("resourceVersion").OmitEmpty(),
                         Field<&M::generation>("generation").OmitEmpty(),
                         Field<&M::creationTimestamp>("creationTimestamp").OmitEmpty(),
                         Field<&M::deletionTimestamp>("deletionTimestamp").OmitEmpty(),
                         Field<&M::labels>("labels").OmitEmpty(), Field<&M::annotations>("annotations").OmitEmpty(),
                         Field<&M::ownerReferences>("ownerReferences").OmitEmpty().As("slice"),
                         Field<&M::finalizers>("finalizers").OmitEmpty()});
  return t;
}

const fields::Struct& fields::Describe<kube::ListMeta>::Table() {
  using M = kube::ListMeta;
  static const Struct t("ListMeta", "struct",
                        {Field<&M::resourceVersion>("resourceVersion").OmitEmpty(),
                         Field<&M::continueToken>("continue").OmitEmpty(),
                         Field<&M::remainingItemCount>("remainingItemCount").OmitEmpty()});
  return t;
}
