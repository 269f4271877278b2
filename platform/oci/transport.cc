#include "platform/oci/transport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace oci::internal {
namespace {

namespace fs = std::filesystem;

// A trust store or certificate file; "" when it cannot be read, is not a
// regular file or is above the document cap (a bundle may exceed a single
// certificate's size).
std::string readWhole(const fs::path& p) {
  auto data = ::fs::ReadFile(p.string(), ::fs::kMaxDocumentBytes);
  return data ? std::move(*data) : std::string();
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Regular files of a folder in name order (none when it cannot be read).
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The TLS material for one registry host.
struct TLSMaterial {
  std::string caFile;    // the trust store file, when nothing is added to it
  std::string caPEM;     // the whole trust store, when certificates are added
  std::string certFile;  // client certificate and key (certs.d)
  std::string keyFile;

  std::string Key() const { return caFile + "\n" + std::to_string(std::hash<std::string>{}(caPEM)) + "\n" + certFile + "\n" + keyFile; }
};

// The system bundle as OpenSSL-based programs find it on common systems.
std::string systemBundle() {
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"}) {
    std::string pem = readWhole(p);
    if (!pem.empty()) return pem;
  }
  return "";
}

TLSMaterial tlsMaterialFor(const std::string& hostPort) {
  TLSMaterial m;
  const char* certFile = std::getenv("SSL_CERT_FILE");
  m.caFile = certFile ? certFile : "";

  std::string extra;
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr && *dirs != '\0') {
    std::stringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
      if (dir.empty()) continue;
      for (const auto& f : filesIn(dir)) {
        std::string pem = readWhole(f);
        if (pem.find("-----BEGIN CERTIFICATE-----") != std::string::npos) extra += pem + "\n";
      }
    }
  }
  std::vector<fs::path> certDirs{fs::path("/etc/docker/certs.d") / hostPort};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    certDirs.push_back(fs::path(home) / ".docker" / "certs.d" / hostPort);
  }
  for (const auto& dir : certDirs) {
    for (const auto& f : filesIn(dir)) {
      std::string name = f.filename().string();
      if (endsWith(name, ".crt")) {
        extra += readWhole(f) + "\n";
      } else if (endsWith(name, ".cert") && m.certFile.empty()) {
        fs::path key = f;
        key.replace_extension(".key");
        std::error_code ec;
        if (fs::is_regular_file(key, ec)) {
          m.certFile = f.string();
          m.keyFile = key.string();
        }
      }
    }
  }
  if (!extra.empty()) {
    m.caPEM = (m.caFile.empty() ? systemBundle() : readWhole(m.caFile)) + "\n" + extra;
    m.caFile.clear();
  }
  return m;
}

// When a per-registry folder last changed ("" when it does not exist), so that
// certificates put there while the program runs are seen.
std::string folderStamp(const fs::path& dir) {
  std::error_code ec;
  auto t = fs::last_write_time(dir, ec);
  if (ec) return "";
  return std::to_string(t.time_since_epoch().count());
}

// http::Client runs one request at a time, so every thread keeps its own (and
// with it its open connections), one per distinct TLS setting.
http::Client& clientFor(const std::string& hostPort) {
  thread_local std::map<std::string, TLSMaterial> materials;  // by host and environment
  thread_local std::map<std::string, std::unique_ptr<http::Client>> clients;
  const char* f = std::getenv("SSL_CERT_FILE");
  const char* d = std::getenv("SSL_CERT_DIR");
  const char* h = std::getenv("HOME");
  std::string envKey = hostPort + "\n" + (f ? f : "") + "\n" + (d ? d : "") + "\n" + (h ? h : "") + "\n" +
                       folderStamp(fs::path("/etc/docker/certs.d") / hostPort) + "\n" +
                       (h ? folderStamp(fs::path(h) / ".docker" / "certs.d" / hostPort) : "");
  auto mit = materials.find(envKey);
  if (mit == materials.end()) mit = materials.emplace(envKey, tlsMaterialFor(hostPort)).first;
  const TLSMaterial& m = mit->second;
  auto& client = clients[m.Key()];
  if (!client) {
    http::ClientOptions o;
    o.tls.caFile = m.caFile;
    o.tls.caPEM = m.caPEM;
    o.tls.certFile = m.certFile;
    o.tls.keyFile = m.keyFile;
    o.followRedirects = false;  // redirects are followed below, with our rules
    o.userAgent = "kr-oci/1";
    client = std::make_unique<http::Client>(o);
  }
  return *client;
}

std::string schemeOf(const std::string& url) { return url.substr(0, url.find("://")); }

