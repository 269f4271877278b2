// The Kubernetes API client: a REST client that authenticates as the REST
// configuration says and turns failed answers into API errors; discovery
// (/version); a typed client that lists and gets registered kinds into typed
// records; and a small dynamic client over raw JSON.
//
//   auto cfg = kube::RESTConfigFromKubeConfig(bytes);
//   auto rest = kube::RESTClient::New(*cfg);
//   kube::TypedClient c(*rest, scheme);
//   MyList list;
//   if (auto err = c.List(list, {})) ...   // err text is the server's Status message
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "platform/errors/result.h"
#include "platform/http/http.h"
#include "platform/kube/object.h"
#include "platform/kube/rest.h"

namespace kube {

// ---- API errors ----

// The Status the server answered with (or one made from a non-Status answer).
struct APIStatus : errors::Detail {
  int code = 0;
  std::string reason;   // "NotFound", "Forbidden", "Unauthorized", "InternalError", ...
  std::string message;  // the error's text
};

bool IsNotFound(const errors::Error& err);
bool IsForbidden(const errors::Error& err);
bool IsUnauthorized(const errors::Error& err);
// The HTTP code of an API error in the chain, or 0.
int StatusCode(const errors::Error& err);

// ---- Client-side rate limit ----

// Token bucket: `qps` tokens per second, at most `burst` saved up.
class RateLimiter {
 public:
  RateLimiter(double qps, int burst, clk::Clock& clock);
  // Blocks until a token is available.
  void Accept();

 private:
  std::mutex mu_;
  double qps_;
  double burst_;
  double tokens_;
  clk::Time last_;
  clk::Clock* clock_;
};

// ---- REST client ----

// Whole-request limit when neither the configuration nor the call sets one
// (lists of many objects take a while; a silent server is caught sooner by the
// HTTP client's 30 s without data).
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::minutes(5);
// Largest single object or discovery document read into memory; also the
// largest item of a list read item by item.
inline constexpr int64_t kMaxObjectBytes = int64_t{64} << 20;
// Largest list answer read item by item (its memory is that of the decoded items).
inline constexpr int64_t kMaxListBytes = int64_t{4} << 30;

class RESTClient {
 public:
  static Result<std::shared_ptr<RESTClient>> New(const RESTConfig& cfg, clk::Clock& clock = clk::Real());

  // GETs `path` ("/apis/g/v/resource?query") and returns the body of a 2xx
  // answer. Any other answer, and a 2xx answer carrying a failed Status,
  // becomes an API error whose text is the server's Status message; `what`
  // ("get kubernetesreleases.example.com foo") is used where the server gave no
  // message. The request's limit is the configuration's timeout when set, else
  // `timeout` when given, else kDefaultRequestTimeout; bodies above
  // kMaxObjectBytes are refused.
  Result<std::string> Get(const std::string& path, const std::string& what = "",
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // GETs `path` and hands the body of a 2xx answer to `onChunk` piece by
  // piece as it arrives (up to `maxBodyBytes`); an error from `onChunk` ends
  // the request and is returned. Other answers become API errors as in Get.
  errors::Error GetStream(const std::string& path, const std::string& what, int64_t maxBodyBytes,
                          const std::function<errors::Error(std::string_view chunk)>& onChunk,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  const RESTConfig& Config() const { return cfg_; }

 private:
  RESTClient(RESTConfig cfg, clk::Clock& clock);
  errors::Error prepare(http::Request& req, bool refresh);
  // Waits for the rate limiter, then fills in a GET of `path` (address,
  // deadline, body cap) and its credentials, fetched again when `refresh`.
  errors::Error newGet(http::Request& req, const std::string& path, std::chrono::milliseconds timeout,
                       int64_t maxBodyBytes, bool refresh);
  errors::Error ensureHTTP(const std::string& execCert, const std::string& execKey);
  std::chrono::milliseconds deadline(std::chrono::milliseconds wanted) const;

  RESTConfig cfg_;
  clk::Clock* clock_;
  RateLimiter limiter_;
  std::unique_ptr<http::Client> http_;
  std::string httpCert_, httpKey_;  // exec-supplied client certificate the client was built with
};

// Turns a non-2xx answer into an API error (exported for tests and other clients).
errors::Error ErrorFromResponse(int status, const std::string& body, const std::string& what);

// ---- Discovery ----

struct VersionInfo {
  std::string major, minor, gitVersion, gitCommit, gitTreeState, buildDate, goVersion, compiler, platform;
};

class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<RESTClient> rest) : rest_(std::move(rest)) {}
  Result<VersionInfo> ServerVersion();
  // The API group versions the server offers ("v1", "apps/v1", ...).
  Result<std::vector<std::string>> ServerGroups();

 private:
  std::shared_ptr<RESTClient> rest_;
};

// ---- Typed client ----

struct ListOptions {
  std::string namespaceName;  // empty: all namespaces
  std::map<std::string, std::string> labelSelector;
  std::string fieldSelector;
  int64_t limit = 0;
};

struct ObjectKey {
  std::string namespaceName;
  std::string name;
};

class TypedClient {
 public:
  TypedClient(std::shared_ptr<RESTClient> rest, const Scheme& scheme) : rest_(std::move(rest)), scheme_(&scheme) {}

  // Reads one object into `obj`. The namespace is used only for namespaced kinds.
  errors::Error Get(const ObjectKey& key, Object& obj);
  // Reads a collection into the typed list `list`.
  errors::Error List(Object& list, const ListOptions& opts = {});

  const Scheme& GetScheme() const { return *scheme_; }
  Result<GroupVersionKind> GroupVersionKindFor(const Object& obj) const;
  Result<bool> IsObjectNamespaced(const Object& obj) const;

 private:
  Result<const KindInfo*> kindOf(const Object& obj, bool wantList) const;
  std::shared_ptr<RESTClient> rest_;
  const Scheme* scheme_;
};

// The path of a resource: "/apis/<group>/<version>[/namespaces/<ns>]/<resource>[/<name>]".
std::string ResourcePath(const GroupVersionResource& gvr, const std::string& ns, const std::string& name);

// Decodes a JSON text into a typed value (shared by the clients and tests).
errors::Error DecodeInto(const std::string& body, Object& obj);

// Reads a list answer into a typed list that decodes item by item, as the
// typed client does with each piece of the answer: returns the function that
// takes the pieces and the one that ends the read. For tests and benchmarks.
struct ListReader {
  std::function<errors::Error(std::string_view chunk)> feed;
  std::function<errors::Error()> finish;
};
ListReader NewListReader(Object& list, const std::string& what);

// ---- Dynamic client ----

class DynamicResource {
 public:
  DynamicResource(std::shared_ptr<RESTClient> rest, GroupVersionResource gvr, std::string ns = "")
      : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}
  DynamicResource Namespace(const std::string& ns) const { return DynamicResource(rest_, gvr_, ns); }
  // The object's JSON text.
  Result<std::string> Get(const std::string& name);
  // The list's JSON text.
  Result<std::string> List(const ListOptions& opts = {});

 private:
  std::shared_ptr<RESTClient> rest_;
  GroupVersionResource gvr_;
  std::string ns_;
};

class DynamicClient {
 public:
  explicit DynamicClient(std::shared_ptr<RESTClient> rest) : rest_(std::move(rest)) {}
  DynamicResource Resource(const GroupVersionResource& gvr) const { return DynamicResource(rest_, gvr); }

 private:
  std::shared_ptr<RESTClient> rest_;
};

}  // namespace kube
