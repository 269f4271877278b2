// HTTP(S) client over libcurl (OpenSSL): requests with headers, the body kept
// in memory or streamed to a callback, redirects, basic and bearer
// authorisation, TLS trust from the system store or from given CA certificates
// (PEM in memory or a file), client certificates, skipping verification,
// another TLS server name, proxies, timeouts and cancellation.
//
// One Client keeps its connections open between requests (connection reuse),
// so make one per server and reuse it. A Client is safe to share between
// threads; its requests then run one at a time.
//
//   http::Client c({.tls = {.caPEM = ca}});
//   http::Request req{.url = "https://127.0.0.1:6443/version"};
//   req.headers.Set("Accept", "application/json");
//   Result<http::Response> r = c.Do(req);
//   if (!r) return r.error();          // transport failure: no answer
//   if (r->status != 200) ...          // any answer is a Response
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/result.h"

namespace http {

// Header fields in order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct TLSConfig {
  // Trust: PEM text of CA certificates, or a CA file; with neither, the system store.
  std::string caPEM;
  std::string caFile;
  // Client certificate and key: PEM text or files.
  std::string certPEM;
  std::string certFile;
  std::string keyPEM;
  std::string keyFile;
  // Accept any server certificate (no verification of chain or name).
  bool insecureSkipVerify = false;
  // Verify the server certificate against this name instead of the URL's host
  // (it is also sent as SNI and as the Host header).
  std::string serverName;
};

// Shared flag to cancel requests from another thread (or from a body callback).
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void Cancel() const { flag_->store(true); }
  bool Cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct ClientOptions {
  TLSConfig tls;
  // Proxy for every request ("http://host:port", "socks5://..."). Empty: the
  // environment decides (HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy
  // for http, NO_PROXY/no_proxy exceptions; loopback hosts are never proxied).
  std::string proxyURL;
  std::chrono::milliseconds connectTimeout{30000};
  // Limit for a whole request including the body; 0 = none.
  std::chrono::milliseconds timeout{0};
  // A request that receives and sends nothing for this long (waiting for the
  // answer included) is abandoned; 0 = never.
  std::chrono::milliseconds lowSpeedTime{30000};
  // Largest response body accepted, kept in memory or streamed; 0 = no limit.
  // A larger body (announced or received) fails the request.
  int64_t maxBodyBytes = 0;
  bool followRedirects = true;
  int maxRedirects = 10;
  std::string userAgent;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the response body is handed to this callback piece by piece
  // instead of being kept in Response::body; returning false aborts the
  // request with the error "body callback aborted".
  std::function<bool(std::string_view chunk)> onBody;
  // Called once the status and headers are known, before any body chunk.
  std::function<void(int status, const Headers& headers)> onHeaders;
  CancelToken cancel;
  // Overrides ClientOptions::timeout when not zero.
  std::chrono::milliseconds timeout{0};
  // Overrides ClientOptions::maxBodyBytes when not zero.
  int64_t maxBodyBytes = 0;

  // Authorization header helpers.
  void SetBasicAuth(std::string_view user, std::string_view password);
  void SetBearerToken(std::string_view token);
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when the request streamed it to onBody; capacity has 64 spare bytes when the length was announced
  std::string url;   // the final URL after redirects
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any answer from the server is a Response (whatever its status). The error
  // is for a request that got no answer; its text names the method and URL and
  // says what failed ("Get \"https://...\": dial tcp 127.0.0.1:1: connect:
  // connection refused", "... x509: certificate signed by unknown authority").
  // The URL in the text has its password replaced (RedactURL). A header name
  // or value holding a control character is refused before anything is sent,
  // without showing the value ("net/http: invalid header field value for
  // \"Authorization\"").
  Result<Response> Do(const Request& req);

  Result<Response> Get(const std::string& url, const Headers& headers = {});
  Result<Response> Head(const std::string& url, const Headers& headers = {});

  const ClientOptions& Options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The proxy that the environment selects for `url` ("" = none), following the
// rules described at ClientOptions::proxyURL.
std::string ProxyFromEnvironment(const std::string& url);

// `url` with the password of its user information replaced by "xxxxx", as Go's
// URL.Redacted() shows it: "https://user:xxxxx@host/path". Without a password
// the URL is returned unchanged.
std::string RedactURL(std::string_view url);

// The first control character (below 0x20 except tab, or DEL) in `value`, or
// npos; header values and credentials holding one are refused.
size_t FindControlCharacter(std::string_view value);

// "host" of "https://host:port/path" (brackets removed from IPv6 literals).
std::string HostOf(const std::string& url);


}  // namespace http
