// YAML form of the client configuration. Decoding follows the host's reader:
// unknown keys are skipped, null leaves a field empty, any scalar may fill a text
// field (its text as written), and each value of the wrong kind adds one line to
// the error instead of stopping the decode.
#include <functional>

#include "platform/strfmt/strfmt.h"
#include "runtime/config/types/client_config.h"

namespace types {
namespace {

// The resolved tag of a node in the short form used in messages ("!!str").
std::string shortTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = n.Tag();
  static const std::string kPrefix = "tag:yaml.org,2002:";
  if (tag.rfind(kPrefix, 0) == 0) return "!!" + tag.substr(kPrefix.size());
  if (tag != "?") return tag == "!" ? "!!str" : tag;
  const std::string& s = n.Scalar();
  static const char* const kBools[] = {"true", "True", "TRUE", "false", "False", "FALSE"};
  for (const char* b : kBools) {
    if (s == b) return "!!bool";
  }
  if (!s.empty()) {
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    bool digits = i < s.size(), dot = false;
    for (size_t j = i; j < s.size(); ++j) {
      if (s[j] == '.' && !dot) dot = true;
      else if (s[j] < '0' || s[j] > '9') digits = false;
    }
    if (digits) return dot ? "!!float" : "!!int";
  }
  return "!!str";
}

class Decoder {
 public:
  std::vector<std::string> errors;

  void mismatch(const YAML::Node& n, const std::string& into) {
    int line = n.Mark().line >= 0 ? n.Mark().line + 1 : 0;
    std::string what = shortTag(n);
    if (n.IsScalar()) what += " `" + n.Scalar() + "`";
    errors.push_back(strfmt::Sprintf("  line %d: cannot unmarshal %s into %s", line, what, into));
  }

