# Writes the vocabulary document IN into the C++ source OUT as a string constant.
file(READ ${IN} content)
file(WRITE ${OUT} "// Generated from cli_terms.yaml at build time; edit that file instead.\n"
  "#include <string_view>\n\nnamespace lint {\n"
  "extern const std::string_view kEmbeddedTerms;\n"
  "const std::string_view kEmbeddedTerms = R\"kr_terms(${content})kr_terms\";\n"
  "}  // namespace lint\n")
