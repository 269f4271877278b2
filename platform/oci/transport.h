// The small HTTP layer the registry client needs, over platform/http: clients
// kept per thread (connections kept open), proxies from the usual environment
// variables, redirects followed here so that credentials never leave their
// host and HTTPS is never downgraded, and retries of transient failures.
//
// Trust and client certificates, as other registry clients take them: the
// system trust store, or the file SSL_CERT_FILE names; the certificates in the
// folders SSL_CERT_DIR lists (":"-separated) on top; and per registry (HOST or
// HOST:PORT as in the reference) the folders /etc/docker/certs.d/HOST and
// ~/.docker/certs.d/HOST: every "*.crt" file is a trusted CA ("ca.crt"), a
// "*.cert" file with the "*.key" of the same name is the client certificate.
//
// Transient failures (connection reset, an empty reply, HTTP 429, 502, 503,
// 504) are tried again with exponential backoff (0.5 s, 1 s, 2 s, 4 s; a
// Retry-After of up to 30 s is honoured) before the last failure is returned.
// A streamed body is never retried once a byte of it was handed on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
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
  // Off for a probe whose transport failure leads to another attempt anyway
  // (the HTTPS ping of a loopback registry that may speak plain HTTP).
  bool retryTransportErrors = true;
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

// How transient failures are retried (tests shorten the delays).
struct RetryPolicy {
  int attempts = 5;  // tries in all
  std::chrono::milliseconds firstDelay{500};
  std::chrono::milliseconds maxRetryAfter{30000};
  clk::Clock* clock = nullptr;  // null: the real clock
};
RetryPolicy& Retries();

}  // namespace oci::internal