  // Walks the pairs of a mapping; null is an empty mapping, anything else a mismatch.
  void mapping(const YAML::Node& n, const std::string& into,
               const std::function<void(const std::string&, const YAML::Node&)>& each) {
    if (n.IsNull() || !n.IsDefined()) return;
    if (!n.IsMap()) return mismatch(n, into);
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) {
        mismatch(it->first, "string");
        continue;
      }
      each(it->first.Scalar(), it->second);
    }
  }

  void text(const YAML::Node& n, std::string& out) {
    if (n.IsNull() || !n.IsDefined()) return;
    if (!n.IsScalar()) return mismatch(n, "string");
    out = n.Scalar();
  }

  template <typename T, typename F>
  void list(const YAML::Node& n, std::vector<T>& out, const std::string& into, F item) {
    if (n.IsNull() || !n.IsDefined()) return;
    if (!n.IsSequence()) return mismatch(n, into);
    out.clear();
    out.reserve(n.size());
    for (const auto& e : n) {
      T v{};
      item(e, v);
      out.push_back(std::move(v));
    }
  }

  void texts(const YAML::Node& n, std::vector<std::string>& out) {
    list(n, out, "[]string", [this](const YAML::Node& e, std::string& v) { text(e, v); });
  }

  template <typename T, typename F>
  void dict(const YAML::Node& n, std::map<std::string, T>& out, const std::string& into, F item) {
    mapping(n, into, [&](const std::string& k, const YAML::Node& v) {
      T value{};
      item(v, value);
      out[k] = std::move(value);
    });
  }

  void textDict(const YAML::Node& n, std::map<std::string, std::string>& out, const std::string& into) {
    dict(n, out, into, [this](const YAML::Node& v, std::string& s) { text(v, s); });
  }

  // An optional record: null or absent leaves it unset.
  template <typename T, typename F>
  void record(const YAML::Node& n, std::optional<T>& out, F decode) {
    if (n.IsNull() || !n.IsDefined()) return;
    T v = out.value_or(T{});
    decode(n, v);
    out = std::move(v);
  }

  void auth(const YAML::Node& n, GlobalServerAuth& a) {
    mapping(n, "types.GlobalServerAuth", [&](const std::string& k, const YAML::Node& v) {
      if (k == "issuer") text(v, a.Issuer);
      else if (k == "userName") text(v, a.UserName);
      else if (k == "permissions") texts(v, a.Permissions);
      else if (k == "accessToken") text(v, a.AccessToken);
      else if (k == "IDToken") text(v, a.IDToken);
      else if (k == "refresh_token") text(v, a.RefreshToken);
      else if (k == "expiration") text(v, a.Expiration);
      else if (k == "type") text(v, a.Type);
    });
  }

  void global(const YAML::Node& n, GlobalServer& g) {
    mapping(n, "types.GlobalServer", [&](const std::string& k, const YAML::Node& v) {
      if (k == "endpoint") text(v, g.Endpoint);
      else if (k == "auth") record(v, g.Auth, [this](const YAML::Node& x, GlobalServerAuth& a) { auth(x, a); });
    });
  }

  void cluster(const YAML::Node& n, ClusterServer& c) {
    mapping(n, "types.ClusterServer", [&](const std::string& k, const YAML::Node& v) {
      if (k == "endpoint") text(v, c.Endpoint);
      else if (k == "path") text(v, c.Path);
      else if (k == "context") text(v, c.Context);
    });
  }

  void context(const YAML::Node& n, Context& c) {
    mapping(n, "types.Context", [&](const std::string& k, const YAML::Node& v) {
      if (k == "name") text(v, c.Name);
      else if (k == "contextType") text(v, c.ContextType);
      else if (k == "globalOpts") record(v, c.GlobalOpts, [this](const YAML::Node& x, GlobalServer& g) { global(x, g); });
      else if (k == "clusterOpts") record(v, c.ClusterOpts, [this](const YAML::Node& x, ClusterServer& s) { cluster(x, s); });
      else if (k == "additionalMetadata")
        dict(v, c.AdditionalMetadata, "map[string]interface {}",
             [](const YAML::Node& x, YAML::Node& out) { out = YAML::Clone(x); });
    });
  }

  void clientOptions(const YAML::Node& n, ClientOptions& o) {
    mapping(n, "types.ClientOptions", [&](const std::string& k, const YAML::Node& v) {
      if (k == "features")
        dict(v, o.Features, "map[string]types.FeatureMap",
             [this](const YAML::Node& x, FeatureMap& f) { textDict(x, f, "types.FeatureMap"); });
      else if (k == "env") textDict(v, o.Env, "types.EnvMap");
    });
  }

  void discovery(const YAML::Node& n, PluginDiscovery& d) {
    mapping(n, "types.PluginDiscovery", [&](const std::string& k, const YAML::Node& v) {
      if (k == "oci") {
        record(v, d.OCI, [this](const YAML::Node& x, OCIDiscovery& o) {
          mapping(x, "types.OCIDiscovery", [&](const std::string& f, const YAML::Node& y) {
            if (f == "name") text(y, o.Name);
            else if (f == "image") text(y, o.Image);
          });
        });
      } else if (k == "rest") {
        record(v, d.REST, [this](const YAML::Node& x, GenericRESTDiscovery& r) {
          mapping(x, "types.GenericRESTDiscovery", [&](const std::string& f, const YAML::Node& y) {
            if (f == "name") text(y, r.Name);
            else if (f == "endpoint") text(y, r.Endpoint);
            else if (f == "basePath") text(y, r.BasePath);
          });
        });
      } else if (k == "k8s") {
        record(v, d.Kubernetes, [this](const YAML::Node& x, KubernetesDiscovery& kd) {
          mapping(x, "types.KubernetesDiscovery", [&](const std::string& f, const YAML::Node& y) {
            if (f == "name") text(y, kd.Name);
            else if (f == "path") text(y, kd.Path);
            else if (f == "context") text(y, kd.Context);
            else if (f == "kubeConfigBytes") text(y, kd.KubeConfigBytes);
            else if (f == "version") text(y, kd.Version);
          });
        });
      } else if (k == "local") {
        record(v, d.Local, [this](const YAML::Node& x, LocalDiscovery& l) {
          mapping(x, "types.LocalDiscovery", [&](const std::string& f, const YAML::Node& y) {
            if (f == "name") text(y, l.Name);
            else if (f == "path") text(y, l.Path);
          });
        });
      }
    });
  }

  void core(const YAML::Node& n, CoreCliOptions& c) {
    mapping(n, "types.CoreCliOptions", [&](const std::string& k, const YAML::Node& v) {
      if (k == "ceipOptIn") text(v, c.CEIPOptIn);
      else if (k == "eulaStatus") text(v, c.EULAStatus);
      else if (k == "eulaAcceptedVersions") texts(v, c.EULAAcceptedVersions);
      else if (k == "discoverySources")
        list(v, c.DiscoverySources, "[]types.PluginDiscovery",
             [this](const YAML::Node& x, PluginDiscovery& d) { discovery(x, d); });
      else if (k == "cliId") text(v, c.CliID);
      else if (k == "telemetry")
        record(v, c.TelemetryOptions, [this](const YAML::Node& x, TelemetryOptions& t) {
          mapping(x, "types.TelemetryOptions", [&](const std::string& f, const YAML::Node& y) {
            if (f == "source") text(y, t.Source);
          });
        });
    });
  }

  void cert(const YAML::Node& n, Cert& c) {
    mapping(n, "types.Cert", [&](const std::string& k, const YAML::Node& v) {
      if (k == "host") text(v, c.Host);
      else if (k == "caCertData") text(v, c.CACertData);
      else if (k == "insecure") text(v, c.Insecure);
      else if (k == "skipCertVerify") text(v, c.SkipCertVerify);
    });
  }

  void config(const YAML::Node& n, ClientConfig& c) {
    mapping(n, "types.ClientConfig", [&](const std::string& k, const YAML::Node& v) {
      if (k == "contexts")
        list(v, c.KnownContexts, "[]types.Context", [this](const YAML::Node& x, Context& ctx) { context(x, ctx); });
      else if (k == "currentContext") textDict(v, c.CurrentContext, "map[types.ContextType]string");
      else if (k == "clientOptions")
        record(v, c.ClientOptions, [this](const YAML::Node& x, ClientOptions& o) { clientOptions(x, o); });
      else if (k == "cli") record(v, c.CoreCliOptions, [this](const YAML::Node& x, CoreCliOptions& o) { core(x, o); });
      else if (k == "certs") list(v, c.Certs, "[]types.Cert", [this](const YAML::Node& x, Cert& ct) { cert(x, ct); });
    });
  }
};

