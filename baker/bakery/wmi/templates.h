// The Windows node template set: answer file, logon scripts, kubelet start
// script and the configurations of containerd, cloudbase-init, the local
// registry and the guest tools, built into the program and extracted into the
// work cache before each disk build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace wmi {

// One entry of the embedded set: a folder (path ends without slash, isDir) or
// a file with its bytes.
struct TemplateEntry {
  std::string path;  // "templates", "templates/registry", "templates/registry/config.yaml", ...
  bool isDir = false;
  std::string_view data;
};

// The sixteen entries, folders included, in the order of a depth-first walk
// from "templates" in lexical order.
std::vector<TemplateEntry> EmbeddedTemplates();

// Writes every file of the set to "cache" joined with its path (templates/x
// lands in cache/templates/x), creating folders and overwriting earlier
// copies; other files already there are left alone. A write failure gives
// "failed to write script template to file: %w".
errors::Error ExtractEmbeddedTemplatesToCache();

// Where the extracted templates are (relative to the working directory).
std::string TemplatePath(std::string_view relative);

}  // namespace wmi