std::string hostPortOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Resolves a Location header against the URL it came from.
std::string resolveLocation(const std::string& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  if (loc.rfind("//", 0) == 0) return schemeOf(base) + ":" + loc;
  std::string origin = schemeOf(base) + "://" + hostPortOf(base);
  if (!loc.empty() && loc[0] == '/') return origin + loc;
  std::string path = base.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

std::string reasonPhrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// One request with its redirects; `sinkUsed` tells whether any body byte went
// to the request's sink (then it cannot be sent again).
Result<HttpResponse> doOnce(const HttpRequest& req, bool* sinkUsed) {
  std::string url = req.url;
  bool sendAuth = true;
  const std::string firstHost = hostPortOf(req.url);
  for (int hop = 0;; ++hop) {
    http::Request r;
    r.method = req.method;
    r.url = url;
    r.body = req.body;
    for (const auto& h : req.headers) {
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Credentials stay with the host they were meant for.
      if (!sendAuth && (name == "Authorization" || name == "authorization")) continue;
      r.headers.Add(name, value);
    }
    HttpResponse resp;
    errors::Error sinkErr;
    bool tooLarge = false;
    r.onHeaders = [&](int status, const http::Headers& hs) {
      resp.status = status;
      resp.reason = reasonPhrase(status);
      for (const auto& [k, v] : hs.All()) {
        resp.headers[text::ToLowerASCII(k)] = v;
      }
    };
    r.onBody = [&](std::string_view chunk) -> bool {
      bool redirect = resp.status >= 300 && resp.status < 400;
      if (req.sink && resp.status >= 200 && resp.status < 300) {
        *sinkUsed = true;
        if (auto e = req.sink(chunk.data(), chunk.size())) {
          sinkErr = e;
          return false;
        }
        return true;
      }
      size_t cap = (req.sink || redirect) ? (64 << 10) : req.maxBody;
      if (resp.body.size() + chunk.size() > cap) {
        if (req.sink || redirect) return true;  // keep the start of an error body only
        tooLarge = true;
        return false;
      }
      resp.body.append(chunk);
      return true;
    };
    auto res = clientFor(hostPortOf(url)).Do(r);
    if (sinkErr) return sinkErr;
    if (tooLarge) return strfmt::Errorf("%s %s: response body larger than %d bytes", req.method, url, req.maxBody);
    if (!res) return res.error();
    resp.status = res->status;
    if (resp.reason.empty()) resp.reason = reasonPhrase(resp.status);
    resp.effectiveUrl = url;
    bool redirect = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                    resp.status == 308;
    if (!req.followRedirects || !redirect || resp.Header("location").empty()) return resp;
    if (hop >= 10) return strfmt::Errorf("%s %s: stopped after 10 redirects", req.method, req.url);
    std::string next = resolveLocation(url, resp.Header("location"));
    std::string scheme = schemeOf(next);
    if (scheme != "https" && scheme != "http") {
      return strfmt::Errorf("%s %s: redirected to an unsupported scheme %q", req.method, url, scheme);
    }
    if (schemeOf(url) == "https" && scheme == "http") {
      return strfmt::Errorf("%s %s: refusing a redirect from HTTPS to plain HTTP", req.method, url);
    }
    if (hostPortOf(next) != firstHost) sendAuth = false;
    url = next;
  }
}

bool transientStatus(long status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// A connection the server dropped, or an empty reply: worth another try. A
// reset after a client certificate was offered is a refusal, not a hiccup.
bool transientTransportError(const errors::Error& err) {
  const std::string& m = err.Message();
  return endsWith(m, "connection reset by peer") || endsWith(m, ": EOF") || endsWith(m, "unexpected EOF");
}

// Retry-After in seconds (the HTTP-date form is not used by registries).
std::chrono::milliseconds retryAfter(const HttpResponse& resp) {
  std::string v = resp.Header("retry-after");
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return {};
  return std::chrono::seconds(std::stoi(v));
}

}  // namespace

RetryPolicy& Retries() {
  static RetryPolicy policy;
  return policy;
}

Result<HttpResponse> Do(const HttpRequest& req) {
  const RetryPolicy policy = Retries();
  clk::Clock& clock = policy.clock ? *policy.clock : clk::Real();
  std::chrono::milliseconds delay = policy.firstDelay;
  for (int attempt = 1;; ++attempt) {
    bool sinkUsed = false;
    auto res = doOnce(req, &sinkUsed);
    bool again = false;
    std::chrono::milliseconds wait = delay;
    if (!res) {
      again = req.retryTransportErrors && transientTransportError(res.error());
    } else if (transientStatus(res->status)) {
      again = true;
      auto after = retryAfter(*res);
      if (after > wait) wait = std::min(after, policy.maxRetryAfter);
    }
    if (!again || sinkUsed || attempt >= policy.attempts) return res;
    clock.Sleep(wait);
    delay *= 2;
  }
}

bool IsConnectFailure(const errors::Error& err) { return static_cast<bool>(err); }



}  // namespace oci::internal
