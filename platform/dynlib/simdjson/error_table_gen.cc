// Prints the installed simdjson's error table as C++ initialisers, one entry a
// line, for platform/dynlib/simdjson to carry (see its CMakeLists.txt).
#include <simdjson.h>

#include <cstdio>

int main() {
  for (int i = 0; i < simdjson::NUM_ERROR_CODES; ++i) {
    const auto& e = simdjson::internal::error_codes[i];
    if (int(e.code) != i) {
      std::fprintf(stderr, "simdjson's error table is out of order at %d\n", i);
      return 1;
    }
    std::printf("{simdjson::error_code(%d), \"", i);
    for (const char* p = e.message; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') std::printf("\\%c", c);
      else if (c < 0x20 || c >= 0x7f) std::printf("\\%03o", c);
      else std::putchar(c);
    }
    std::printf("\"},\n");
  }
  return 0;
}
