// YAML form of the client configuration. Decoding follows the host's reader:
// unknown keys are skipped, null leaves a field empty, any scalar may fill a text
// field (its text as written), and each value of the wrong kind adds one line to
// the error instead of stopping the decode.
#include <functional>

#include "platform/strfmt/strfmt.h"
#include "runtime/config/types/client_config.h"
#include "runtime/config/types/document.h"

namespace types {
namespace {

class Decoder {
 public:
  std::vector<std::string> errors;

  void mismatch(const DocNode& n, const std::string& into) {
    std::string what = n.ShortTag();
    if (n.IsScalar()) what += " `" + n.value + "`";
    errors.push_back(strfmt::Sprintf("  line %d: cannot unmarshal %s into %s", n.line, what, into));
  }

  // Walks the pairs of a mapping; null is an empty mapping, anything else a mismatch.
  void mapping(const DocNode& n, const std::string& into,
               const std::function<void(const std::string&, const DocNode&)>& each) {
    if (n.IsNull()) return;
    if (!n.IsMapping()) return mismatch(n, into);
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const DocNode& key = n.children[i];
      if (key.IsScalar()) each(key.value, n.children[i + 1]);
      else if (key.IsNull()) each("", n.children[i + 1]);
      else mismatch(key, "string");
    }
  }

  void text(const DocNode& n, std::string& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return mismatch(n, "string");
    out = n.value;
  }

