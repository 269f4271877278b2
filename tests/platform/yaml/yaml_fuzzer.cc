// Decodes arbitrary text into generic values; whatever decodes must marshal,
// and the marshalled text must decode to an equivalent value: texts stay texts
// with the same bytes, numbers keep their value (an integral float such as 081
// or -0 comes back as an integer, as with Go), maps keep their entries.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/yaml/yaml.h"

namespace {

using generic::Value;

bool number(const Value& n, long double* v) {
  switch (n.kind()) {
    case Value::Kind::Int: *v = static_cast<long double>(n.AsInt()); return true;
    case Value::Kind::Uint: *v = static_cast<long double>(n.AsUint()); return true;
    case Value::Kind::Float: *v = n.AsFloat(); return true;
    default: return false;
  }
}

bool equivalent(const Value& a, const Value& b) {
  long double x = 0, y = 0;
  if (number(a, &x) && number(b, &y)) return x == y || (std::isnan(x) && std::isnan(y));
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::List:
      if (a.AsList().size() != b.AsList().size()) return false;
      for (size_t i = 0; i < a.AsList().size(); ++i) {
        if (!equivalent(a.AsList()[i], b.AsList()[i])) return false;
      }
      return true;
    case Value::Kind::Map:
      if (a.AsMap().size() != b.AsMap().size()) return false;
      for (const auto& [k, v] : a.AsMap()) {
        auto other = b.AsMap().find(k);
        if (other == b.AsMap().end() || !equivalent(v, other->second)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)yaml::Unmarshal(text);
  auto docs = yaml::UnmarshalAll(text);
  if (!docs) return 0;
  yaml::Encoder enc;
  for (const auto& d : *docs) enc.Encode(d);
  const std::string out = enc.Close();
  auto again = yaml::UnmarshalAll(out);
  if (!again || again->size() != docs->size()) {
    std::fprintf(stderr, "encoded stream does not decode alike: %s\n--- text\n%s",
                 again ? "document count changed" : again.error().Message().c_str(), out.c_str());
    std::abort();
  }
  for (size_t i = 0; i < docs->size(); ++i) {
    if (!equivalent((*docs)[i], (*again)[i])) {
      std::fprintf(stderr, "document %zu changed in a round trip\n--- text\n%s", i, out.c_str());
      std::abort();
    }
  }
  return 0;
}
