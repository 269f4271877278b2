// Kubeconfig files: loading one file (relative paths resolved against the
// file's folder) and the default location (KUBECONFIG, then ~/.kube/config).
// Nothing here writes a file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/result.h"

namespace kube {

struct Cluster {
  std::string server;
  std::string tlsServerName;
  bool insecureSkipTLSVerify = false;
  std::string certificateAuthority;      // file
  std::string certificateAuthorityData;  // PEM bytes (decoded)
  std::string proxyURL;
  bool disableCompression = false;
};

struct ExecEnvVar {
  std::string name;
  std::string value;
};

// A credential plugin (client.authentication.k8s.io v1 / v1beta1).
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string apiVersion;
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;  // Never, IfAvailable, Always
};

struct AuthProviderConfig {
  std::string name;
  std::map<std::string, std::string> config;
};

struct AuthInfo {
  std::string clientCertificate;      // file
  std::string clientCertificateData;  // PEM bytes (decoded)
  std::string clientKey;              // file
  std::string clientKeyData;          // PEM bytes (decoded)
  std::string token;
  std::string tokenFile;
  std::string impersonate;
  std::string impersonateUID;
  std::vector<std::string> impersonateGroups;
  std::map<std::string, std::vector<std::string>> impersonateUserExtra;
  std::string username;
  std::string password;
  std::optional<AuthProviderConfig> authProvider;
  std::optional<ExecConfig> exec;
};

struct Context {
  std::string cluster;
  std::string authInfo;  // "user"
  std::string namespaceName;
};

struct Config {
  std::string currentContext;
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> authInfos;
  std::map<std::string, Context> contexts;
};

// Parses kubeconfig bytes. `dir`, when given, is the folder that relative file
// paths in the document are resolved against. The first value that cannot be
// read stops the load: "cannot read cluster NAME server: expected a text
// value"; bodies and optional records of another kind are left empty.
Result<Config> Load(const std::string& data, const std::string& dir = "");

// Reads and parses one file; relative paths inside become absolute.
// Errors: "open PATH: no such file or directory", "error loading config file \"PATH\": ...".
Result<Config> LoadFromFile(const std::string& path);

// The default kubeconfig loading rules: the files of KUBECONFIG (a list
// separated by ":"), or ~/.kube/config when it is unset.
struct LoadingRules {
  std::vector<std::string> precedence;
  bool fromEnvironment = false;  // KUBECONFIG was set
};
LoadingRules NewDefaultLoadingRules();

// The one file the default rules select: the first file of KUBECONFIG that
// exists (the first listed when none exists), else ~/.kube/config.
std::string DefaultFilename(const LoadingRules& rules);

// ~/.kube/config of the user's home directory.
std::string RecommendedHomeFile();

}  // namespace kube
