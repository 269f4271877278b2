/*
 * Builds generic values from entry lists and renders them as Go %v text by converting each value
 * into a strfmt argument, recursing through lists and maps. String handles scalars directly and
 * passes null, lists and maps through ToArg to strfmt.
 */
#include "platform/generic/value.h"

namespace generic {

Value Value::MapOf(std::vector<std::pair<std::string, Value>> entries) {
  MapType m;
  // insert_or_assign lets a later duplicate key replace an earlier one, so entries {"a",1},{"a",2}
  // yield a map holding a:2.
  for (auto& [k, v] : entries) m.insert_or_assign(std::move(k), std::move(v));
  return Value(std::move(m));
}

strfmt::Arg ToArg(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return strfmt::Arg::Nil();
    case Value::Kind::Bool: return strfmt::Arg::Bool(v.AsBool());
    case Value::Kind::Int: return strfmt::Arg::Int(v.AsInt());
    case Value::Kind::Uint: return strfmt::Arg::Uint(v.AsUint());
    case Value::Kind::Float: return strfmt::Arg::Float(v.AsFloat());
    case Value::Kind::String: return strfmt::Arg::String(v.AsString());
    case Value::Kind::List: {
      std::vector<strfmt::Arg> items;
      items.reserve(v.AsList().size());
      for (const auto& x : v.AsList()) items.push_back(ToArg(x));
      // Each element is converted recursively, so nested lists and maps keep their structure
      // inside the strfmt argument; map keys below are always passed as strings.
      return strfmt::Arg::List(std::move(items), "interface {}");
    }
    case Value::Kind::Map: {
      std::vector<std::pair<strfmt::Arg, strfmt::Arg>> entries;
      entries.reserve(v.AsMap().size());
      for (const auto& [k, x] : v.AsMap()) entries.emplace_back(strfmt::Arg::String(k), ToArg(x));
      return strfmt::Arg::Map(std::move(entries));
    }
  }
  // Keeps every path returning a value; each Kind is handled by the switch above.
  return strfmt::Arg::Nil();
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::String: return AsString();
    case Kind::Int: return std::to_string(AsInt());
    case Kind::Uint: return std::to_string(AsUint());
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Float: return strfmt::FormatFloat(AsFloat());
    // Null, List and Map go through ToArg and strfmt::ToString, so nested elements are formatted
    // the same way printf's %v would format them.
    default: return strfmt::ToString(ToArg(*this));
  }
}

}  // namespace generic
