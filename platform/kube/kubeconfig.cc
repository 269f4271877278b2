#include "platform/kube/kubeconfig.h"

#include <cstdlib>
#include <filesystem>

#include "platform/fields/yaml.h"
#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/yaml/reader.h"

namespace kube {

namespace {

namespace stdfs = std::filesystem;

using fields::Codec;
using fields::Kind;
using fields::Value;
using yaml::RawNode;

// The document as written: "clusters", "users" and "contexts" are lists of
// {name, <body>} entries.
struct NamedCluster {
  std::string name;
  Cluster cluster;
};
struct NamedAuthInfo {
  std::string name;
  AuthInfo user;
};
struct NamedContext {
  std::string name;
  kube::Context context;
};
struct File {
  std::string currentContext;
  std::vector<NamedCluster> clusters;
  std::vector<NamedAuthInfo> users;
  std::vector<NamedContext> contexts;
};

// The type words the messages below are chosen by.
constexpr std::string_view kText = "string";
constexpr std::string_view kTexts = "[]string";
constexpr std::string_view kNamedEntry = "named entry";
constexpr std::string_view kNamedEntries = "[]named entry";

// The kubeconfig's own wording: the first value that cannot be read stops the
// load with "cannot read <field>: <what was expected>", the field named by its
// keys ("current-context", "clusters.name", "cluster <name> server", "user
// <name> exec args"). A record or map of another kind is left empty, as is a
// mapping pair whose key is a collection.
class KubeconfigSource final : public fields::YAMLSource {
 public:
  bool OnMismatch(Value&, const fields::Mismatch& m, const fields::Context& where) override {
    if (m.goType == kText) return Fail(where, "expected a text value");
    if (m.goType == kTexts || m.goType == kNamedEntries) return Fail(where, "expected a list");
    if (m.goType == kNamedEntry) return Fail(where, "expected a list of named entries");
    return true;
  }
  bool OnBadKey(const RawNode&) override { return true; }
  errors::Error TakeError() override { return std::move(err_); }

  bool Fail(const fields::Context& where, std::string_view what) {
    if (!err_) err_ = errors::New("cannot read " + fieldName(where) + ": " + std::string(what));
    return false;
  }

 private:
  // Path [list, "name"] is an entry's name; [list, <name>, key...] a key of
  // the entry's body ("clusters" names its entries "cluster").
  static std::string fieldName(const fields::Context& where) {
    const auto& p = where.path();
    if (p.empty()) return "";
    if (p.size() == 1) return std::string(p[0]);
    if (p.size() == 2) return std::string(p[0]) + "." + std::string(p[1]);
    std::string out(p[0].substr(0, p[0].size() - 1));
    for (size_t i = 1; i < p.size(); ++i) out += " " + std::string(p[i]);
    return out;
  }

