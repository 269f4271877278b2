/*
 * Talks to one registry repository: probing it, authenticating, and fetching manifests and blobs
 * with verification. Session::Open pings /v2/ to choose the scheme and read any authentication
 * challenge. It then resolves credentials from the keychain and prepares the Authorization header,
 * Basic or Bearer, alongside the base URL. Every request goes through send, which adds the Accept
 * and Authorization headers. For bearer sessions send also fetches a fresh token once after a 401;
 * the header is guarded by mu_, so concurrent downloads share one refresh. Answers other than 200
 * become messages through ResponseError.
 */
#include "platform/oci/session.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/json/json.h"
#include "platform/oci/digest.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace oci::internal {
namespace {

using json = nlohmann::json;

template <typename... A>
void debugf(Logger* l, std::string_view format, const A&... args) {
  if (l) l->Debugf(format, std::vector<strfmt::Arg>{strfmt::ToArg(args)...});
}

struct Challenge {
  std::string scheme;  // "basic", "bearer" or empty (no authentication asked)
  std::map<std::string, std::string> params;
};

// Lower-cases the scheme and the parameter keys: 'Bearer realm="r",service="s"' gives scheme
// "bearer" with realm r and service s. Quoted values keep backslash-escaped characters, and
// unquoted ones end at the next comma.
Challenge parseChallenge(const std::string& header) {
  Challenge c;
  size_t i = header.find_first_not_of(' ');
  // A blank header leaves the scheme empty, which Open reads as no authentication asked.
  if (i == std::string::npos) return c;
  size_t sp = header.find(' ', i);
  c.scheme = header.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
  c.scheme = text::ToLowerASCII(c.scheme);
  i = sp;
  while (i != std::string::npos && i < header.size()) {
    i = header.find_first_not_of(" ,", i);
    if (i == std::string::npos) break;
    size_t eq = header.find('=', i);
    // Parsing stops at the first segment without '='; parameters read so far are kept.
    if (eq == std::string::npos) break;
    std::string key = text::ToLowerASCII(header.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      ++i;
    } else {
      size_t end = header.find(',', i);
      value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end;
    }
    // A repeated key keeps its last value.
    c.params[key] = value;
  }
  return c;
}

std::string statusText(const HttpResponse& resp) {
  std::string s = std::to_string(resp.status);
  if (!resp.reason.empty()) s += " " + resp.reason;
  return s;
}

std::string mediaTypeOf(const std::string& contentType) {
  // Drops parameters: "application/json; charset=utf-8" gives "application/json".
  std::string mt = contentType.substr(0, contentType.find(';'));
  while (!mt.empty() && mt.back() == ' ') mt.pop_back();
  return mt;
}

struct Ping {
  std::string scheme;
  Challenge challenge;
};

Result<Ping> ping(const Reference& ref) {
  std::vector<std::string> schemes = {"https"};
  // Plain HTTP is tried only for loopback registries, and only after HTTPS.
  if (IsLoopbackRegistry(ref.registry)) schemes.push_back("http");
  errors::Error first;
  for (const auto& scheme : schemes) {
    HttpRequest req;
    req.url = scheme + "://" + ref.registry + "/v2/";
    req.maxBody = 64 << 10;
    // A loopback registry that speaks plain HTTP fails the HTTPS probe at
    // once; that failure leads to the HTTP probe, not to retries.
    req.retryTransportErrors = !(scheme == "https" && schemes.size() > 1);
    auto resp = Do(req);
    if (!resp) {
      if (!first) first = resp.error();
      // Only a connection failure moves on to the next scheme; any other transport error ends the
      // probe with the first error seen.
      if (IsConnectFailure(resp.error())) continue;
      return first;
    }
    // 200 means open access, and 401 carries the challenge that Open acts on; any other status is
    // an error.
    if (resp->status == 200) return Ping{scheme, {}};
    if (resp->status == 401) return Ping{scheme, parseChallenge(resp->Header("www-authenticate"))};
    if (!first) first = ResponseError("GET", req.url, *resp);
    // A plain-HTTP answer of another kind (a TLS port answering 400) says
    // nothing useful: the HTTPS failure explains more.
    break;
  }
  return first;
}

Result<std::string> bearerToken(const Reference& ref, const Ping& p, const Credential& cred) {
  // A registry token from the keychain is used as it stands, without asking the token service.
  if (!cred.registryToken.empty()) return cred.registryToken;
  auto realmIt = p.challenge.params.find("realm");
  if (realmIt == p.challenge.params.end() || realmIt->second.empty()) {
    return strfmt::Errorf("registry %s asked for a bearer token without naming a realm", ref.registry);
  }
  std::string realm = realmIt->second;
  // rfind with position 0 is a prefix test.
  bool realmHttps = realm.rfind("https://", 0) == 0;
  if (!realmHttps && realm.rfind("http://", 0) != 0) {
    return strfmt::Errorf("registry %s names a token realm that is not an HTTP address", ref.registry);
  }
  std::string service = p.challenge.params.count("service") ? p.challenge.params.at("service") : "";
  // Repository "library/ubuntu" gives scope "repository:library/ubuntu:pull".
  std::string scope = "repository:" + ref.repository + ":pull";
  // Credentials only travel to a plain-HTTP realm when the registry itself is
  // spoken to over plain HTTP (a loopback registry).
  bool mayAuth = realmHttps || p.scheme == "http";

  HttpRequest req;
  // With an identity token the realm gets a refresh-token form POST. Otherwise it gets a GET with
  // scope and service, carrying Basic credentials when a username is known. Either credential is
  // sent only when mayAuth holds.
  if (!cred.identityToken.empty() && mayAuth) {
    req.method = "POST";
    req.url = realm;
    req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    req.body = "grant_type=refresh_token&client_id=kr&service=" + text::URLEscape(service) + "&scope=" + text::URLEscape(scope) +
               "&refresh_token=" + text::URLEscape(cred.identityToken);
  } else {
    req.url = realm + (realm.find('?') == std::string::npos ? "?" : "&") + "scope=" + text::URLEscape(scope);
    if (!service.empty()) req.url += "&service=" + text::URLEscape(service);
    if (!cred.username.empty() && mayAuth) {
      req.headers.push_back("Authorization: Basic " + text::Base64Encode(cred.username + ":" + cred.password));
    }
  }
  req.maxBody = 1 << 20;
  auto resp = Do(req);
  if (!resp) return strfmt::Errorf("fetching bearer token: %w", resp.error());
  if (resp->status != 200) return strfmt::Errorf("fetching bearer token: %w", ResponseError(req.method, realm, *resp));
  json j = ::json::ParseOrDiscard(resp->body);
  if (j.is_object()) {
    // "token" is taken first, then "access_token"; empty strings are skipped.
    for (const char* key : {"token", "access_token"}) {
      if (auto it = j.find(key); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    }
  }
  return strfmt::Errorf("fetching bearer token from %s: the answer holds no token", realm);
}

}  // namespace

errors::Error ResponseError(const std::string& method, const std::string& url, const HttpResponse& resp) {
  // An error body such as {"errors":[{"code":"X","message":"m"}]} becomes "GET url: X: m", with
  // entries joined by "; ".
  json j = ::json::ParseOrDiscard(resp.body);
  if (j.is_object()) {
    auto it = j.find("errors");
    if (it != j.end() && it->is_array() && !it->empty()) {
      std::string text;
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        if (!text.empty()) text += "; ";
        std::string code = e.value("code", "");
        std::string message = e.value("message", "");
        text += code.empty() ? message : message.empty() ? code : code + ": " + message;
      }
      if (!text.empty()) return strfmt::Errorf("%s %s: %s", method, url, text);
    }
  }
  if (method == "HEAD") {
    return strfmt::Errorf("%s %s: unexpected status code %s (HEAD responses have no body, use GET for details)",
                          method, url, statusText(resp));
  }
  // Without structured errors, up to 200 bytes of the body, trailing line breaks removed, follow
  // the status.
  std::string body = resp.body.substr(0, 200);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.empty()) return strfmt::Errorf("%s %s: unexpected status code %s", method, url, statusText(resp));
  return strfmt::Errorf("%s %s: unexpected status code %s: %s", method, url, statusText(resp), body);
}

