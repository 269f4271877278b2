// The small HTTP layer the registry client needs, over platform/http: one
// client per thread (connections kept open), TLS with the system trust store or
// the file SSL_CERT_FILE names, proxies from the usual environment variables,
// and redirects followed here so that credentials never leave their host and
// HTTPS is never downgraded.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/errors/result.h"

namespace oci::internal {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty (POST)
  bool followRedirects = false;
  size_t maxBody = 4 << 20;  // larger bodies fail (when no sink is given)
  // When set, a 2xx body is handed here piece by piece instead of collected;
  // an error returned by it aborts the transfer and becomes the result.
  std::function<errors::Error(const char* data, size_t n)> sink;
};

struct HttpResponse {
  long status = 0;
  std::string reason;                          // "Not Found"
  std::map<std::string, std::string> headers;  // names in lower case; last value wins
  std::string body;                            // collected body (error bodies always, capped)
  std::string effectiveUrl;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Performs the request. Transport failures (no connection, TLS, timeouts)
// are errors "METHOD URL: <what went wrong>"; any HTTP status is a response.
Result<HttpResponse> Do(const HttpRequest& req);

// True when Do got no answer at all (used to fall back from HTTPS to HTTP for
// loopback registries).
bool IsConnectFailure(const errors::Error& err);


}  // namespace oci::internal
