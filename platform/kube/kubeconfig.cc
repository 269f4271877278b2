#include "platform/kube/kubeconfig.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/http/http.h"
#include "platform/strfmt/strfmt.h"

namespace kube {

namespace {

namespace fs = std::filesystem;

// Conversion failures inside the walk below carry a field path for the message.
struct DecodeError {
  std::string message;
};

std::string scalar(const YAML::Node& n, const std::string& field) {
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) throw DecodeError{"cannot read " + field + ": expected a text value"};
  return n.Scalar();
}

bool boolean(const YAML::Node& n, const std::string& field) {
  if (!n || n.IsNull()) return false;
  std::string s = scalar(n, field);
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  throw DecodeError{"cannot read " + field + ": expected true or false, got " + strfmt::Quote(s)};
}

std::string data(const YAML::Node& n, const std::string& field) {
  std::string s = scalar(n, field);
  if (s.empty()) return "";
  auto d = http::Base64Decode(s);
  if (!d) throw DecodeError{"cannot read " + field + ": " + d.error().Message()};
  return *d;
}

std::vector<std::string> strings(const YAML::Node& n, const std::string& field) {
  std::vector<std::string> out;
  if (!n || n.IsNull()) return out;
  if (!n.IsSequence()) throw DecodeError{"cannot read " + field + ": expected a list"};
  for (const auto& e : n) out.push_back(scalar(e, field));
  return out;
}

std::string resolve(const std::string& p, const std::string& dir) {
  if (p.empty() || dir.empty() || fs::path(p).is_absolute()) return p;
  return (fs::path(dir) / p).lexically_normal().string();
}

// Named entries of "clusters", "users" and "contexts": a list of {name, <body>}.
template <typename F>
void namedList(const YAML::Node& root, const char* key, const char* bodyKey, F&& fn) {
  const YAML::Node list = root[key];
  if (!list || list.IsNull()) return;
  if (!list.IsSequence()) throw DecodeError{std::string("cannot read ") + key + ": expected a list"};
  for (const auto& item : list) {
    if (!item.IsMap()) throw DecodeError{std::string("cannot read ") + key + ": expected a list of named entries"};
    std::string name = scalar(item["name"], std::string(key) + ".name");
    const YAML::Node body = item[bodyKey];
    fn(name, body);
  }
}

Config decode(const YAML::Node& root, const std::string& dir) {
  Config cfg;
  if (!root || root.IsNull()) return cfg;
  if (!root.IsMap()) throw DecodeError{"the document is not a kubeconfig mapping"};
  cfg.currentContext = scalar(root["current-context"], "current-context");
  namedList(root, "clusters", "cluster", [&](const std::string& name, const YAML::Node& b) {
    Cluster c;
    if (b && b.IsMap()) {
      std::string f = "cluster " + name;
      c.server = scalar(b["server"], f + " server");
      c.tlsServerName = scalar(b["tls-server-name"], f + " tls-server-name");
      c.insecureSkipTLSVerify = boolean(b["insecure-skip-tls-verify"], f + " insecure-skip-tls-verify");
      c.certificateAuthority = resolve(scalar(b["certificate-authority"], f + " certificate-authority"), dir);
      c.certificateAuthorityData = data(b["certificate-authority-data"], f + " certificate-authority-data");
      c.proxyURL = scalar(b["proxy-url"], f + " proxy-url");
      c.disableCompression = boolean(b["disable-compression"], f + " disable-compression");
    }
    cfg.clusters[name] = c;
  });
  namedList(root, "users", "user", [&](const std::string& name, const YAML::Node& b) {
    AuthInfo a;
    if (b && b.IsMap()) {
      std::string f = "user " + name;
      a.clientCertificate = resolve(scalar(b["client-certificate"], f + " client-certificate"), dir);
      a.clientCertificateData = data(b["client-certificate-data"], f + " client-certificate-data");
      a.clientKey = resolve(scalar(b["client-key"], f + " client-key"), dir);
      a.clientKeyData = data(b["client-key-data"], f + " client-key-data");
      a.token = scalar(b["token"], f + " token");
      a.tokenFile = resolve(scalar(b["tokenFile"], f + " tokenFile"), dir);
      a.impersonate = scalar(b["as"], f + " as");
      a.impersonateUID = scalar(b["as-uid"], f + " as-uid");
      a.impersonateGroups = strings(b["as-groups"], f + " as-groups");
      if (const YAML::Node extra = b["as-user-extra"]; extra && extra.IsMap()) {
        for (const auto& kv : extra) a.impersonateUserExtra[kv.first.Scalar()] = strings(kv.second, f + " as-user-extra");
      }
      a.username = scalar(b["username"], f + " username");
      a.password = scalar(b["password"], f + " password");
      if (const YAML::Node ap = b["auth-provider"]; ap && ap.IsMap()) {
        AuthProviderConfig p;
        p.name = scalar(ap["name"], f + " auth-provider name");
        if (const YAML::Node c = ap["config"]; c && c.IsMap()) {
          for (const auto& kv : c) p.config[kv.first.Scalar()] = scalar(kv.second, f + " auth-provider config");
        }
        a.authProvider = p;
      }
      if (const YAML::Node ex = b["exec"]; ex && ex.IsMap()) {
        ExecConfig e;
        e.command = scalar(ex["command"], f + " exec command");
        if (e.command.find('/') != std::string::npos) e.command = resolve(e.command, dir);
        e.args = strings(ex["args"], f + " exec args");
        if (const YAML::Node env = ex["env"]; env && env.IsSequence()) {
          for (const auto& v : env) e.env.push_back({scalar(v["name"], f + " exec env"), scalar(v["value"], f + " exec env")});
        }
        e.apiVersion = scalar(ex["apiVersion"], f + " exec apiVersion");
        e.installHint = scalar(ex["installHint"], f + " exec installHint");
        e.provideClusterInfo = boolean(ex["provideClusterInfo"], f + " exec provideClusterInfo");
        e.interactiveMode = scalar(ex["interactiveMode"], f + " exec interactiveMode");
        a.exec = e;
      }
    }
    cfg.authInfos[name] = a;
  });
  namedList(root, "contexts", "context", [&](const std::string& name, const YAML::Node& b) {
    Context c;
    if (b && b.IsMap()) {
      c.cluster = scalar(b["cluster"], "context " + name + " cluster");
      c.authInfo = scalar(b["user"], "context " + name + " user");
      c.namespaceName = scalar(b["namespace"], "context " + name + " namespace");
    }
    cfg.contexts[name] = c;
  });
  return cfg;
}

}  // namespace

