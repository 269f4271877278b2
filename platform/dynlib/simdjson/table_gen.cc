// Prints the installed simdjson's data tables as C++ definitions for
// platform/dynlib/simdjson to carry (see its CMakeLists.txt): the error texts as
// the header's error_code_info entries, the other tables byte for byte under the
// library's own symbol names.
//
//   table_gen errors   > error_table.inc
//   table_gen tables SYMBOL... > tables.inc
//   table_gen soname   > soname.h     (the name the library was loaded by)
#include <dlfcn.h>
#include <link.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>

namespace {

int printErrors() {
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

int printTable(const char* symbol) {
  void* addr = dlsym(RTLD_DEFAULT, symbol);
  Dl_info info;
  ElfW(Sym)* sym = nullptr;
  if (addr == nullptr || dladdr1(addr, &info, reinterpret_cast<void**>(&sym), RTLD_DL_SYMENT) == 0 ||
      sym == nullptr || sym->st_size == 0 || ELF64_ST_TYPE(sym->st_info) != STT_OBJECT) {
    std::fprintf(stderr, "simdjson has no data table %s\n", symbol);
    return 1;
  }
  std::printf("extern \"C\" alignas(64) const unsigned char kr_%s[%zu] __asm__(\"%s\") = {", symbol,
              size_t(sym->st_size), symbol);
  const auto* p = static_cast<const unsigned char*>(addr);
  for (size_t i = 0; i < sym->st_size; ++i) std::printf("%s%u", i == 0 ? "\n" : i % 32 ? "," : ",\n", p[i]);
  std::printf("};\n");
  return 0;
}

}  // namespace

int printSoname() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&simdjson::get_active_implementation), &info) == 0 || !info.dli_fname) {
    std::fprintf(stderr, "cannot tell which file simdjson was loaded from\n");
    return 1;
  }
  const char* slash = std::strrchr(info.dli_fname, '/');
  std::printf("#define KR_SIMDJSON_SONAME \"%s\"\n", slash ? slash + 1 : info.dli_fname);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "soname") == 0) return printSoname();
  if (argc >= 2 && std::strcmp(argv[1], "errors") == 0) return printErrors();
  if (argc >= 2 && std::strcmp(argv[1], "tables") == 0) {
    for (int i = 2; i < argc; ++i) {
      if (int rc = printTable(argv[i])) return rc;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: %s errors | tables SYMBOL... | soname\n", argv[0]);
  return 2;
}