  errors::Error err_;
};

KubeconfigSource& sourceOf(fields::Context& c) { return static_cast<KubeconfigSource&>(c.source()); }

// The first value of `key` in a mapping node (the kubeconfig reads the first
// "name" and body of an entry), or null.
const RawNode* first(const RawNode& n, std::string_view key) {
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    if (n.children[i].IsScalar() && n.children[i].value == key) return &n.children[i + 1];
  }
  return nullptr;
}

// "true"/"True"/"TRUE" or "false"/"False"/"FALSE", quoted or not.
struct FlagCodec {
  static std::string GoType() { return "bool"; }
  static bool Decode(Value& v, bool& out, fields::Context& c, std::string_view) {
    std::string s;
    if (!Codec<std::string>::Decode(v, s, c, {})) return false;
    if (v.kind() == Kind::Null) return true;
    if (s == "true" || s == "True" || s == "TRUE") out = true;
    else if (s == "false" || s == "False" || s == "FALSE") out = false;
    else return sourceOf(c).Fail(c, "expected true or false, got " + text::Quote(s));
    return true;
  }
  static errors::Error Encode(fields::Sink& s, bool v) { return Codec<bool>::Encode(s, v); }
  static bool Empty(bool v) { return !v; }
};

// PEM bytes written as base64 text.
struct DataCodec {
  static std::string GoType() { return "[]byte"; }
  static bool Decode(Value& v, std::string& out, fields::Context& c, std::string_view) {
    std::string s;
    if (!Codec<std::string>::Decode(v, s, c, {})) return false;
    if (s.empty()) return true;
    auto d = text::Base64Decode(s);
    if (!d) return sourceOf(c).Fail(c, d.error().Message());
    out = std::move(*d);
    return true;
  }
  static errors::Error Encode(fields::Sink& s, const std::string& v) {
    s.String(text::Base64Encode(v));
    return {};
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

// An optional record set only from a mapping; anything else leaves it unset.
template <typename T>
struct MappingCodec {
  static std::string GoType() { return Codec<T>::GoType(); }
  static bool Decode(Value& v, std::optional<T>& out, fields::Context& c, std::string_view as) {
    if (v.kind() != Kind::Object) return true;
    if (!out) out.emplace();
    return Codec<T>::Decode(v, *out, c, as);
  }
  static errors::Error Encode(fields::Sink& s, const std::optional<T>& v) {
    return Codec<std::optional<T>>::Encode(s, v);
  }
  static bool Empty(const std::optional<T>& v) { return !v; }
};

// One {name, <body>} entry: the name first, so that messages about the body
// can name the entry; a body that is no mapping leaves the entry empty.
template <typename E, typename Body, Body E::*body, const char* bodyKey>
struct NamedCodec {
  static std::string GoType() { return std::string(kNamedEntry); }
  static bool Decode(Value& v, E& out, fields::Context& c, std::string_view) {
    if (v.kind() != Kind::Object) return c.Fail(v, kNamedEntry);
    const RawNode& n = static_cast<fields::YAMLValue&>(v).node();
    if (const RawNode* name = first(n, "name")) {
      fields::YAMLValue nv(*name, sourceOf(c));
      c.push("name");
      bool go = Codec<std::string>::Decode(nv, out.name, c, {});
      c.pop();
      if (!go) return false;
    }
    const RawNode* b = first(n, bodyKey);
    if (b == nullptr || !b->IsMapping()) return true;
    fields::YAMLValue bv(*b, sourceOf(c));
    c.push(out.name);
    bool go = Codec<Body>::Decode(bv, out.*body, c, {});
    c.pop();
    return go;
  }
  static errors::Error Encode(fields::Sink& s, const E& e) {
    s.BeginObject();
    s.Key("name");
    s.String(e.name);
    s.Key(bodyKey);
    if (auto err = Codec<Body>::Encode(s, e.*body)) return err;
    s.EndObject();
    return {};
  }
  static bool Empty(const E&) { return false; }
};

constexpr char kClusterKey[] = "cluster";
constexpr char kUserKey[] = "user";
constexpr char kContextKey[] = "context";

}  // namespace
}  // namespace kube

namespace fields {

using kube::DataCodec;
using kube::FlagCodec;
using kube::MappingCodec;

template <>
struct Codec<kube::NamedCluster>
    : kube::NamedCodec<kube::NamedCluster, kube::Cluster, &kube::NamedCluster::cluster, kube::kClusterKey> {};
template <>
struct Codec<kube::NamedAuthInfo>
    : kube::NamedCodec<kube::NamedAuthInfo, kube::AuthInfo, &kube::NamedAuthInfo::user, kube::kUserKey> {};
template <>
struct Codec<kube::NamedContext>
    : kube::NamedCodec<kube::NamedContext, kube::Context, &kube::NamedContext::context, kube::kContextKey> {};

// An exec plug-in's variable: a pair of texts; messages name the "env" list
// itself, and an entry that is no mapping is an empty pair.
template <>
struct Codec<kube::ExecEnvVar> {
  static std::string GoType() { return "api.ExecEnvVar"; }
  static bool Decode(Value& v, kube::ExecEnvVar& out, Context& c, std::string_view) {
    if (v.kind() != Kind::Object) return true;
    return v.Members([&](std::string_view key, Value& e) {
      if (key == "name") return Codec<std::string>::Decode(e, out.name, c, {});
      if (key == "value") return Codec<std::string>::Decode(e, out.value, c, {});
      return true;
    });
  }
  static errors::Error Encode(Sink& s, const kube::ExecEnvVar& e) {
    s.BeginObject();
    s.Key("name");
    s.String(e.name);
    s.Key("value");
    s.String(e.value);
    s.EndObject();
    return {};
  }
  static bool Empty(const kube::ExecEnvVar&) { return false; }
};

template <>
struct Describe<kube::Cluster> {
  static const Struct& Table() {
    using C = kube::Cluster;
    static const Struct t("Cluster", "api.Cluster",
                          {Field<&C::server>("server").OmitEmpty(),
                           Field<&C::tlsServerName>("tls-server-name").OmitEmpty(),
                           Field<&C::insecureSkipTLSVerify, FlagCodec>("insecure-skip-tls-verify").OmitEmpty(),
                           Field<&C::certificateAuthority>("certificate-authority").OmitEmpty(),
                           Field<&C::certificateAuthorityData, DataCodec>("certificate-authority-data").OmitEmpty(),
                           Field<&C::proxyURL>("proxy-url").OmitEmpty(),
                           Field<&C::disableCompression, FlagCodec>("disable-compression").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<kube::AuthProviderConfig> {
  static const Struct& Table() {
    using A = kube::AuthProviderConfig;
    static const Struct t("AuthProviderConfig", "api.AuthProviderConfig",
                          {Field<&A::name>("name"), Field<&A::config>("config").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<kube::ExecConfig> {
  static const Struct& Table() {
    using E = kube::ExecConfig;
    static const Struct t("ExecConfig", "api.ExecConfig",
                          {Field<&E::command>("command"), Field<&E::args>("args"), Field<&E::env>("env"),
                           Field<&E::apiVersion>("apiVersion").OmitEmpty(),
                           Field<&E::installHint>("installHint").OmitEmpty(),
                           Field<&E::provideClusterInfo, FlagCodec>("provideClusterInfo"),
                           Field<&E::interactiveMode>("interactiveMode").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<kube::AuthInfo> {
  static const Struct& Table() {
    using A = kube::AuthInfo;
    static const Struct t(
        "AuthInfo", "api.AuthInfo",
        {Field<&A::clientCertificate>("client-certificate").OmitEmpty(),
         Field<&A::clientCertificateData, DataCodec>("client-certificate-data").OmitEmpty(),
         Field<&A::clientKey>("client-key").OmitEmpty(),
         Field<&A::clientKeyData, DataCodec>("client-key-data").OmitEmpty(),
         Field<&A::token>("token").OmitEmpty(), Field<&A::tokenFile>("tokenFile").OmitEmpty(),
         Field<&A::impersonate>("as").OmitEmpty(), Field<&A::impersonateUID>("as-uid").OmitEmpty(),
         Field<&A::impersonateGroups>("as-groups").OmitEmpty(),
         Field<&A::impersonateUserExtra>("as-user-extra").OmitEmpty(),
         Field<&A::username>("username").OmitEmpty(), Field<&A::password>("password").OmitEmpty(),
         Field<&A::authProvider, MappingCodec<kube::AuthProviderConfig>>("auth-provider").OmitEmpty(),
         Field<&A::exec, MappingCodec<kube::ExecConfig>>("exec").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<kube::Context> {
  static const Struct& Table() {
    using C = kube::Context;
    static const Struct t("Context", "api.Context",
                          {Field<&C::cluster>("cluster"), Field<&C::authInfo>("user"),
                           Field<&C::namespaceName>("namespace").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<kube::File> {
  static const Struct& Table() {
    using F = kube::File;
    static const Struct t("Config", "api.Config",
                          {Field<&F::clusters>("clusters"), Field<&F::users>("users"),
                           Field<&F::contexts>("contexts"), Field<&F::currentContext>("current-context")});
    return t;
  }
};

}  // namespace fields

namespace kube {

namespace {

std::string resolve(const std::string& p, const std::string& dir) {
  if (p.empty() || dir.empty() || stdfs::path(p).is_absolute()) return p;
  return (stdfs::path(dir) / p).lexically_normal().string();
}

// File paths in the document are relative to its folder; an exec command is a
// path only when it names a folder.
Config fromFile(File f, const std::string& dir) {
  Config cfg;
  cfg.currentContext = std::move(f.currentContext);
  for (auto& e : f.clusters) {
    e.cluster.certificateAuthority = resolve(e.cluster.certificateAuthority, dir);
    cfg.clusters[e.name] = std::move(e.cluster);
  }
  for (auto& e : f.users) {
    AuthInfo& a = e.user;
    a.clientCertificate = resolve(a.clientCertificate, dir);
    a.clientKey = resolve(a.clientKey, dir);
    a.tokenFile = resolve(a.tokenFile, dir);
    if (a.exec && a.exec->command.find('/') != std::string::npos) a.exec->command = resolve(a.exec->command, dir);
    cfg.authInfos[e.name] = std::move(a);
  }
  for (auto& e : f.contexts) cfg.contexts[e.name] = std::move(e.context);
  return cfg;
}

}  // namespace

Result<Config> Load(const std::string& text, const std::string& dir) {
  auto root = yaml::ReadFirst(text);
  if (!root) return root.error();
  if (root->IsNull()) return Config{};
  if (!root->IsMapping()) return errors::New("the document is not a kubeconfig mapping");
  File f;
  KubeconfigSource src;
  if (auto err = fields::DecodeYAML(*root, f, src)) return err;
  return fromFile(std::move(f), dir);
}

Result<Config> LoadFromFile(const std::string& path) {
  auto text = fs::ReadFile(path, fs::kMaxDocumentBytes);
  if (!text) return text.error();
  std::string dir = stdfs::absolute(stdfs::path(path)).parent_path().string();
  auto cfg = Load(*text, dir);
  if (!cfg) return strfmt::Errorf("error loading config file %q: %w", path, cfg.error());
  return cfg;
}

std::string RecommendedHomeFile() {
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    const char* profile = std::getenv("USERPROFILE");
    h = profile ? profile : "";
  }
  return (stdfs::path(h) / ".kube" / "config").string();
}

LoadingRules NewDefaultLoadingRules() {
  LoadingRules r;
  const char* env = std::getenv("KUBECONFIG");
  if (env && *env) {
    r.fromEnvironment = true;
    std::string list = env;
#ifdef _WIN32
    const char sep = ';';
#else
    const char sep = ':';
#endif
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(sep, start);
      if (end == std::string::npos) end = list.size();
      std::string p = list.substr(start, end - start);
      if (!p.empty()) r.precedence.push_back(p);
      start = end + 1;
    }
  } else {
    r.precedence.push_back(RecommendedHomeFile());
  }
  return r;
}

std::string DefaultFilename(const LoadingRules& rules) {
  for (const auto& p : rules.precedence) {
    std::error_code ec;
    if (stdfs::exists(p, ec)) return p;
  }
  if (!rules.precedence.empty()) return rules.precedence.front();
  return RecommendedHomeFile();
}

}  // namespace kube
