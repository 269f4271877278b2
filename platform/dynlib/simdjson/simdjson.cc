// simdjson's compiled functions that its inline code calls, each forwarding to
// the library opened on the first call (see platform/dynlib/dynlib.h), and its
// error texts (a build-time copy of the library's table; the other tables are in
// tables.cc).
#include <simdjson.h>

#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/simdjson/soname.h"  // generated

KR_DYNLIB_LIBRARY(simdjsonLib, KR_SIMDJSON_SONAME, "libsimdjson14")

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  using Fn = internal::atomic_ptr<const implementation>& (*)();
  static const auto real = reinterpret_cast<Fn>(simdjsonLib().Need("_ZN8simdjson25get_active_implementationEv"));
  return real();
}

const internal::available_implementation_list& get_available_implementations() {
  using Fn = const internal::available_implementation_list& (*)();
  static const auto real = reinterpret_cast<Fn>(simdjsonLib().Need("_ZN8simdjson29get_available_implementationsEv"));
  return real();
}

const implementation* builtin_implementation() {
  using Fn = const implementation* (*)();
  static const auto real = reinterpret_cast<Fn>(simdjsonLib().Need("_ZN8simdjson22builtin_implementationEv"));
  return real();
}

error_code minify(const char* buf, size_t len, char* dst, size_t& dst_len) noexcept {
  using Fn = error_code (*)(const char*, size_t, char*, size_t&);
  static const auto real = reinterpret_cast<Fn>(simdjsonLib().Need("_ZN8simdjson6minifyEPKcmPcRm"));
  return real(buf, len, dst, dst_len);
}

namespace internal {

double from_chars(const char* first) noexcept {
  using Fn = double (*)(const char*);
  static const auto real = reinterpret_cast<Fn>(simdjsonLib().Need("_ZN8simdjson8internal10from_charsEPKc"));
  return real(first);
}

double from_chars(const char* first, const char* end) noexcept {
  using Fn = double (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Fn>(simdjsonLib().Need("_ZN8simdjson8internal10from_charsEPKcS2_"));
  return real(first, end);
}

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
