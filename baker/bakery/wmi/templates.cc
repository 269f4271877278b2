#include "baker/bakery/wmi/templates.h"

#include <algorithm>
#include <set>

#include "baker/bakery/wmi/embedded.h"
#include "baker/cache/cache.h"
#include "baker/file/file.h"
#include "platform/strfmt/strfmt.h"

namespace wmi {

namespace {

// Splits "a/b/c" into its steps.
std::vector<std::string_view> steps(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Walk order: a folder comes before its contents, and the entries of one
// folder come in lexical order of their names.
bool walkLess(const TemplateEntry& a, const TemplateEntry& b) {
  auto sa = steps(a.path), sb = steps(b.path);
  return std::lexicographical_compare(sa.begin(), sa.end(), sb.begin(), sb.end());
}

}  // namespace

std::vector<TemplateEntry> EmbeddedTemplates() {
  std::vector<TemplateEntry> entries;
  std::set<std::string> folders;
  for (const auto& f : embeddedTemplateFiles()) {
    std::string path = f.path;
    entries.push_back({path, false, f.data});
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  for (const auto& d : folders) entries.push_back({d, true, {}});
  std::sort(entries.begin(), entries.end(), walkLess);
  return entries;
}

errors::Error ExtractEmbeddedTemplatesToCache() {
  for (const auto& e : EmbeddedTemplates()) {
    if (e.isDir) continue;
    if (auto err = file::WriteNested(cache::Dir + "/" + e.path, e.data)) {
      return strfmt::Errorf("failed to write script template to file: %w", err);
    }
  }
  return {};
}

std::string TemplatePath(std::string_view relative) { return cache::Templates + "/" + std::string(relative); }

}  // namespace wmi
