// The client configuration document shared with the host tool: known contexts,
// the current context of each context type, feature flags and host settings.
// Every field is optional in the file; keys not listed here are ignored when
// reading. The YAML key of each field is given beside it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/errors/result.h"
#include "runtime/config/types/document.h"

namespace types {

// The kind of target a context points at.
using ContextType = std::string;
inline const ContextType ContextTypeK8s = "kubernetes";
inline const ContextType ContextTypeCCI = "cloud-consumption-interface";

// The context types this program knows, in order of preference.
const std::vector<ContextType>& SupportedContextTypes();

// The host's credentials for a global server; this program never uses them.
struct GlobalServerAuth {
  std::string Issuer;                    // "issuer"
  std::string UserName;                  // "userName"
  std::vector<std::string> Permissions;  // "permissions"
  std::string AccessToken;               // "accessToken"
  std::string IDToken;                   // "IDToken"
  std::string RefreshToken;              // "refresh_token"
  std::string Expiration;                // "expiration": a point in time, kept as written
  std::string Type;                      // "type"
};

struct GlobalServer {
  std::string Endpoint;                  // "endpoint"
  std::optional<GlobalServerAuth> Auth;  // "auth"
};

// A cluster reached through a kubeconfig file.
struct ClusterServer {
  std::string Endpoint;  // "endpoint"
  std::string Path;      // "path": the kubeconfig file
  std::string Context;   // "context": the context name inside that kubeconfig
};

struct Context {
  std::string Name;                                     // "name"
  types::ContextType ContextType;                       // "contextType"
  std::optional<GlobalServer> GlobalOpts;               // "globalOpts"
  std::optional<ClusterServer> ClusterOpts;             // "clusterOpts"
  std::map<std::string, DocNode> AdditionalMetadata;    // "additionalMetadata": any values (ToYAML converts)
};

// Feature name → "true" or "false".
using FeatureMap = std::map<std::string, std::string>;
// Environment variable name → value.
using EnvMap = std::map<std::string, std::string>;

struct ClientOptions {
  std::map<std::string, FeatureMap> Features;  // "features": plug-in name → its flags
  EnvMap Env;                                  // "env"
};

struct OCIDiscovery {
  std::string Name;   // "name"
  std::string Image;  // "image"
};

struct GenericRESTDiscovery {
  std::string Name;      // "name"
  std::string Endpoint;  // "endpoint"
  std::string BasePath;  // "basePath"
};

struct KubernetesDiscovery {
  std::string Name;             // "name"
  std::string Path;             // "path"
  std::string Context;          // "context"
  std::string KubeConfigBytes;  // "kubeConfigBytes"
  std::string Version;          // "version"
};

struct LocalDiscovery {
  std::string Name;  // "name"
  std::string Path;  // "path"
};

struct PluginDiscovery {
  std::optional<OCIDiscovery> OCI;                // "oci"
  std::optional<GenericRESTDiscovery> REST;       // "rest"
  std::optional<KubernetesDiscovery> Kubernetes;  // "k8s"
  std::optional<LocalDiscovery> Local;            // "local"
};

struct TelemetryOptions {
  std::string Source;  // "source"
};

struct CoreCliOptions {
  std::string CEIPOptIn;                          // "ceipOptIn"
  std::string EULAStatus;                         // "eulaStatus"
  std::vector<std::string> EULAAcceptedVersions;  // "eulaAcceptedVersions"
  std::vector<PluginDiscovery> DiscoverySources;  // "discoverySources"
  std::string CliID;                              // "cliId"
  std::optional<types::TelemetryOptions> TelemetryOptions;  // "telemetry"
};

struct Cert {
  std::string Host;            // "host"
  std::string CACertData;      // "caCertData"
  std::string Insecure;        // "insecure"
  std::string SkipCertVerify;  // "skipCertVerify"
};

// A feature path "features.<plugin>.<feature>" split into its parts.
struct FeaturePath {
  std::string Plugin;
  std::string Feature;
};

struct ClientConfig {
  std::vector<Context> KnownContexts;                      // "contexts"
  std::map<types::ContextType, std::string> CurrentContext;  // "currentContext"
  std::optional<types::ClientOptions> ClientOptions;       // "clientOptions"
  std::optional<types::CoreCliOptions> CoreCliOptions;     // "cli"
  std::vector<Cert> Certs;                                 // "certs"

  // The first known context with exactly this name; "could not find context %q".
  Result<Context> GetContext(std::string_view name) const;
  bool HasContext(std::string_view name) const;

  // The context named as current for `type`.
  Result<Context> GetActiveContext(const types::ContextType& type) const;

  // For each supported type that has a current context which can be found, that
  // context; other types are left out. Never fails.
  Result<std::map<types::ContextType, Context>> GetAllActiveContextsMap() const;
  // The names of the contexts of GetAllActiveContextsMap.
  Result<std::vector<std::string>> GetAllActiveContextsList() const;

  // Sets the current context of `type` (the entry stays set), then fails when no
  // context of that name is known.
  errors::Error SetActiveContext(const types::ContextType& type, const std::string& name);

  // The environment settings (empty when there are none).
  EnvMap GetEnvConfigurations() const;

  // Splits "features.<plugin>.<feature>".
  static Result<FeaturePath> SplitFeaturePath(std::string_view path);
  // Plug-in name → flags; "not found" when there are none.
  Result<std::map<std::string, FeatureMap>> GetAllFeatureFlags() const;
  // The plug-in has an entry for the feature whose text is not empty.
  bool IsFeatureFlagSet(const std::string& plugin, const std::string& feature) const;
  // The flag at `path` read as a boolean; false when there is no entry.
  Result<bool> IsConfigFeatureActivated(std::string_view path) const;
};

// YAML form of the document (keys as above; empty fields are left out).
// Texts are plain scalars; mappings and sequences are in block style.
DocNode EncodeClientConfig(const ClientConfig& cfg);

// Decodes a node tree. Unknown keys are ignored and a null node gives an empty
// record; a value of the wrong kind is an error listing every mismatch:
//   yaml: unmarshal errors:
//     line 3: cannot unmarshal !!seq into string
Result<ClientConfig> DecodeClientConfig(const DocNode& node);

// ParseDocument and DecodeClientConfig of its tree in one pass over the text,
// without building the tree.
struct ClientConfigText {
  ClientConfig cfg;
  errors::Error parse;   // ParseDocument's error; the rest is then meaningless
  errors::Error decode;  // DecodeClientConfig's error
  bool record = true;    // the document is a mapping or null
};
ClientConfigText DecodeClientConfigText(std::string_view data);

}  // namespace types