  template <typename T, typename F>
  void list(const DocNode& n, std::vector<T>& out, const std::string& into, F item) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) return mismatch(n, into);
    out.clear();
    out.reserve(n.children.size());
    for (const auto& e : n.children) {
      T v{};
      item(e, v);
      out.push_back(std::move(v));
    }
  }

  void texts(const DocNode& n, std::vector<std::string>& out) {
    list(n, out, "[]string", [this](const DocNode& e, std::string& v) { text(e, v); });
  }

  template <typename T, typename F>
  void dict(const DocNode& n, std::map<std::string, T>& out, const std::string& into, F item) {
    mapping(n, into, [&](const std::string& k, const DocNode& v) {
      T value{};
      item(v, value);
      out[k] = std::move(value);
    });
  }

  void textDict(const DocNode& n, std::map<std::string, std::string>& out, const std::string& into) {
    dict(n, out, into, [this](const DocNode& v, std::string& s) { text(v, s); });
  }

  // An optional record: null or absent leaves it unset.
  template <typename T, typename F>
  void record(const DocNode& n, std::optional<T>& out, F decode) {
    if (n.IsNull()) return;
    T v = out.value_or(T{});
    decode(n, v);
    out = std::move(v);
  }

  void auth(const DocNode& n, GlobalServerAuth& a) {
    mapping(n, "types.GlobalServerAuth", [&](const std::string& k, const DocNode& v) {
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

  void global(const DocNode& n, GlobalServer& g) {
    mapping(n, "types.GlobalServer", [&](const std::string& k, const DocNode& v) {
      if (k == "endpoint") text(v, g.Endpoint);
      else if (k == "auth") record(v, g.Auth, [this](const DocNode& x, GlobalServerAuth& a) { auth(x, a); });
    });
  }

  void cluster(const DocNode& n, ClusterServer& c) {
    mapping(n, "types.ClusterServer", [&](const std::string& k, const DocNode& v) {
      if (k == "endpoint") text(v, c.Endpoint);
      else if (k == "path") text(v, c.Path);
      else if (k == "context") text(v, c.Context);
    });
  }

  void context(const DocNode& n, Context& c) {
    mapping(n, "types.Context", [&](const std::string& k, const DocNode& v) {
      if (k == "name") text(v, c.Name);
      else if (k == "contextType") text(v, c.ContextType);
      else if (k == "globalOpts") record(v, c.GlobalOpts, [this](const DocNode& x, GlobalServer& g) { global(x, g); });
      else if (k == "clusterOpts") record(v, c.ClusterOpts, [this](const DocNode& x, ClusterServer& s) { cluster(x, s); });
      else if (k == "additionalMetadata")
        dict(v, c.AdditionalMetadata, "map[string]interface {}",
             [](const DocNode& x, DocNode& out) { out = x; });
    });
  }

  void clientOptions(const DocNode& n, ClientOptions& o) {
    mapping(n, "types.ClientOptions", [&](const std::string& k, const DocNode& v) {
      if (k == "features")
        dict(v, o.Features, "map[string]types.FeatureMap",
             [this](const DocNode& x, FeatureMap& f) { textDict(x, f, "types.FeatureMap"); });
      else if (k == "env") textDict(v, o.Env, "types.EnvMap");
    });
  }

  void discovery(const DocNode& n, PluginDiscovery& d) {
    mapping(n, "types.PluginDiscovery", [&](const std::string& k, const DocNode& v) {
      if (k == "oci") {
        record(v, d.OCI, [this](const DocNode& x, OCIDiscovery& o) {
          mapping(x, "types.OCIDiscovery", [&](const std::string& f, const DocNode& y) {
            if (f == "name") text(y, o.Name);
            else if (f == "image") text(y, o.Image);
          });
        });
      } else if (k == "rest") {
        record(v, d.REST, [this](const DocNode& x, GenericRESTDiscovery& r) {
          mapping(x, "types.GenericRESTDiscovery", [&](const std::string& f, const DocNode& y) {
            if (f == "name") text(y, r.Name);
            else if (f == "endpoint") text(y, r.Endpoint);
            else if (f == "basePath") text(y, r.BasePath);
          });
        });
      } else if (k == "k8s") {
        record(v, d.Kubernetes, [this](const DocNode& x, KubernetesDiscovery& kd) {
          mapping(x, "types.KubernetesDiscovery", [&](const std::string& f, const DocNode& y) {
            if (f == "name") text(y, kd.Name);
            else if (f == "path") text(y, kd.Path);
            else if (f == "context") text(y, kd.Context);
            else if (f == "kubeConfigBytes") text(y, kd.KubeConfigBytes);
            else if (f == "version") text(y, kd.Version);
          });
        });
      } else if (k == "local") {
        record(v, d.Local, [this](const DocNode& x, LocalDiscovery& l) {
          mapping(x, "types.LocalDiscovery", [&](const std::string& f, const DocNode& y) {
            if (f == "name") text(y, l.Name);
            else if (f == "path") text(y, l.Path);
          });
        });
      }
    });
  }

  void core(const DocNode& n, CoreCliOptions& c) {
    mapping(n, "types.CoreCliOptions", [&](const std::string& k, const DocNode& v) {
      if (k == "ceipOptIn") text(v, c.CEIPOptIn);
      else if (k == "eulaStatus") text(v, c.EULAStatus);
      else if (k == "eulaAcceptedVersions") texts(v, c.EULAAcceptedVersions);
      else if (k == "discoverySources")
        list(v, c.DiscoverySources, "[]types.PluginDiscovery",
             [this](const DocNode& x, PluginDiscovery& d) { discovery(x, d); });
      else if (k == "cliId") text(v, c.CliID);
      else if (k == "telemetry")
        record(v, c.TelemetryOptions, [this](const DocNode& x, TelemetryOptions& t) {
          mapping(x, "types.TelemetryOptions", [&](const std::string& f, const DocNode& y) {
            if (f == "source") text(y, t.Source);
          });
        });
    });
  }

  void cert(const DocNode& n, Cert& c) {
    mapping(n, "types.Cert", [&](const std::string& k, const DocNode& v) {
      if (k == "host") text(v, c.Host);
      else if (k == "caCertData") text(v, c.CACertData);
      else if (k == "insecure") text(v, c.Insecure);
      else if (k == "skipCertVerify") text(v, c.SkipCertVerify);
    });
  }

  void config(const DocNode& n, ClientConfig& c) {
    mapping(n, "types.ClientConfig", [&](const std::string& k, const DocNode& v) {
      if (k == "contexts")
        list(v, c.KnownContexts, "[]types.Context", [this](const DocNode& x, Context& ctx) { context(x, ctx); });
      else if (k == "currentContext") textDict(v, c.CurrentContext, "map[types.ContextType]string");
      else if (k == "clientOptions")
        record(v, c.ClientOptions, [this](const DocNode& x, ClientOptions& o) { clientOptions(x, o); });
      else if (k == "cli") record(v, c.CoreCliOptions, [this](const DocNode& x, CoreCliOptions& o) { core(x, o); });
      else if (k == "certs") list(v, c.Certs, "[]types.Cert", [this](const DocNode& x, Cert& ct) { cert(x, ct); });
    });
  }
};

// Encoding helpers: each leaves out empty values.
DocNode newMap() {
  DocNode m;
  m.kind = DocNode::Kind::Mapping;
  return m;
}

DocNode newSeq() {
  DocNode s;
  s.kind = DocNode::Kind::Sequence;
  return s;
}

DocNode scalar(const std::string& v) {
  DocNode n;
  n.kind = DocNode::Kind::Scalar;
  n.value = v;
  return n;
}

// Appends an entry (the encoder writes every key once).
void set(DocNode& m, const std::string& key, DocNode v) {
  m.children.push_back(scalar(key));
  m.children.push_back(std::move(v));
}

void put(DocNode& m, const char* key, const std::string& v) {
  if (!v.empty()) set(m, key, scalar(v));
}

void put(DocNode& m, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  DocNode seq = newSeq();
  for (const auto& s : v) seq.children.push_back(scalar(s));
  set(m, key, std::move(seq));
}

void put(DocNode& m, const char* key, const std::map<std::string, std::string>& v) {
  if (v.empty()) return;
  DocNode map = newMap();
  for (const auto& [k, s] : v) set(map, k, scalar(s));
  set(m, key, std::move(map));
}

void put(DocNode& m, const char* key, DocNode v) {
  if (!v.children.empty()) set(m, key, std::move(v));
}

DocNode encode(const ClusterServer& c) {
  DocNode m = newMap();
  put(m, "endpoint", c.Endpoint);
  put(m, "path", c.Path);
  put(m, "context", c.Context);
  return m;
}

DocNode encode(const GlobalServer& g) {
  DocNode m = newMap();
  put(m, "endpoint", g.Endpoint);
  if (g.Auth) {
    const auto& a = *g.Auth;
    DocNode am = newMap();
    put(am, "issuer", a.Issuer);
    put(am, "userName", a.UserName);
    put(am, "permissions", a.Permissions);
    put(am, "accessToken", a.AccessToken);
    put(am, "IDToken", a.IDToken);
    put(am, "refresh_token", a.RefreshToken);
    put(am, "expiration", a.Expiration);
    put(am, "type", a.Type);
    put(m, "auth", std::move(am));
  }
  return m;
}

DocNode encode(const Context& c) {
  DocNode m = newMap();
  put(m, "name", c.Name);
  put(m, "contextType", c.ContextType);
  if (c.GlobalOpts) put(m, "globalOpts", encode(*c.GlobalOpts));
  if (c.ClusterOpts) put(m, "clusterOpts", encode(*c.ClusterOpts));
  if (!c.AdditionalMetadata.empty()) {
    DocNode md = newMap();
    for (const auto& [k, v] : c.AdditionalMetadata) set(md, k, v);
    set(m, "additionalMetadata", std::move(md));
  }
  return m;
}

DocNode encode(const PluginDiscovery& d) {
  DocNode m = newMap();
  if (d.OCI) {
    DocNode x = newMap();
    put(x, "name", d.OCI->Name);
    put(x, "image", d.OCI->Image);
    put(m, "oci", std::move(x));
  }
  if (d.REST) {
    DocNode x = newMap();
    put(x, "name", d.REST->Name);
    put(x, "endpoint", d.REST->Endpoint);
    put(x, "basePath", d.REST->BasePath);
    put(m, "rest", std::move(x));
  }
  if (d.Kubernetes) {
    DocNode x = newMap();
    put(x, "name", d.Kubernetes->Name);
    put(x, "path", d.Kubernetes->Path);
    put(x, "context", d.Kubernetes->Context);
    put(x, "kubeConfigBytes", d.Kubernetes->KubeConfigBytes);
    put(x, "version", d.Kubernetes->Version);
    put(m, "k8s", std::move(x));
  }
  if (d.Local) {
    DocNode x = newMap();
    put(x, "name", d.Local->Name);
    put(x, "path", d.Local->Path);
    put(m, "local", std::move(x));
  }
  return m;
}

}  // namespace

DocNode EncodeClientConfig(const ClientConfig& cfg) {
  DocNode root = newMap();
  if (!cfg.KnownContexts.empty()) {
    DocNode seq = newSeq();
    for (const auto& c : cfg.KnownContexts) seq.children.push_back(encode(c));
    set(root, "contexts", std::move(seq));
  }
  put(root, "currentContext", cfg.CurrentContext);
  if (cfg.ClientOptions) {
    DocNode o = newMap();
    if (!cfg.ClientOptions->Features.empty()) {
      DocNode f = newMap();
      for (const auto& [plugin, flags] : cfg.ClientOptions->Features) {
        DocNode fm = newMap();
        for (const auto& [k, v] : flags) set(fm, k, scalar(v));
        set(f, plugin, std::move(fm));
      }
      set(o, "features", std::move(f));
    }
    put(o, "env", cfg.ClientOptions->Env);
    put(root, "clientOptions", std::move(o));
  }
  if (cfg.CoreCliOptions) {
    const auto& c = *cfg.CoreCliOptions;
    DocNode o = newMap();
    put(o, "ceipOptIn", c.CEIPOptIn);
    put(o, "eulaStatus", c.EULAStatus);
    put(o, "eulaAcceptedVersions", c.EULAAcceptedVersions);
    if (!c.DiscoverySources.empty()) {
      DocNode seq = newSeq();
      for (const auto& d : c.DiscoverySources) seq.children.push_back(encode(d));
      set(o, "discoverySources", std::move(seq));
    }
    put(o, "cliId", c.CliID);
    if (c.TelemetryOptions) {
      DocNode t = newMap();
      put(t, "source", c.TelemetryOptions->Source);
      put(o, "telemetry", std::move(t));
    }
    put(root, "cli", std::move(o));
  }
  if (!cfg.Certs.empty()) {
    DocNode seq = newSeq();
    for (const auto& c : cfg.Certs) {
      DocNode m = newMap();
      put(m, "host", c.Host);
      put(m, "caCertData", c.CACertData);
      put(m, "insecure", c.Insecure);
      put(m, "skipCertVerify", c.SkipCertVerify);
      seq.children.push_back(std::move(m));
    }
    set(root, "certs", std::move(seq));
  }
  return root;
}

Result<ClientConfig> DecodeClientConfig(const DocNode& node) {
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
