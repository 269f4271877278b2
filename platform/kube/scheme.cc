#include "platform/kube/scheme.h"

#include <algorithm>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace kube {

GroupVersionKind GroupVersion::WithKind(std::string kind) const { return {group, version, std::move(kind)}; }

Result<GroupVersion> ParseGroupVersion(std::string_view apiVersion) {
  if (apiVersion.empty() || apiVersion == "/") return GroupVersion{};
  auto slash = apiVersion.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(apiVersion)};
  if (apiVersion.find('/', slash + 1) != std::string_view::npos) {
    return strfmt::Errorf("unexpected GroupVersion string: %v", apiVersion);
  }
  return GroupVersion{std::string(apiVersion.substr(0, slash)), std::string(apiVersion.substr(slash + 1))};
}

const std::vector<std::string>& GroupVersionMetaKinds() {
  static const std::vector<std::string> kinds = {"ListOptions",   "GetOptions",    "DeleteOptions", "CreateOptions",
                                                 "UpdateOptions", "PatchOptions", "WatchEvent"};
  return kinds;
}

void Scheme::AddKnownType(const GroupVersion& gv, const std::string& kind, bool namespaced, std::string resource) {
  if (resource.empty()) {
    resource = text::ToLowerASCII(kind);
    if (resource.ends_with("s")) resource += "es";
    else if (resource.ends_with("y")) resource = resource.substr(0, resource.size() - 1) + "ies";
    else resource += "s";
  }
  if (std::find(order_.begin(), order_.end(), gv) == order_.end()) order_.push_back(gv);
  GroupVersionKind gvk{gv.group, gv.version, kind};
  kinds_[gvk] = KindInfo{gvk, resource, namespaced, false, false};
  GroupVersionKind list{gv.group, gv.version, kind + "List"};
  kinds_[list] = KindInfo{list, resource, namespaced, true, false};
}

void Scheme::AddKind(const KindInfo& info) {
  GroupVersion gv = info.gvk.GV();
  if (std::find(order_.begin(), order_.end(), gv) == order_.end()) order_.push_back(gv);
  kinds_[info.gvk] = info;
}

void Scheme::AddMetaTypes(const GroupVersion& gv) {
  if (std::find(order_.begin(), order_.end(), gv) == order_.end()) order_.push_back(gv);
  std::vector<std::string> kinds = GroupVersionMetaKinds();
  kinds.push_back("Status");
  for (const std::string& k : kinds) {
    GroupVersionKind gvk{gv.group, gv.version, k};
    if (!kinds_.count(gvk)) kinds_[gvk] = KindInfo{gvk, "", false, false, true};
  }
}

const KindInfo* Scheme::Lookup(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  return it == kinds_.end() ? nullptr : &it->second;
}

std::vector<KindInfo> Scheme::KindsOf(const GroupVersion& gv) const {
  std::vector<KindInfo> out;
  for (const auto& [gvk, info] : kinds_) {
    if (gvk.group == gv.group && gvk.version == gv.version) out.push_back(info);
  }
  return out;
}

}  // namespace kube
