// A connection to one repository of one registry with the authorization worked
// out once (ping, challenge, token) and then used for every request, from any
// thread.
#pragma once

#include <functional>
#include <memory>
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
  std::vector<std::string> headers(const char* accept) const;
  std::string base_;  // scheme://registry/v2/repository
  std::string authorization_;  // full header line or empty
  Logger* logger_ = nullptr;
};

// "METHOD url: CODE: message; CODE: message" from a registry error response.
errors::Error ResponseError(const std::string& method, const std::string& url, const HttpResponse& resp);

}  // namespace oci::internal
