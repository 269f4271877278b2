// Decodes arbitrary text as a YAML stream and checks that whatever decodes
// encodes to text that decodes to the same values again, and that the other
// manager operations cope with any decoded value.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "baker/ovayaml/ovayaml.h"

namespace {

double number(const ovayaml::Value& v) {
  switch (v.kind()) {
    case ovayaml::Value::Kind::Int: return static_cast<double>(v.AsInt());
    case ovayaml::Value::Kind::Uint: return static_cast<double>(v.AsUint());
    default: return v.AsFloat();
  }
}

bool isNumber(const ovayaml::Value& v) {
  auto k = v.kind();
  return k == ovayaml::Value::Kind::Int || k == ovayaml::Value::Kind::Uint || k == ovayaml::Value::Kind::Float;
}

bool same(const ovayaml::Value& a, const ovayaml::Value& b) {
  // yaml.v3 writes a float with an integral value without a fraction ("8"),
  // which reads back as an integer: the number is kept, its kind is not.
  if (a.kind() != b.kind() && isNumber(a) && isNumber(b)) return number(a) == number(b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ovayaml::Value::Kind::Float:
      return (std::isnan(a.AsFloat()) && std::isnan(b.AsFloat())) || a.AsFloat() == b.AsFloat();
    case ovayaml::Value::Kind::List: {
      const auto& x = a.AsList();
      const auto& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case ovayaml::Value::Kind::Map: {
      const auto& x = a.AsMap();
      const auto& y = b.AsMap();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto docs = ovayaml::DecodeDocuments(text);
  (void)ovayaml::DecodeFirstDocument(text);
  if (!docs.ok()) return 0;
  auto all = ovayaml::MarshalYAMLDocuments(*docs);
  if (!all.ok()) std::abort();
  auto back = ovayaml::DecodeDocuments(*all);
  if (!back.ok()) {
    std::fprintf(stderr, "encoded stream does not decode: %s\n--- text\n%s", back.error().Message().c_str(),
                 all->c_str());
    std::abort();
  }
  if (back->size() != docs->size()) {
    std::fprintf(stderr, "document count changed: %zu -> %zu\n--- text\n%s", docs->size(), back->size(), all->c_str());
    std::abort();
  }
  for (size_t i = 0; i < docs->size(); i++) {
    if (!same(ovayaml::Value((*docs)[i]), ovayaml::Value((*back)[i]))) {
      std::fprintf(stderr, "document %zu changed in a round trip\n--- text\n%s", i, all->c_str());
      std::abort();
    }
    auto replaced = ovayaml::ReplaceStringInDoc(ovayaml::Value((*docs)[i]), "a", "bb");
    (void)ovayaml::Encode(replaced);
    (void)ovayaml::ReplaceStringInDoc(ovayaml::Value((*docs)[i]), "", "-");
  }
  return 0;
}
