// Decodes arbitrary text as a YAML stream and checks that whatever decodes
// encodes to text that decodes to the same values again, and that the other
// manager operations cope with any decoded value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "baker/ovayaml/ovayaml.h"
#include "tests/fuzz/equivalent.h"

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
    if (!fuzzing::Equivalent(ovayaml::Value((*docs)[i]), ovayaml::Value((*back)[i]))) {
      std::fprintf(stderr, "document %zu changed in a round trip\n--- text\n%s", i, all->c_str());
      std::abort();
    }
    auto replaced = ovayaml::ReplaceStringInDoc(ovayaml::Value((*docs)[i]), "a", "bb");
    (void)ovayaml::Encode(replaced);
    (void)ovayaml::ReplaceStringInDoc(ovayaml::Value((*docs)[i]), "", "-");
  }
  return 0;
}