// Encoding helpers: each leaves out empty values.
void put(YAML::Node& m, const char* key, const std::string& v) {
  if (!v.empty()) m[key] = v;
}

void put(YAML::Node& m, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const auto& s : v) seq.push_back(s);
  m[key] = seq;
}

void put(YAML::Node& m, const char* key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  YAML::Node map(YAML::NodeType::Map);
  for (const auto& [k, s] : v) map[k] = s;
  m[key] = map;
}

void put(YAML::Node& m, const char* key, const YAML::Node& v) {
  if (v.size() > 0) m[key] = v;
}

YAML::Node newMap() { return YAML::Node(YAML::NodeType::Map); }

YAML::Node encode(const ClusterServer& c) {
  YAML::Node m = newMap();
  put(m, "endpoint", c.Endpoint);
  put(m, "path", c.Path);
  put(m, "context", c.Context);
  return m;
}

YAML::Node encode(const GlobalServer& g) {
  YAML::Node m = newMap();
  put(m, "endpoint", g.Endpoint);
  if (g.Auth) {
    const auto& a = *g.Auth;
    YAML::Node am = newMap();
    put(am, "issuer", a.Issuer);
    put(am, "userName", a.UserName);
    put(am, "permissions", a.Permissions);
    put(am, "accessToken", a.AccessToken);
    put(am, "IDToken", a.IDToken);
    put(am, "refresh_token", a.RefreshToken);
    put(am, "expiration", a.Expiration);
    put(am, "type", a.Type);
    put(m, "auth", am);
  }
  return m;
}

