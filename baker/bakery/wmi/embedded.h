// The node template files built into the program (generated source).
#pragma once

#include <string_view>
#include <vector>

namespace wmi {

struct EmbeddedFile {
  const char* path;       // "templates/<relative path>", with "/" separators
  std::string_view data;  // the file's bytes
};

// The files in path order; generated from baker/bakery/wmi/templates.
const std::vector<EmbeddedFile>& embeddedTemplateFiles();

}  // namespace wmi
