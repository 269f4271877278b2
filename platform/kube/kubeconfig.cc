#include "platform/kube/kubeconfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs/fs.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/yaml/reader.h"

namespace kube {

namespace {

namespace stdfs = std::filesystem;

// Conversion failures inside the walk below carry a field path for the message.
struct DecodeError {
  std::string message;
};

using yaml::RawNode;

// The value of `key` in a mapping, nullptr when absent (or when `n` is no mapping).
const RawNode* child(const RawNode* n, std::string_view key) {
  if (n == nullptr || !n->IsMapping()) return nullptr;
  for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
    const RawNode& k = n->children[i];
    if (k.IsScalar() && k.value == key) return &n->children[i + 1];
  }
  return nullptr;
}

bool absent(const RawNode* n) { return n == nullptr || n->IsNull(); }

std::string scalar(const RawNode* n, const std::string& field) {
  if (absent(n)) return "";
  if (!n->IsScalar()) throw DecodeError{"cannot read " + field + ": expected a text value"};
  return n->value;
}

bool boolean(const RawNode* n, const std::string& field) {
  if (absent(n)) return false;
  std::string s = scalar(n, field);
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  throw DecodeError{"cannot read " + field + ": expected true or false, got " + text::Quote(s)};
}

std::string data(const RawNode* n, const std::string& field) {
  std::string s = scalar(n, field);
  if (s.empty()) return "";
  auto d = text::Base64Decode(s);
  if (!d) throw DecodeError{"cannot read " + field + ": " + d.error().Message()};
  return *d;
}

std::vector<std::string> strings(const RawNode* n, const std::string& field) {
  std::vector<std::string> out;
  if (absent(n)) return out;
  if (!n->IsSequence()) throw DecodeError{"cannot read " + field + ": expected a list"};
  for (const auto& e : n->children) out.push_back(scalar(&e, field));
  return out;
}

// Calls fn(key, value) for each pair of a mapping (nothing for anything else).
template <typename F>
void pairs(const RawNode* n, F&& fn) {
  if (n == nullptr || !n->IsMapping()) return;
  for (size_t i = 0; i + 1 < n->children.size(); i += 2) fn(n->children[i].value, &n->children[i + 1]);
}

std::string resolve(const std::string& p, const std::string& dir) {
  if (p.empty() || dir.empty() || stdfs::path(p).is_absolute()) return p;
  return (stdfs::path(dir) / p).lexically_normal().string();
}

// Named entries of "clusters", "users" and "contexts": a list of {name, <body>}.
template <typename F>
void namedList(const RawNode* root, const char* key, const char* bodyKey, F&& fn) {
  const RawNode* list = child(root, key);
  if (absent(list)) return;
  if (!list->IsSequence()) throw DecodeError{std::string("cannot read ") + key + ": expected a list"};
  for (const auto& item : list->children) {
    if (!item.IsMapping()) throw DecodeError{std::string("cannot read ") + key + ": expected a list of named entries"};
    std::string name = scalar(child(&item, "name"), std::string(key) + ".name");
    fn(name, child(&item, bodyKey));
  }
}

Config decode(const RawNode* root, const std::string& dir) {
  Config cfg;
  if (absent(root)) return cfg;
  if (!root->IsMapping()) throw DecodeError{"the document is not a kubeconfig mapping"};
  cfg.currentContext = scalar(child(root, "current-context"), "current-context");
  namedList(root, "clusters", "cluster", [&](const std::string& name, const RawNode* b) {
    Cluster c;
    if (b != nullptr && b->IsMapping()) {
      std::string f = "cluster " + name;
      c.server = scalar(child(b, "server"), f + " server");
      c.tlsServerName = scalar(child(b, "tls-server-name"), f + " tls-server-name");
      c.insecureSkipTLSVerify = boolean(child(b, "insecure-skip-tls-verify"), f + " insecure-skip-tls-verify");
      c.certificateAuthority = resolve(scalar(child(b, "certificate-authority"), f + " certificate-authority"), dir);
      c.certificateAuthorityData = data(child(b, "certificate-authority-data"), f + " certificate-authority-data");
      c.proxyURL = scalar(child(b, "proxy-url"), f + " proxy-url");
      c.disableCompression = boolean(child(b, "disable-compression"), f + " disable-compression");
    }
    cfg.clusters[name] = c;
  });
  namedList(root, "users", "user", [&](const std::string& name, const RawNode* b) {
    AuthInfo a;
    if (b != nullptr && b->IsMapping()) {
      std::string f = "user " + name;
      a.clientCertificate = resolve(scalar(child(b, "client-certificate"), f + " client-certificate"), dir);
      a.clientCertificateData = data(child(b, "client-certificate-data"), f + " client-certificate-data");
      a.clientKey = resolve(scalar(child(b, "client-key"), f + " client-key"), dir);
      a.clientKeyData = data(child(b, "client-key-data"), f + " client-key-data");
      a.token = scalar(child(b, "token"), f + " token");
      a.tokenFile = resolve(scalar(child(b, "tokenFile"), f + " tokenFile"), dir);
      a.impersonate = scalar(child(b, "as"), f + " as");
      a.impersonateUID = scalar(child(b, "as-uid"), f + " as-uid");
      a.impersonateGroups = strings(child(b, "as-groups"), f + " as-groups");
      pairs(child(b, "as-user-extra"), [&](const std::string& k, const RawNode* v) {
        a.impersonateUserExtra[k] = strings(v, f + " as-user-extra");
      });
      a.username = scalar(child(b, "username"), f + " username");
      a.password = scalar(child(b, "password"), f + " password");
      if (const RawNode* ap = child(b, "auth-provider"); ap != nullptr && ap->IsMapping()) {
        AuthProviderConfig p;
        p.name = scalar(child(ap, "name"), f + " auth-provider name");
        pairs(child(ap, "config"), [&](const std::string& k, const RawNode* v) {
          p.config[k] = scalar(v, f + " auth-provider config");
        });
        a.authProvider = p;
      }
      if (const RawNode* ex = child(b, "exec"); ex != nullptr && ex->IsMapping()) {
        ExecConfig e;
        e.command = scalar(child(ex, "command"), f + " exec command");
        if (e.command.find('/') != std::string::npos) e.command = resolve(e.command, dir);
        e.args = strings(child(ex, "args"), f + " exec args");
        if (const RawNode* env = child(ex, "env"); env != nullptr && env->IsSequence()) {
          for (const auto& v : env->children) {
            e.env.push_back({scalar(child(&v, "name"), f + " exec env"), scalar(child(&v, "value"), f + " exec env")});
          }
        }
        e.apiVersion = scalar(child(ex, "apiVersion"), f + " exec apiVersion");
        e.installHint = scalar(child(ex, "installHint"), f + " exec installHint");
        e.provideClusterInfo = boolean(child(ex, "provideClusterInfo"), f + " exec provideClusterInfo");
        e.interactiveMode = scalar(child(ex, "interactiveMode"), f + " exec interactiveMode");
        a.exec = e;
      }
    }
    cfg.authInfos[name] = a;
  });
  namedList(root, "contexts", "context", [&](const std::string& name, const RawNode* b) {
    Context c;
    if (b != nullptr && b->IsMapping()) {
      c.cluster = scalar(child(b, "cluster"), "context " + name + " cluster");
      c.authInfo = scalar(child(b, "user"), "context " + name + " user");
      c.namespaceName = scalar(child(b, "namespace"), "context " + name + " namespace");
    }
    cfg.contexts[name] = c;
  });
  return cfg;
}

}  // namespace

Result<Config> Load(const std::string& text, const std::string& dir) {
  auto root = yaml::ReadFirst(text);
  if (!root) return root.error();
  try {
    return decode(&*root, dir);
  } catch (const DecodeError& e) {
    return errors::New(e.message);
  }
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
