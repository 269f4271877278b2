#include "baker/ova/internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace ova::internal {

Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return strfmt::PathError("open", dir, errno);
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de{name, false};
    if (e->d_type == DT_DIR) {
      de.isDir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      de.isDir = isDir(join(dir, name));
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

Result<ovayaml::YAMLDocument> readDocument(const std::string& path) {
  auto m = ovayaml::NewYAMLManager(path);
  if (!m) return m.error();
  return m->parse();
}

const ovayaml::Value* lookup(const ovayaml::YAMLDocument& doc, std::initializer_list<const char*> keys) {
  const ovayaml::YAMLDocument* m = &doc;
  const ovayaml::Value* v = nullptr;
  for (const char* k : keys) {
    if (m == nullptr) return nullptr;
    auto it = m->find(k);
    if (it == m->end()) return nullptr;
    v = &it->second;
    m = v->IsMap() ? &v->AsMap() : nullptr;
  }
  return v;
}

Result<std::string> requireString(const ovayaml::YAMLDocument& doc, const std::string& what,
                                  std::initializer_list<const char*> keys) {
  const ovayaml::Value* v = lookup(doc, keys);
  if (v == nullptr || !v->IsString()) {
    std::string field;
    for (const char* k : keys) {
      if (!field.empty()) field += '.';
      field += k;
    }
    return strfmt::Errorf("%s: %s is missing or not a string", what, field);
  }
  return v->AsString();
}

}  // namespace ova::internal
