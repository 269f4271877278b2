// simdjson's compiled functions, each forwarding to the library opened on the
// first call (see platform/dynlib/dynlib.h), and its error texts (a build-time
// copy of the library's table).
#include <simdjson.h>

#include "platform/dynlib/dynlib.h"

namespace {
dynlib::Library& simdjsonLib() {
  static dynlib::Library lib(KR_SIMDJSON_SONAME, "libsimdjson14");
  return lib;
}
}  // namespace

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  using Fn = internal::atomic_ptr<const implementation>& (*)();
  static const auto real = reinterpret_cast<Fn>(simdjsonLib().Need("_ZN8simdjson25get_active_implementationEv"));
  return real();
}

namespace internal {

char* to_chars(char* first, const char* last, double value) {
  using Fn = char* (*)(char*, const char*, double);
  static const auto real = reinterpret_cast<Fn>(simdjsonLib().Need("_ZN8simdjson8internal8to_charsEPcPKcd"));
  return real(first, last, value);
}

const error_code_info error_codes[] = {
#include "platform/dynlib/simdjson/error_table.inc"
};
static_assert(sizeof error_codes / sizeof error_codes[0] == NUM_ERROR_CODES,
              "the copied error table does not match this simdjson's error codes");

}  // namespace internal
}  // namespace simdjson
