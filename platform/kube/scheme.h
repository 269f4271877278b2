// Kinds by group, version and name, and the scheme that registers them with
// their REST resources.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace kube {

struct GroupVersionKind;

struct GroupVersion {
  std::string group;
  std::string version;
  // "group/version", or "version" for the core group.
  std::string String() const { return group.empty() ? version : group + "/" + version; }
  GroupVersionKind WithKind(std::string kind) const;
  bool operator<(const GroupVersion& o) const { return group != o.group ? group < o.group : version < o.version; }
  bool operator==(const GroupVersion& o) const = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  GroupVersion GV() const { return {group, version}; }
  std::string APIVersion() const { return GV().String(); }
  bool operator<(const GroupVersionKind& o) const {
    if (group != o.group) return group < o.group;
    if (version != o.version) return version < o.version;
    return kind < o.kind;
  }
  bool operator==(const GroupVersionKind& o) const = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
};

// "group/version", "version" (the core group), or "" / "/" for none; more
// than one slash is "unexpected GroupVersion string: a/b/c".
Result<GroupVersion> ParseGroupVersion(std::string_view apiVersion);

// The kinds every group version of the API machinery carries: the watch event
// and the request options.
const std::vector<std::string>& GroupVersionMetaKinds();

// What the scheme knows about one kind.
struct KindInfo {
  GroupVersionKind gvk;
  std::string resource;  // plural, lower case ("kubernetesreleases")
  bool namespaced = false;
  bool isList = false;
  bool isMeta = false;  // options and status kinds of the API machinery
};

// The type registry: kinds by group and version, with their REST resources.
class Scheme {
 public:
  // `name` names the scheme in messages ("no kind ... in scheme %q").
  explicit Scheme(std::string name = "") : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  // Registers a kind and its list kind ("<Kind>List"). `resource` defaults to
  // the lower-cased kind plus "s".
  void AddKnownType(const GroupVersion& gv, const std::string& kind, bool namespaced, std::string resource = "");
  // Registers one kind as it is (no list kind).
  void AddKind(const KindInfo& info);
  // Registers the options and status kinds of the API machinery for `gv`.
  void AddMetaTypes(const GroupVersion& gv);

  const KindInfo* Lookup(const GroupVersionKind& gvk) const;
  bool Recognizes(const GroupVersionKind& gvk) const { return Lookup(gvk) != nullptr; }
  // Registered group versions, in registration order.
  const std::vector<GroupVersion>& GroupVersions() const { return order_; }
  std::vector<KindInfo> KindsOf(const GroupVersion& gv) const;

 private:
  std::string name_;
  std::map<GroupVersionKind, KindInfo> kinds_;
  std::vector<GroupVersion> order_;
};

}  // namespace kube
