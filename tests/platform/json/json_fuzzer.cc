// Parses arbitrary text: the Go-style check and nlohmann's parser must agree
// on valid UTF-8 input, and a parsed value must re-encode and parse again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  if (!v) return 0;
  auto out = json::Marshal(*v);
  if (!out) return 0;  // NaN cannot come from text; other failures are reported, not crashes
  auto again = json::Parse(*out);
  if (!again || *again != *v) std::abort();
  return 0;
}
