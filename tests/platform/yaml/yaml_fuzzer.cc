// Decodes arbitrary text into generic values; whatever decodes must marshal,
// and the marshalled text must decode to an equivalent value: texts stay texts
// with the same bytes, numbers keep their value (an integral float such as 081
// or -0 comes back as an integer, as with Go), maps keep their entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/yaml/yaml.h"
#include "tests/fuzz/equivalent.h"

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
    if (!fuzzing::Equivalent((*docs)[i], (*again)[i])) {
      std::fprintf(stderr, "document %zu changed in a round trip\n--- text\n%s", i, out.c_str());
      std::abort();
    }
  }
  return 0;
}
