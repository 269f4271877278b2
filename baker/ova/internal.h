// Small helpers shared by the packaging files: folder listing with Go's error
// texts ("open x: no such file or directory"), and the reading of the release
// configuration's YAML documents. Files are read and written through platform/fs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <initializer_list>

#include "baker/ovayaml/ovayaml.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace ova::internal {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of a folder sorted by name ("open <dir>: ..." on failure).
Result<std::vector<DirEntry>> readDir(const std::string& dir);

// Whether a path exists (any kind); a failure other than "missing" counts as missing.
bool pathExists(const std::string& path);
bool isDir(const std::string& path);

std::string join(const std::string& a, const std::string& b);
std::string baseName(const std::string& path);

// One release configuration document (the first of its file).
Result<ovayaml::YAMLDocument> readDocument(const std::string& path);

// The value at `keys`, or nullptr when a key is missing or a step is not a mapping.
const ovayaml::Value* lookup(const ovayaml::YAMLDocument& doc, std::initializer_list<const char*> keys);

// A string field the packaging needs; its absence refuses the document:
// "<what>: spec.version is missing or not a string".
Result<std::string> requireString(const ovayaml::YAMLDocument& doc, const std::string& what,
                                  std::initializer_list<const char*> keys);


}  // namespace ova::internal
