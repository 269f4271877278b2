# Writes a C++ source holding the node templates as byte arrays, in the order
# of a depth-first walk in lexical order (what ExtractEmbeddedTemplatesToCache
# walks). Run as: cmake -DSRC_DIR=... -DOUT=... -DFILES="a;b/c" -P embed_templates.cmake
list(SORT FILES)
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS FILES)
  file(READ "${SRC_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char kFile${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"templates/${rel}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from baker/bakery/wmi/templates at build time; do not edit.\n"
  "#include \"baker/bakery/wmi/embedded.h\"\n\nnamespace wmi {\nnamespace {\n${body}}  // namespace\n\n"
  "const std::vector<EmbeddedFile>& embeddedTemplateFiles() {\n  static const std::vector<EmbeddedFile> files = {\n"
  "${table}  };\n  return files;\n}\n\n}  // namespace wmi\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