Result<std::unique_ptr<Session>> Session::Open(const Reference& ref, const Options& opts) {
  // A null keychain in the options means DefaultKeychain.
  std::shared_ptr<Keychain> keychain = opts.keychain ? opts.keychain : DefaultKeychain();
  auto p = ping(ref);
  if (!p) return p.error();
  std::unique_ptr<Session> s(new Session());
  s->logger_ = opts.logger;
  s->ref_ = ref;
  s->scheme_ = p->scheme;
  s->challenge_ = p->challenge.params;
  s->base_ = p->scheme + "://" + ref.registry + "/v2/" + ref.repository;
  const std::string& scheme = p->challenge.scheme;
  // Without a challenge no credentials are resolved and no Authorization header is ever sent.
  if (scheme.empty()) {
    debugf(s->logger_, "registry %s needs no authentication", ref.registry);
    return s;
  }
  auto cred = keychain->Resolve(ref.registry);
  if (!cred) return strfmt::Errorf("resolving credentials for %s: %w", ref.registry, cred.error());
  s->cred_ = *cred;
  if (scheme == "basic") {
    // Anonymous Basic access sends no header at all.
    if (!cred->username.empty() || !cred->password.empty()) {
      if (p->scheme == "http" && !IsLoopbackRegistry(ref.registry)) {
        return strfmt::Errorf("registry %s asks for credentials over plain HTTP; refusing to send them", ref.registry);
      }
      s->authorization_ = "Authorization: Basic " + text::Base64Encode(cred->username + ":" + cred->password);
    }
    debugf(s->logger_, "registry %s uses basic authentication (%s)", ref.registry,
           cred->Anonymous() ? "anonymous" : "with credentials");
  } else if (scheme == "bearer") {
    auto token = bearerToken(ref, *p, *cred);
    if (!token) return token.error();
    s->authorization_ = "Authorization: Bearer " + *token;
    // bearer_ lets send fetch a replacement token after a 401.
    s->bearer_ = true;
    debugf(s->logger_, "registry %s gave a bearer token", ref.registry);
  } else {
    return strfmt::Errorf("registry %s asks for unsupported authentication scheme %q", ref.registry, scheme);
  }
  return s;
}

