// Exec credential plugins (client.authentication.k8s.io v1 and v1beta1): run
// the configured command with its arguments and environment, read the
// ExecCredential it prints, and keep the credential for the life of the
// process until its expirationTimestamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/clock/clock.h"
#include "platform/errors/result.h"
#include "platform/kube/kubeconfig.h"

namespace kube {

// A plugin must finish within this time (the kubeconfig format has no field
// for it); the variable below sets another, mainly for tests. Its standard
// output is read up to kMaxExecOutputBytes. On either limit the plugin and the
// processes it started are killed.
inline constexpr std::chrono::milliseconds kDefaultExecTimeout = std::chrono::seconds(60);
inline constexpr const char* kExecTimeoutVariable = "KR_EXEC_PLUGIN_TIMEOUT";
inline constexpr int64_t kMaxExecOutputBytes = int64_t{1} << 20;
Result<std::chrono::milliseconds> ExecPluginTimeout();

struct ExecCredential {
  std::string token;
  std::string clientCertificateData;
  std::string clientKeyData;
  bool hasExpiry = false;
  clk::Time expiry;
};

struct ExecClusterInfo {
  std::string server;
  std::string tlsServerName;
  std::string caData;
  bool insecure = false;
};

// The credential for `cfg`: the cached one while it is valid, otherwise a new
// one from the plugin. `forceRefresh` drops the cached one first (after the
// server refused it).
Result<ExecCredential> GetExecCredential(const ExecConfig& cfg, const ExecClusterInfo& cluster, bool forceRefresh,
                                         clk::Clock& clock = clk::Real());

// Parses RFC 3339 text ("2026-01-02T15:04:05Z", with an optional fraction and offset).
Result<clk::Time> ParseRFC3339(const std::string& text);

}  // namespace kube
