// Decodes arbitrary text; whatever decodes must marshal, and the marshalled
// text must decode to an equivalent tree: texts stay texts with the same
// bytes, numbers keep their value (an integral float such as 081 or -0 comes
// back as an integer, as with Go), mappings keep their entries.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/yaml/yaml.h"

namespace {

bool number(const yaml::Node& n, long double* v) {
  switch (n.kind()) {
    case yaml::Node::Kind::Int: *v = static_cast<long double>(n.AsInt()); return true;
    case yaml::Node::Kind::Uint: *v = static_cast<long double>(n.AsUint()); return true;
    case yaml::Node::Kind::Float: *v = n.AsFloat(); return true;
    default: return false;
  }
}

bool equivalent(const yaml::Node& a, const yaml::Node& b) {
  long double x = 0, y = 0;
  if (number(a, &x) && number(b, &y)) return x == y || (std::isnan(x) && std::isnan(y));
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case yaml::Node::Kind::Sequence:
      if (a.Items().size() != b.Items().size()) return false;
      for (size_t i = 0; i < a.Items().size(); ++i) {
        if (!equivalent(a.Items()[i], b.Items()[i])) return false;
      }
      return true;
    case yaml::Node::Kind::Mapping:
      if (a.Entries().size() != b.Entries().size()) return false;
      for (const auto& [k, v] : a.Entries()) {
        const yaml::Node* other = b.Find(k);
        if (!other || !equivalent(v, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto docs = yaml::UnmarshalAll(text);
  if (!docs) return 0;
  yaml::Encoder enc;
  for (const auto& d : *docs) (void)enc.Encode(d);
  const std::string out = enc.Close();
  auto again = yaml::UnmarshalAll(out);
  if (!again || again->size() != docs->size()) std::abort();
  for (size_t i = 0; i < docs->size(); ++i) {
    if (!equivalent((*docs)[i], (*again)[i])) std::abort();
  }
  return 0;
}