Result<HttpResponse> Session::send(HttpRequest req, const char* accept) const {
  // Caller headers are set aside so each attempt rebuilds the list with the Authorization header
  // current at that moment.
  std::vector<std::string> base = std::move(req.headers);
  if (accept) base.push_back(std::string("Accept: ") + accept);
  for (int attempt = 0;; ++attempt) {
    std::string auth;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auth = authorization_;
    }
    req.headers = base;
    if (!auth.empty()) req.headers.push_back(auth);
    auto resp = Do(req);
    // Returns unless this is the first 401 of a bearer session, so each request gets at most one
    // retry.
    if (!resp || resp->status != 401 || !bearer_ || attempt > 0) return resp;
    std::lock_guard<std::mutex> lk(mu_);
    // If another thread already replaced the refused token, the retry uses that one instead of
    // fetching again.
    if (authorization_ == auth) {  // nobody refreshed it meanwhile
      debugf(logger_, "registry %s refused the bearer token; fetching a new one", ref_.registry);
      // The stored scheme and challenge parameters rebuild the Ping that bearerToken needs.
      Ping p{scheme_, {"bearer", challenge_}};
      auto token = bearerToken(ref_, p, cred_);
      if (!token) return resp;  // the registry's refusal explains more
      authorization_ = "Authorization: Bearer " + *token;
    }
  }
}

Result<Descriptor> Session::HeadManifest(const std::string& identifier) const {
  HttpRequest req;
  req.method = "HEAD";
  req.url = base_ + "/manifests/" + identifier;
  std::string accept = ManifestAcceptHeader();
  auto resp = send(req, accept.c_str());
  if (!resp) return resp.error();
  if (resp->status != 200) return ResponseError("HEAD", req.url, *resp);
  Descriptor d;
  d.mediaType = mediaTypeOf(resp->Header("content-type"));
  d.digest = resp->Header("docker-content-digest");
  std::string len = resp->Header("content-length");
  // A missing Content-Length gives -1, the unknown-size marker.
  d.size = len.empty() ? -1 : std::strtoll(len.c_str(), nullptr, 10);
  if (d.digest.empty() || d.mediaType.empty()) {
    // Without these headers only the body can tell.
    auto m = GetManifest(identifier);
    if (!m) return m.error();
    return m->descriptor;
  }
  return d;
}

