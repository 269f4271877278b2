#include "runtime/plugin/descriptor.h"

#include <cctype>
#include <string_view>

#include "platform/strfmt/strfmt.h"

namespace plugin {

namespace {

bool isNum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones of a pre-release
// without leading zeros.
bool validIdents(std::string_view s, bool preRelease) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!isIdentChar(c)) return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
    }
    if (preRelease && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Semantic Versioning 2.0 with a leading "v"; "v1" and "v1.2" are accepted as
// short forms without pre-release or build parts.
bool isSemver(std::string_view v) {
  if (v.size() < 2 || v[0] != 'v') return false;
  v.remove_prefix(1);
  std::string_view build, pre;
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    if (!validIdents(build, false)) return false;
    v = v.substr(0, plus);
  }
  bool hasPre = false;
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    if (!validIdents(pre, true)) return false;
    v = v.substr(0, dash);
    hasPre = true;
  }
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    if (!isNum(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts > 3) return false;
  if (parts < 3 && (hasPre || !build.empty())) return false;
  return true;
}

}  // namespace

errors::Error ValidatePlugin(const PluginDescriptor& d) {
  if (d.Name == "builder") return {};
  std::vector<errors::Error> problems;
  if (d.Name.empty()) problems.push_back(errors::New("plugin name cannot be empty"));
  if (d.Version.empty()) problems.push_back(strfmt::Errorf("plugin %q: version cannot be empty", d.Name));
  if (d.Version != "dev" && !isSemver(d.Version)) {
    problems.push_back(strfmt::Errorf("plugin %q: version %q is not a valid semantic version", d.Name, d.Version));
  }
  if (d.Description.empty()) problems.push_back(strfmt::Errorf("plugin %q: description cannot be empty", d.Name));
  if (d.Group.empty()) problems.push_back(strfmt::Errorf("plugin %q: group cannot be empty", d.Name));
  return errors::Join(problems, "; ");
}

void ApplyDefaultConfig(PluginDescriptor& d) {
  if (!d.PostInstallHook) d.PostInstallHook = [] { return errors::Error(); };
}

}  // namespace plugin
