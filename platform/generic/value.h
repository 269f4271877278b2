// A generic value, as Go's interface{} holds one after decoding a document:
// null, boolean, integer, float, text, a list, or a text-keyed map. The YAML
// document manager decodes into it and the output writer prints rows of it;
// yaml::EmitValue writes it in yaml.v3's layout.
//
//   generic::Value doc = generic::Value::MapOf({{"name", "v1.28.3"}, {"replicas", 3}});
//   doc.AsMap()["labels"] = std::vector<std::string>{"a", "b"};
//   doc.String();   // "map[labels:[a b] name:v1.28.3 replicas:3]"
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/strfmt/strfmt.h"

namespace generic {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };
  using ListType = std::vector<Value>;
  // Keys are unique and kept in byte order.
  using MapType = std::map<std::string, Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}  // NOLINT
  // Signed integers are kept as int64, unsigned ones as uint64.
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}  // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(ListType l) : v_(std::move(l)) {}  // NOLINT
  Value(MapType m) : v_(std::move(m)) {}  // NOLINT
  template <typename T>
  Value(const std::vector<T>& items) {  // NOLINT
    ListType l;
    l.reserve(items.size());
    for (const auto& x : items) l.emplace_back(x);
    v_ = std::move(l);
  }
  template <typename V, typename C, typename A>
  Value(const std::map<std::string, V, C, A>& m) {  // NOLINT
    MapType out;
    for (const auto& [k, x] : m) out.insert_or_assign(k, Value(x));
    v_ = std::move(out);
  }

  static Value ListOf(ListType items) { return Value(std::move(items)); }
  // A map from entries; a later duplicate key wins.
  static Value MapOf(std::vector<std::pair<std::string, Value>> entries);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsMap() const { return kind() == Kind::Map; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const ListType& AsList() const { return std::get<ListType>(v_); }
  ListType& AsList() { return std::get<ListType>(v_); }
  const MapType& AsMap() const { return std::get<MapType>(v_); }
  MapType& AsMap() { return std::get<MapType>(v_); }

  // Go's %v text ("<nil>", "true", "1.5", "[a b]", "map[a:1]").
  std::string String() const;

  bool operator==(const Value& o) const { return v_ == o.v_; }
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ListType, MapType> v_;
};

// Lets strfmt's verbs print values (%v, %q, ...).
strfmt::Arg ToArg(const Value& v);

}  // namespace generic