Result<RemoteManifest> Session::GetManifest(const std::string& identifier) const {
  HttpRequest req;
  req.url = base_ + "/manifests/" + identifier;
  std::string accept = ManifestAcceptHeader();
  // Manifest bodies are capped at 4 MiB.
  req.maxBody = 4 << 20;
  auto resp = send(req, accept.c_str());
  if (!resp) return resp.error();
  if (resp->status != 200) return ResponseError("GET", req.url, *resp);
  RemoteManifest m;
  m.raw = std::move(resp->body);
  m.descriptor.size = static_cast<int64_t>(m.raw.size());
  m.descriptor.mediaType = mediaTypeOf(resp->Header("content-type"));
  if (!IsImageManifest(m.descriptor.mediaType) && !IsImageIndex(m.descriptor.mediaType)) {
    // Some registries send a generic content type; the document names its own.
    json j = ::json::ParseOrDiscard(m.raw);
    if (j.is_object() && j.contains("mediaType") && j["mediaType"].is_string()) {
      m.descriptor.mediaType = j["mediaType"].get<std::string>();
    }
  }
  // Tags cannot contain ':' (checkTag refuses it), so a ':' marks a digest identifier.
  bool byDigest = identifier.find(':') != std::string::npos;
  // For a digest the hasher follows its algorithm; content fetched by tag is hashed with sha256.
  std::string algoOf = byDigest ? identifier : "sha256:";
  auto hasher = Hasher::ForDigest(algoOf);
  if (!hasher) return hasher.error();
  hasher->Update(m.raw.data(), m.raw.size());
  m.descriptor.digest = hasher->Finish();
  if (byDigest && m.descriptor.digest != identifier) {
    return strfmt::Errorf("GET %s: manifest digest mismatch: received content has digest %s", req.url,
                          m.descriptor.digest);
  }
  std::string header = resp->Header("docker-content-digest");
  // Docker-Content-Digest is compared only for tag requests and only when present; a digest
  // request was already checked against the identifier.
  if (!byDigest && !header.empty() && header != m.descriptor.digest) {
    return strfmt::Errorf("GET %s: manifest digest %s does not match Docker-Content-Digest %s", req.url,
                          m.descriptor.digest, header);
  }
  return m;
}

errors::Error Session::FetchBlob(const std::string& digest, int64_t size,
                                 const std::function<errors::Error(const char*, size_t)>& sink) const {
  auto hasher = Hasher::ForDigest(digest);
  if (!hasher) return hasher.error();
  int64_t received = 0;
  HttpRequest req;
  req.url = base_ + "/blobs/" + digest;
  // Redirects are followed; the size and digest checks below cover the bytes whatever location
  // serves them.
  req.followRedirects = true;
  req.sink = [&](const char* data, size_t n) -> errors::Error {
    received += static_cast<int64_t>(n);
    // A chunk that would exceed the declared size is refused before the hasher or the caller's
    // sink sees it.
    if (size >= 0 && received > size) {
      return strfmt::Errorf("blob %s: received more than the expected %d bytes", digest, size);
    }
    hasher->Update(data, n);
    // The sink receives bytes before the digest is known; only a successful return from FetchBlob
    // vouches for them.
    return sink(data, n);
  };
  auto resp = send(req, nullptr);
  if (!resp) return resp.error();
  if (resp->status != 200) return ResponseError("GET", req.url, *resp);
  // A short body with a known size is reported as truncated before the digest is compared.
  if (size >= 0 && received != size) {
    return strfmt::Errorf("blob %s: truncated: received %d of %d bytes", digest, received, size);
  }
  std::string got = hasher->Finish();
  if (got != digest) return strfmt::Errorf("blob %s: digest mismatch: received content has digest %s", digest, got);
  return {};
}

}  // namespace oci::internal
