#include "platform/oci/transport.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/http/http.h"
#include "platform/strfmt/strfmt.h"

namespace oci::internal {
namespace {

// http::Client runs one request at a time, so every thread keeps its own (and
// with it its open connections). SSL_CERT_FILE names the trust store as it
// does for other programs; the system store otherwise.
http::Client& threadClient() {
  thread_local std::unique_ptr<http::Client> client;
  thread_local std::string clientCA;
  const char* env = std::getenv("SSL_CERT_FILE");
  std::string ca = env ? env : "";
  if (!client || ca != clientCA) {
    http::ClientOptions o;
    o.tls.caFile = ca;
    o.followRedirects = false;  // redirects are followed below, with our rules
    o.userAgent = "kr-oci/1";
    client = std::make_unique<http::Client>(o);
    clientCA = ca;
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
    default: return "";
  }
}

}  // namespace

Result<HttpResponse> Do(const HttpRequest& req) {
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
        std::string lk = k;
        std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char c) { return std::tolower(c); });
        resp.headers[lk] = v;
      }
    };
    r.onBody = [&](std::string_view chunk) -> bool {
      bool redirect = resp.status >= 300 && resp.status < 400;
      if (req.sink && resp.status >= 200 && resp.status < 300) {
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
    auto res = threadClient().Do(r);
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

bool IsConnectFailure(const errors::Error& err) { return static_cast<bool>(err); }



}  // namespace oci::internal
