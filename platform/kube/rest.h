// REST configuration of a Kubernetes API client, built from kubeconfig bytes:
// the server, its TLS trust and name, a proxy, and the user's credentials
// (client certificate data or files, bearer token or token file, basic auth,
// an exec credential plugin, impersonation).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <map>

#include "platform/errors/result.h"
#include "platform/kube/kubeconfig.h"

namespace kube {

struct TLSClientConfig {
  bool insecure = false;
  std::string serverName;
  std::string caFile, caData;
  std::string certFile, certData;
  std::string keyFile, keyData;
};

struct ImpersonationConfig {
  std::string userName;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
};

struct RESTConfig {
  std::string host;  // "https://host:port" with an optional path prefix
  TLSClientConfig tls;
  std::string bearerToken;
  std::string bearerTokenFile;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  ImpersonationConfig impersonate;
  std::string proxyURL;
  std::string userAgent;
  // Client-side rate limit (requests per second and burst).
  float qps = 5;
  int burst = 10;
  // Whole-request limit; 0 = none.
  std::chrono::milliseconds timeout{0};
};

// The environment variable that limits every request to the API server, as
// kubectl's --request-timeout does: a Go duration ("30s", "2m"); "0" or unset
// keeps the defaults (32 s for /version, 5 minutes for everything else).
inline constexpr const char* kRequestTimeoutVariable = "KR_REQUEST_TIMEOUT";
Result<std::chrono::milliseconds> RequestTimeoutFromEnvironment();

// Builds the configuration of the document's current context (after any change
// made to it in memory), with the request timeout of the environment. Validation problems read like
// "invalid configuration: [context was not found for specified context: x, cluster has no server defined]".
Result<RESTConfig> RESTConfigFromKubeConfig(const std::string& kubeconfigBytes);
Result<RESTConfig> ClientConfig(const Config& cfg);

}  // namespace kube
