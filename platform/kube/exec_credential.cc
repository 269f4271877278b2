#include "platform/kube/exec_credential.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/cli/duration.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/proc/proc.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace kube {

namespace {

std::mutex cacheMu;
std::map<std::string, ExecCredential>& cache() {
  static std::map<std::string, ExecCredential> c;
  return c;
}

std::string cacheKey(const ExecConfig& cfg, const ExecClusterInfo& cluster) {
  std::string k = cfg.apiVersion + "\n" + cfg.command + "\n";
  for (const auto& a : cfg.args) k += a + "\x1f";
  k += "\n";
  for (const auto& e : cfg.env) k += e.name + "=" + e.value + "\x1f";
  if (cfg.provideClusterInfo) k += "\n" + cluster.server + "\n" + cluster.tlsServerName + "\n" + cluster.caData;
  return k;
}

bool validFor(const ExecCredential& c, clk::Clock& clock) { return !c.hasExpiry || clock.Now() < c.expiry; }

}  // namespace

Result<std::chrono::milliseconds> ExecPluginTimeout() {
  const char* v = std::getenv(kExecTimeoutVariable);
  if (!v || !*v) return kDefaultExecTimeout;
  auto d = cli::ParseDuration(v);
  if (!d) return strfmt::Errorf("invalid %s: %w", kExecTimeoutVariable, d.error());
  if (d->count() <= 0) return kDefaultExecTimeout;
  return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

Result<clk::Time> ParseRFC3339(const std::string& text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 &&
      std::sscanf(text.c_str(), "%4d-%2d-%2dt%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) {
    return strfmt::Errorf("parsing time %q: not an RFC 3339 time", text);
  }
  std::string rest = text.substr(static_cast<size_t>(consumed));
  int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    int64_t scale = 100000000;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      nanos += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    rest = rest.substr(i);
  }
  int offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = std::atoi(rest.substr(1, 2).c_str()), om = std::atoi(rest.substr(4, 2).c_str());
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return strfmt::Errorf("parsing time %q: bad time zone", text);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  time_t t = timegm(&tm) - offset;
  return clk::Time(std::chrono::seconds(t)) + std::chrono::duration_cast<clk::Time::duration>(std::chrono::nanoseconds(nanos));
}

Result<ExecCredential> GetExecCredential(const ExecConfig& cfg, const ExecClusterInfo& cluster, bool forceRefresh,
                                         clk::Clock& clock) {
  if (cfg.apiVersion != "client.authentication.k8s.io/v1" && cfg.apiVersion != "client.authentication.k8s.io/v1beta1") {
    return strfmt::Errorf("exec plugin: invalid apiVersion %q", cfg.apiVersion);
  }
  std::string key = cacheKey(cfg, cluster);
  std::lock_guard<std::mutex> lock(cacheMu);
  if (!forceRefresh) {
    auto it = cache().find(key);
    if (it != cache().end() && validFor(it->second, clock)) return it->second;
  }
  cache().erase(key);

  nlohmann::ordered_json info = {{"kind", "ExecCredential"}, {"apiVersion", cfg.apiVersion}};
  nlohmann::ordered_json spec = {{"interactive", false}};
  if (cfg.provideClusterInfo) {
    nlohmann::ordered_json c = {{"server", cluster.server}};
    if (!cluster.tlsServerName.empty()) c["tls-server-name"] = cluster.tlsServerName;
    if (cluster.insecure) c["insecure-skip-tls-verify"] = true;
    if (!cluster.caData.empty()) c["certificate-authority-data"] = text::Base64Encode(cluster.caData);
    spec["cluster"] = c;
  }
  info["spec"] = spec;

  proc::Command cmd;
  cmd.path = cfg.command;
  cmd.args = cfg.args;
  for (const auto& e : cfg.env) cmd.env.push_back(e.name + "=" + e.value);
  auto infoText = ::json::Marshal(info, {.escapeHTML = false});
  if (!infoText) return infoText.error();
  cmd.env.push_back("KUBERNETES_EXEC_INFO=" + *infoText);
  cmd.stderrMode = proc::Stream::Inherit;  // plugins talk to the user there
  auto timeout = ExecPluginTimeout();
  if (!timeout) return timeout.error();
  cmd.timeout = *timeout;
  cmd.maxOutputBytes = kMaxExecOutputBytes;
  auto out = proc::Run(cmd);
  if (!out) {
    if (out.error().Message().find("relative to current directory") != std::string::npos) return out.error();
    std::string msg = strfmt::Sprintf("exec: executable %s not found", cfg.command);
    if (!cfg.installHint.empty()) msg += ": " + cfg.installHint;
    return errors::New(msg);
  }
  if (out->timedOut) {
    return strfmt::Errorf("exec: executable %s did not finish within %s", cfg.command,
                          strfmt::FormatDuration(std::chrono::nanoseconds(*timeout)));
  }
  if (out->outputTooLarge) {
    return strfmt::Errorf("exec: executable %s printed more than %d bytes", cfg.command, kMaxExecOutputBytes);
  }
  if (!out->Success()) {
    if (out->signal) return strfmt::Errorf("exec: executable %s failed: %s", cfg.command, out->StatusText());
    return strfmt::Errorf("exec: executable %s failed with exit code %d", cfg.command, out->exitCode);
  }
  auto parsed = ::json::Parse(out->out);
  if (!parsed) return errors::New("decoding stdout: the exec plugin did not print an ExecCredential in JSON");
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object() || doc.value("kind", "") != "ExecCredential") {
    return errors::New("decoding stdout: the exec plugin did not print an ExecCredential");
  }
  std::string gotVersion = doc.value("apiVersion", "");
  if (gotVersion != cfg.apiVersion) {
    return strfmt::Errorf("exec plugin is configured to use API version %s, plugin returned version %s", cfg.apiVersion,
                          gotVersion);
  }
  if (!doc.contains("status") || !doc["status"].is_object()) return errors::New("exec plugin didn't return a status field");
  const auto& st = doc["status"];
  ExecCredential cred;
  auto str = [&](const char* k) { return st.contains(k) && st[k].is_string() ? st[k].get<std::string>() : std::string(); };
  cred.token = str("token");
  cred.clientCertificateData = str("clientCertificateData");
  cred.clientKeyData = str("clientKeyData");
  if (cred.clientCertificateData.empty() != cred.clientKeyData.empty())
    return errors::New("exec plugin returned only certificate or key, not both");
  if (cred.token.empty() && cred.clientCertificateData.empty())
    return errors::New("exec plugin didn't return a token or cert/key pair");
  std::string exp = str("expirationTimestamp");
  if (!exp.empty()) {
    auto t = ParseRFC3339(exp);
    if (!t) return strfmt::Errorf("exec plugin returned a bad expirationTimestamp: %w", t.error());
    cred.hasExpiry = true;
    cred.expiry = *t;
  }
  cache()[key] = cred;
  return cred;
}

}  // namespace kube
