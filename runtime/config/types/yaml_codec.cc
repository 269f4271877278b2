// YAML form of the client configuration: one field table per record, decoded
// and encoded by the field engine with the host reader's rules (unknown keys
// skipped, null leaves a field empty, any scalar fills a text field with its
// text as written, each value of the wrong kind adds one line to the error
// instead of stopping the decode). Every key is left out when empty, and so is
// a record whose keys are all left out.
#include "platform/fields/yaml.h"
#include "runtime/config/types/client_config.h"
#include "runtime/config/types/document.h"

namespace types {
namespace {

// A record left out of the YAML when it is absent or when every one of its
// keys would be.
bool recordEmpty(const void* obj, const fields::Struct& t) {
  for (const fields::FieldDesc& f : t.fields()) {
    if (f.inlineTable) {
      if (!recordEmpty(f.cmember(obj), *f.inlineTable())) return false;
      continue;
    }
    if (!f.omitEmpty || !f.empty(f.cmember(obj))) return false;
  }
  return true;
}

template <typename T>
struct Record {
  using Engine = fields::Codec<std::optional<T>>;
  static std::string GoType() { return Engine::GoType(); }
  static bool Decode(fields::Value& v, std::optional<T>& out, fields::Context& c, std::string_view as) {
    return Engine::Decode(v, out, c, as);
  }
  static errors::Error Encode(fields::Sink& s, const std::optional<T>& v) { return Engine::Encode(s, v); }
  static bool Empty(const std::optional<T>& v) { return !v || recordEmpty(&*v, fields::Describe<T>::Table()); }
};

// Plug-in name → its flags; a flag map of the wrong kind is named by its own type.
struct FeaturesCodec {
  using Map = std::map<std::string, FeatureMap>;
  using Engine = fields::Codec<Map>;
  static std::string GoType() { return "map[string]types.FeatureMap"; }
  static bool Decode(fields::Value& v, Map& out, fields::Context& c, std::string_view) {
    switch (v.kind()) {
      case fields::Kind::Null: out.clear(); return true;
      case fields::Kind::Object: break;
      default: return c.Fail(v, GoType());
    }
    return v.Members([&](std::string_view plugin, fields::Value& e) {
      FeatureMap& flags = out[std::string(plugin)];
      flags.clear();
      return fields::Codec<FeatureMap>::Decode(e, flags, c, "types.FeatureMap");
    });
  }
  static errors::Error Encode(fields::Sink& s, const Map& v) { return Engine::Encode(s, v); }
  static bool Empty(const Map& v) { return v.empty(); }
};

}  // namespace
}  // namespace types

