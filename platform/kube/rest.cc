#include "platform/kube/rest.h"

#include <cstdlib>

#include "platform/cli/duration.h"
#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "platform/strfmt/strfmt.h"

namespace kube {

namespace {

// A certificate, key or token file must be a regular file within the
// credential cap: a folder, FIFO or device is refused here, before any request,
// and without waiting on it. `why` names the path ("open /x: no such file or
// directory", "read /x: is a directory").
bool readable(const std::string& path, std::string* why) {
  auto data = fs::ReadFile(path, fs::kMaxCredentialBytes);
  if (data) return true;
  *why = data.error().Message();
  return false;
}

std::vector<std::string> validateCluster(const std::string& name, const Cluster& c, bool found) {
  std::vector<std::string> errs;
  if (!found || (c.server.empty() && c.certificateAuthority.empty() && c.certificateAuthorityData.empty() &&
                 !c.insecureSkipTLSVerify && c.proxyURL.empty() && c.tlsServerName.empty())) {
    errs.push_back("cluster has no server defined");
    return errs;
  }
  if (c.server.empty()) errs.push_back(strfmt::Sprintf("no server found for cluster %q", name));
  if (!c.proxyURL.empty() && c.proxyURL.find("://") == std::string::npos)
    errs.push_back(strfmt::Sprintf("proxy-url %q for cluster %q is not a URL", http::RedactURL(c.proxyURL), name));
  if (c.insecureSkipTLSVerify && (!c.certificateAuthority.empty() || !c.certificateAuthorityData.empty()))
    errs.push_back("certificate-authority-data and insecure-skip-tls-verify are both set; choose one");
  if (!c.certificateAuthority.empty()) {
    std::string why;
    if (!readable(c.certificateAuthority, &why))
      errs.push_back(strfmt::Sprintf("unable to read certificate-authority %v for %v due to %v", c.certificateAuthority, name, why));
  }
  return errs;
}

std::vector<std::string> validateAuthInfo(const std::string& name, const AuthInfo& a) {
  std::vector<std::string> errs;
  std::vector<std::string> methods;
  if (!a.token.empty() || !a.tokenFile.empty()) methods.push_back("token");
  if (!a.username.empty() || !a.password.empty()) methods.push_back("basicAuth");
  if (methods.size() > 1)
    errs.push_back(strfmt::Sprintf("more than one authentication method found for %v; found %v, only one is allowed",
                                   name, methods));
  bool hasCert = !a.clientCertificate.empty() || !a.clientCertificateData.empty();
  bool hasKey = !a.clientKey.empty() || !a.clientKeyData.empty();
  if (hasCert && !hasKey)
    errs.push_back(strfmt::Sprintf("client-key-data or client-key must be specified for %v to use the clientCert authentication method.", name));
  if (hasKey && !hasCert)
    errs.push_back(strfmt::Sprintf("client-cert-data or client-cert must be specified for %v to use the clientCert authentication method.", name));
  std::string why;
  if (!a.clientCertificate.empty() && !readable(a.clientCertificate, &why))
    errs.push_back(strfmt::Sprintf("unable to read client-cert %v for %v due to %v", a.clientCertificate, name, why));
  if (!a.clientKey.empty() && !readable(a.clientKey, &why))
    errs.push_back(strfmt::Sprintf("unable to read client-key %v for %v due to %v", a.clientKey, name, why));
  if (!a.tokenFile.empty() && !readable(a.tokenFile, &why))
    errs.push_back(strfmt::Sprintf("unable to read tokenFile %v for %v due to %v", a.tokenFile, name, why));
  if (a.exec) {
    if (a.exec->command.empty())
      errs.push_back(strfmt::Sprintf("command must be specified for %v to use exec authentication plugin", name));
    if (a.exec->apiVersion.empty())
      errs.push_back(strfmt::Sprintf("apiVersion must be specified for %v to use exec authentication plugin", name));
    if (!a.exec->interactiveMode.empty() && a.exec->interactiveMode != "Never" &&
        a.exec->interactiveMode != "IfAvailable" && a.exec->interactiveMode != "Always")
      errs.push_back(strfmt::Sprintf("invalid interactiveMode for %v: %q", name, a.exec->interactiveMode));
    if (a.authProvider)
      errs.push_back(strfmt::Sprintf("authProvider cannot be provided in combination with an exec plugin for %s", name));
  }
  return errs;
}

}  // namespace

Result<std::chrono::milliseconds> RequestTimeoutFromEnvironment() {
  const char* v = std::getenv(kRequestTimeoutVariable);
  if (!v || !*v) return std::chrono::milliseconds(0);
  auto d = cli::ParseDuration(v);
  if (!d) return strfmt::Errorf("invalid %s: %w", kRequestTimeoutVariable, d.error());
  if (d->count() < 0) return strfmt::Errorf("invalid %s: %q is negative", kRequestTimeoutVariable, std::string(v));
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

Result<RESTConfig> ClientConfig(const Config& cfg) {
  if (cfg.currentContext.empty()) {
    return errors::New(
        "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable");
  }
  std::vector<std::string> errs;
  Context ctx;
  auto ctxIt = cfg.contexts.find(cfg.currentContext);
  if (ctxIt == cfg.contexts.end()) {
    errs.push_back("context was not found for specified context: " + cfg.currentContext);
  } else {
    ctx = ctxIt->second;
  }
  AuthInfo user;
  if (auto it = cfg.authInfos.find(ctx.authInfo); it != cfg.authInfos.end()) user = it->second;
  Cluster cluster;
  auto clIt = cfg.clusters.find(ctx.cluster);
  bool clusterFound = clIt != cfg.clusters.end();
  if (clusterFound) cluster = clIt->second;
  auto ue = validateAuthInfo(ctx.authInfo, user);
  errs.insert(errs.end(), ue.begin(), ue.end());
  auto ce = validateCluster(ctx.cluster, cluster, clusterFound);
  errs.insert(errs.end(), ce.begin(), ce.end());
  if (!errs.empty()) {
    if (errs.size() == 1) return errors::New("invalid configuration: " + errs[0]);
    std::string joined;
    for (size_t i = 0; i < errs.size(); ++i) joined += (i ? ", " : "") + errs[i];
    return errors::New("invalid configuration: [" + joined + "]");
  }
  if (user.authProvider) {
    return strfmt::Errorf("the auth-provider %q of user %q is not supported; use an exec credential plugin instead",
                          user.authProvider->name, ctx.authInfo);
  }

  RESTConfig rc;
  rc.host = cluster.server;
  if (rc.host.find("://") == std::string::npos) rc.host = "https://" + rc.host;
  while (rc.host.size() > 8 && rc.host.back() == '/') rc.host.pop_back();
  rc.tls.insecure = cluster.insecureSkipTLSVerify;
  rc.tls.serverName = cluster.tlsServerName;
  rc.tls.caFile = cluster.certificateAuthority;
  rc.tls.caData = cluster.certificateAuthorityData;
  rc.tls.certFile = user.clientCertificate;
  rc.tls.certData = user.clientCertificateData;
  rc.tls.keyFile = user.clientKey;
  rc.tls.keyData = user.clientKeyData;
  // Data wins over files, as in every Kubernetes client.
  if (!rc.tls.caData.empty()) rc.tls.caFile.clear();
  if (!rc.tls.certData.empty()) rc.tls.certFile.clear();
  if (!rc.tls.keyData.empty()) rc.tls.keyFile.clear();
  rc.bearerToken = user.token;
  rc.bearerTokenFile = user.tokenFile;
  rc.username = user.username;
  rc.password = user.password;
  rc.exec = user.exec;
  rc.impersonate = {user.impersonate, user.impersonateUID, user.impersonateGroups, user.impersonateUserExtra};
  rc.proxyURL = cluster.proxyURL;
  auto timeout = RequestTimeoutFromEnvironment();
  if (!timeout) return timeout.error();
  rc.timeout = *timeout;
  return rc;
}

Result<RESTConfig> RESTConfigFromKubeConfig(const std::string& kubeconfigBytes) {
  auto cfg = Load(kubeconfigBytes);
  if (!cfg) return cfg.error();
  return ClientConfig(*cfg);
}

}  // namespace kube