Result<Config> Load(const std::string& text, const std::string& dir) {
  try {
    YAML::Node root = YAML::Load(text);
    return decode(root, dir);
  } catch (const YAML::Exception& e) {
    return strfmt::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg);
  } catch (const DecodeError& e) {
    return errors::New(e.message);
  }
}

Result<Config> LoadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return strfmt::Errorf("read %s: is a directory", path);
    std::string why = std::strerror(errno);
    for (auto& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return strfmt::Errorf("open %s: %s", path, why);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string dir = fs::absolute(fs::path(path)).parent_path().string();
  auto cfg = Load(ss.str(), dir);
  if (!cfg) return strfmt::Errorf("error loading config file %q: %w", path, cfg.error());
  return cfg;
}

std::string Write(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "apiVersion" << YAML::Value << "v1";
  out << YAML::Key << "kind" << YAML::Value << "Config";
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
  };
  auto b64 = [&](const char* key, const std::string& v) {
    if (!v.empty()) out << YAML::Key << key << YAML::Value << http::Base64Encode(v);
  };
  auto flag = [&](const char* key, bool v) {
    if (v) out << YAML::Key << key << YAML::Value << true;
  };
  out << YAML::Key << "clusters" << YAML::Value << YAML::BeginSeq;
  for (const auto& [name, c] : cfg.clusters) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << name;
    out << YAML::Key << "cluster" << YAML::Value << YAML::BeginMap;
    str("server", c.server);
    str("tls-server-name", c.tlsServerName);
    flag("insecure-skip-tls-verify", c.insecureSkipTLSVerify);
    str("certificate-authority", c.certificateAuthority);
    b64("certificate-authority-data", c.certificateAuthorityData);
    str("proxy-url", c.proxyURL);
    flag("disable-compression", c.disableCompression);
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "users" << YAML::Value << YAML::BeginSeq;
  for (const auto& [name, a] : cfg.authInfos) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << name;
    out << YAML::Key << "user" << YAML::Value << YAML::BeginMap;
    str("client-certificate", a.clientCertificate);
    b64("client-certificate-data", a.clientCertificateData);
    str("client-key", a.clientKey);
    b64("client-key-data", a.clientKeyData);
    str("token", a.token);
    str("tokenFile", a.tokenFile);
    str("as", a.impersonate);
    str("as-uid", a.impersonateUID);
    if (!a.impersonateGroups.empty()) {
      out << YAML::Key << "as-groups" << YAML::Value << YAML::BeginSeq;
      for (const auto& g : a.impersonateGroups) out << YAML::DoubleQuoted << g;
      out << YAML::EndSeq;
    }
    if (!a.impersonateUserExtra.empty()) {
      out << YAML::Key << "as-user-extra" << YAML::Value << YAML::BeginMap;
      for (const auto& [k, vs] : a.impersonateUserExtra) {
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value << YAML::BeginSeq;
        for (const auto& v : vs) out << YAML::DoubleQuoted << v;
        out << YAML::EndSeq;
      }
      out << YAML::EndMap;
    }
    str("username", a.username);
    str("password", a.password);
    if (a.authProvider) {
      out << YAML::Key << "auth-provider" << YAML::Value << YAML::BeginMap;
      str("name", a.authProvider->name);
      out << YAML::Key << "config" << YAML::Value << YAML::BeginMap;
      for (const auto& [k, v] : a.authProvider->config) out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value << YAML::DoubleQuoted << v;
      out << YAML::EndMap << YAML::EndMap;
    }
    if (a.exec) {
      const ExecConfig& e = *a.exec;
      out << YAML::Key << "exec" << YAML::Value << YAML::BeginMap;
      str("command", e.command);
      if (!e.args.empty()) {
        out << YAML::Key << "args" << YAML::Value << YAML::BeginSeq;
        for (const auto& x : e.args) out << YAML::DoubleQuoted << x;
        out << YAML::EndSeq;
      }
      if (!e.env.empty()) {
        out << YAML::Key << "env" << YAML::Value << YAML::BeginSeq;
        for (const auto& v : e.env) {
          out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << v.name;
          out << YAML::Key << "value" << YAML::Value << YAML::DoubleQuoted << v.value << YAML::EndMap;
        }
        out << YAML::EndSeq;
      }
      str("apiVersion", e.apiVersion);
      str("installHint", e.installHint);
      flag("provideClusterInfo", e.provideClusterInfo);
      str("interactiveMode", e.interactiveMode);
      out << YAML::EndMap;
    }
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "contexts" << YAML::Value << YAML::BeginSeq;
  for (const auto& [name, c] : cfg.contexts) {
    out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << name;
    out << YAML::Key << "context" << YAML::Value << YAML::BeginMap;
    str("cluster", c.cluster);
    str("user", c.authInfo);
    str("namespace", c.namespaceName);
    out << YAML::EndMap << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "current-context" << YAML::Value << YAML::DoubleQuoted << cfg.currentContext;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string RecommendedHomeFile() {
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    const char* profile = std::getenv("USERPROFILE");
    h = profile ? profile : "";
  }
  return (fs::path(h) / ".kube" / "config").string();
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
    if (fs::exists(p, ec)) return p;
  }
  if (!rules.precedence.empty()) return rules.precedence.front();
  return RecommendedHomeFile();
}

}  // namespace kube
