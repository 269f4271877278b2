// A connection to one repository of one registry with the authorization worked
// out once (ping, challenge, token) and then used for every request, from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors/result.h"
#include "platform/oci/oci.h"
#include "platform/oci/transport.h"

namespace oci::internal {

class Session {
 public:
  static Result<std::unique_ptr<Session>> Open(const Reference& ref, const Options& opts);

  Result<Descriptor> HeadManifest(const std::string& identifier) const;
  Result<RemoteManifest> GetManifest(const std::string& identifier) const;

  // Streams the blob to `sink`, checking its size (when `size` >= 0) and its
  // digest; the error comes only after the last byte when they do not match.
  errors::Error FetchBlob(const std::string& digest, int64_t size,
                          const std::function<errors::Error(const char*, size_t)>& sink) const;

  const std::string& baseUrl() const { return base_; }

 private:
  Session() = default;
  // Sends the request with the current authorization; a 401 under bearer
  // authentication (an expired token) fetches a new token and tries once more.
  Result<HttpResponse> send(HttpRequest req, const char* accept) const;

  Reference ref_;
  std::string scheme_;  // "https" or "http"
  std::map<std::string, std::string> challenge_;  // parameters of a bearer challenge
  Credential cred_;
  bool bearer_ = false;
  std::string base_;  // scheme://registry/v2/repository
  mutable std::mutex mu_;
  mutable std::string authorization_;  // full header line or empty
  Logger* logger_ = nullptr;
};

// "METHOD url: CODE: message; CODE: message" from a registry error response.
errors::Error ResponseError(const std::string& method, const std::string& url, const HttpResponse& resp);

}  // namespace oci::internal
