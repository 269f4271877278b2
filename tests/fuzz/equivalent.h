// Whether a decoded value came back from encoding and decoding again: texts
// with the same bytes, numbers with the same value whatever their kind (YAML
// writes an integral float such as 8.0 or -0 as "8" or "-0", which reads back
// as an integer, as with Go), NaN as NaN, lists item by item and maps entry by
// entry. Shared by the fuzzers of the YAML codec and of its users.
#pragma once

#include <cmath>

#include "platform/generic/value.h"

namespace fuzzing {

inline bool Number(const generic::Value& n, long double* v) {
  switch (n.kind()) {
    case generic::Value::Kind::Int: *v = static_cast<long double>(n.AsInt()); return true;
    case generic::Value::Kind::Uint: *v = static_cast<long double>(n.AsUint()); return true;
    case generic::Value::Kind::Float: *v = n.AsFloat(); return true;
    default: return false;
  }
}

inline bool Equivalent(const generic::Value& a, const generic::Value& b) {
  long double x = 0, y = 0;
  if (Number(a, &x) && Number(b, &y)) return x == y || (std::isnan(x) && std::isnan(y));
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case generic::Value::Kind::List:
      if (a.AsList().size() != b.AsList().size()) return false;
      for (size_t i = 0; i < a.AsList().size(); ++i) {
        if (!Equivalent(a.AsList()[i], b.AsList()[i])) return false;
      }
      return true;
    case generic::Value::Kind::Map:
      if (a.AsMap().size() != b.AsMap().size()) return false;
      for (const auto& [k, v] : a.AsMap()) {
        auto other = b.AsMap().find(k);
        if (other == b.AsMap().end() || !Equivalent(v, other->second)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

}  // namespace fuzzing
