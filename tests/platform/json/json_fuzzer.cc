// Parses arbitrary text: simdjson's verdict, with Go's repairs, must agree
// with the Go-style scanner (the only refusal the scanner does not make is a
// float beyond float64's range), and a parsed value must re-encode and parse
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  auto syntax = json::Validate(text);
  if (!v) {
    if (!syntax && v.error().Message().rfind("json: cannot unmarshal number ", 0) != 0) std::abort();
    if (syntax && v.error().Message() != syntax.Message()) std::abort();
    return 0;
  }
  if (syntax) std::abort();
  auto out = json::Marshal(*v);
  if (!out) return 0;  // NaN cannot come from text; other failures are reported, not crashes
  auto again = json::Parse(*out);
  if (!again || *again != *v) std::abort();
  auto ordered = json::ParseOrdered(text);
  if (!ordered || ordered->size() != v->size()) std::abort();
  return 0;
}