namespace fields {

using namespace types;  // NOLINT(google-build-using-namespace): the tables name many members

template <>
struct Describe<GlobalServerAuth> {
  static const Struct& Table() {
    static const Struct t("GlobalServerAuth", "types.GlobalServerAuth",
                          {Field<&GlobalServerAuth::Issuer>("issuer").OmitEmpty(),
                           Field<&GlobalServerAuth::UserName>("userName").OmitEmpty(),
                           Field<&GlobalServerAuth::Permissions>("permissions").OmitEmpty(),
                           Field<&GlobalServerAuth::AccessToken>("accessToken").OmitEmpty(),
                           Field<&GlobalServerAuth::IDToken>("IDToken").OmitEmpty(),
                           Field<&GlobalServerAuth::RefreshToken>("refresh_token").OmitEmpty(),
                           Field<&GlobalServerAuth::Expiration>("expiration").OmitEmpty(),
                           Field<&GlobalServerAuth::Type>("type").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<GlobalServer> {
  static const Struct& Table() {
    static const Struct t("GlobalServer", "types.GlobalServer",
                          {Field<&GlobalServer::Endpoint>("endpoint").OmitEmpty(),
                           Field<&GlobalServer::Auth, Record<GlobalServerAuth>>("auth").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<ClusterServer> {
  static const Struct& Table() {
    static const Struct t("ClusterServer", "types.ClusterServer",
                          {Field<&ClusterServer::Endpoint>("endpoint").OmitEmpty(),
                           Field<&ClusterServer::Path>("path").OmitEmpty(),
                           Field<&ClusterServer::Context>("context").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<types::Context> {
  static const Struct& Table() {
    static const Struct t("Context", "types.Context",
                          {Field<&types::Context::Name>("name").OmitEmpty(),
                           Field<&types::Context::ContextType>("contextType").OmitEmpty(),
                           Field<&types::Context::GlobalOpts, Record<GlobalServer>>("globalOpts").OmitEmpty(),
                           Field<&types::Context::ClusterOpts, Record<ClusterServer>>("clusterOpts").OmitEmpty(),
                           Field<&types::Context::AdditionalMetadata>("additionalMetadata").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<ClientOptions> {
  static const Struct& Table() {
    static const Struct t("ClientOptions", "types.ClientOptions",
                          {Field<&ClientOptions::Features, FeaturesCodec>("features").OmitEmpty(),
                           Field<&ClientOptions::Env>("env").As("types.EnvMap").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<OCIDiscovery> {
  static const Struct& Table() {
    static const Struct t("OCIDiscovery", "types.OCIDiscovery",
                          {Field<&OCIDiscovery::Name>("name").OmitEmpty(),
                           Field<&OCIDiscovery::Image>("image").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<GenericRESTDiscovery> {
  static const Struct& Table() {
    static const Struct t("GenericRESTDiscovery", "types.GenericRESTDiscovery",
                          {Field<&GenericRESTDiscovery::Name>("name").OmitEmpty(),
                           Field<&GenericRESTDiscovery::Endpoint>("endpoint").OmitEmpty(),
                           Field<&GenericRESTDiscovery::BasePath>("basePath").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<KubernetesDiscovery> {
  static const Struct& Table() {
    static const Struct t("KubernetesDiscovery", "types.KubernetesDiscovery",
                          {Field<&KubernetesDiscovery::Name>("name").OmitEmpty(),
                           Field<&KubernetesDiscovery::Path>("path").OmitEmpty(),
                           Field<&KubernetesDiscovery::Context>("context").OmitEmpty(),
                           Field<&KubernetesDiscovery::KubeConfigBytes>("kubeConfigBytes").OmitEmpty(),
                           Field<&KubernetesDiscovery::Version>("version").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<LocalDiscovery> {
  static const Struct& Table() {
    static const Struct t("LocalDiscovery", "types.LocalDiscovery",
                          {Field<&LocalDiscovery::Name>("name").OmitEmpty(),
                           Field<&LocalDiscovery::Path>("path").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<PluginDiscovery> {
  static const Struct& Table() {
    static const Struct t("PluginDiscovery", "types.PluginDiscovery",
                          {Field<&PluginDiscovery::OCI, Record<OCIDiscovery>>("oci").OmitEmpty(),
                           Field<&PluginDiscovery::REST, Record<GenericRESTDiscovery>>("rest").OmitEmpty(),
                           Field<&PluginDiscovery::Kubernetes, Record<KubernetesDiscovery>>("k8s").OmitEmpty(),
                           Field<&PluginDiscovery::Local, Record<LocalDiscovery>>("local").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<types::TelemetryOptions> {
  static const Struct& Table() {
    static const Struct t("TelemetryOptions", "types.TelemetryOptions",
                          {Field<&types::TelemetryOptions::Source>("source").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<types::CoreCliOptions> {
  static const Struct& Table() {
    using C = types::CoreCliOptions;
    static const Struct t("CoreCliOptions", "types.CoreCliOptions",
                          {Field<&C::CEIPOptIn>("ceipOptIn").OmitEmpty(),
                           Field<&C::EULAStatus>("eulaStatus").OmitEmpty(),
                           Field<&C::EULAAcceptedVersions>("eulaAcceptedVersions").OmitEmpty(),
                           Field<&C::DiscoverySources>("discoverySources").OmitEmpty(),
                           Field<&C::CliID>("cliId").OmitEmpty(),
                           Field<&C::TelemetryOptions, Record<types::TelemetryOptions>>("telemetry").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<Cert> {
  static const Struct& Table() {
    static const Struct t("Cert", "types.Cert",
                          {Field<&Cert::Host>("host").OmitEmpty(), Field<&Cert::CACertData>("caCertData").OmitEmpty(),
                           Field<&Cert::Insecure>("insecure").OmitEmpty(),
                           Field<&Cert::SkipCertVerify>("skipCertVerify").OmitEmpty()});
    return t;
  }
};

template <>
struct Describe<ClientConfig> {
  static const Struct& Table() {
    static const Struct t(
        "ClientConfig", "types.ClientConfig",
        {Field<&ClientConfig::KnownContexts>("contexts").OmitEmpty(),
         Field<&ClientConfig::CurrentContext>("currentContext").As("map[types.ContextType]string").OmitEmpty(),
         Field<&ClientConfig::ClientOptions, Record<types::ClientOptions>>("clientOptions").OmitEmpty(),
         Field<&ClientConfig::CoreCliOptions, Record<types::CoreCliOptions>>("cli").OmitEmpty(),
         Field<&ClientConfig::Certs>("certs").OmitEmpty()});
    return t;
  }
};

}  // namespace fields

namespace types {

DocNode EncodeClientConfig(const ClientConfig& cfg) { return fields::EncodeYAMLTree(cfg); }

Result<ClientConfig> DecodeClientConfig(const DocNode& node) {
  ClientConfig cfg;
  if (auto err = fields::DecodeYAML(node, cfg)) return err;
  return cfg;
}

ClientConfigText DecodeClientConfigText(std::string_view data) {
  ClientConfigText out;
  fields::YAMLSource src;
  fields::YAMLTextDecode r = fields::DecodeYAMLText(data, out.cfg, src);
  out.parse = std::move(r.read);
  out.decode = std::move(r.decode);
  out.record = r.root == yaml::RawNode::Kind::Null || r.root == yaml::RawNode::Kind::Mapping;
  return out;
}

}  // namespace types