YAML::Node encode(const Context& c) {
  YAML::Node m = newMap();
  put(m, "name", c.Name);
  put(m, "contextType", c.ContextType);
  if (c.GlobalOpts) put(m, "globalOpts", encode(*c.GlobalOpts));
  if (c.ClusterOpts) put(m, "clusterOpts", encode(*c.ClusterOpts));
  if (!c.AdditionalMetadata.empty()) {
    YAML::Node md = newMap();
    for (const auto& [k, v] : c.AdditionalMetadata) md[k] = v;
    m["additionalMetadata"] = md;
  }
  return m;
}

YAML::Node encode(const PluginDiscovery& d) {
  YAML::Node m = newMap();
  if (d.OCI) {
    YAML::Node x = newMap();
    put(x, "name", d.OCI->Name);
    put(x, "image", d.OCI->Image);
    put(m, "oci", x);
  }
  if (d.REST) {
    YAML::Node x = newMap();
    put(x, "name", d.REST->Name);
    put(x, "endpoint", d.REST->Endpoint);
    put(x, "basePath", d.REST->BasePath);
    put(m, "rest", x);
  }
  if (d.Kubernetes) {
    YAML::Node x = newMap();
    put(x, "name", d.Kubernetes->Name);
    put(x, "path", d.Kubernetes->Path);
    put(x, "context", d.Kubernetes->Context);
    put(x, "kubeConfigBytes", d.Kubernetes->KubeConfigBytes);
    put(x, "version", d.Kubernetes->Version);
    put(m, "k8s", x);
  }
  if (d.Local) {
    YAML::Node x = newMap();
    put(x, "name", d.Local->Name);
    put(x, "path", d.Local->Path);
    put(m, "local", x);
  }
  return m;
}

}  // namespace

YAML::Node EncodeClientConfig(const ClientConfig& cfg) {
  YAML::Node root = newMap();
  if (!cfg.KnownContexts.empty()) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (const auto& c : cfg.KnownContexts) seq.push_back(encode(c));
    root["contexts"] = seq;
  }
  put(root, "currentContext", cfg.CurrentContext);
  if (cfg.ClientOptions) {
    YAML::Node o = newMap();
    if (!cfg.ClientOptions->Features.empty()) {
      YAML::Node f = newMap();
      for (const auto& [plugin, flags] : cfg.ClientOptions->Features) {
        YAML::Node fm = newMap();
        for (const auto& [k, v] : flags) fm[k] = v;
        f[plugin] = fm;
      }
      o["features"] = f;
    }
    put(o, "env", cfg.ClientOptions->Env);
    put(root, "clientOptions", o);
  }
  if (cfg.CoreCliOptions) {
    const auto& c = *cfg.CoreCliOptions;
    YAML::Node o = newMap();
    put(o, "ceipOptIn", c.CEIPOptIn);
    put(o, "eulaStatus", c.EULAStatus);
    put(o, "eulaAcceptedVersions", c.EULAAcceptedVersions);
    if (!c.DiscoverySources.empty()) {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& d : c.DiscoverySources) seq.push_back(encode(d));
      o["discoverySources"] = seq;
    }
    put(o, "cliId", c.CliID);
    if (c.TelemetryOptions) {
      YAML::Node t = newMap();
      put(t, "source", c.TelemetryOptions->Source);
      put(o, "telemetry", t);
    }
    put(root, "cli", o);
  }
  if (!cfg.Certs.empty()) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (const auto& c : cfg.Certs) {
      YAML::Node m = newMap();
      put(m, "host", c.Host);
      put(m, "caCertData", c.CACertData);
      put(m, "insecure", c.Insecure);
      put(m, "skipCertVerify", c.SkipCertVerify);
      seq.push_back(m);
    }
    root["certs"] = seq;
  }
  return root;
}

Result<ClientConfig> DecodeClientConfig(const YAML::Node& node) {
  ClientConfig cfg;
  Decoder d;
  try {
    d.config(node, cfg);
  } catch (const std::exception& e) {
    return strfmt::Errorf("yaml: %s", e.what());
  }
  if (!d.errors.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& line : d.errors) msg += "\n" + line;
    return errors::New(msg);
  }
  return cfg;
}

}  // namespace types
