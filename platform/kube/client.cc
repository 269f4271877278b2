/*
 * Talks to an API server over HTTP for reading only. RESTClient builds each GET: it waits on a
 * token-bucket limiter, attaches credentials from an exec plugin, a static token, a token file or
 * basic auth, and retries once after a 401 when an exec plugin is configured. Failed answers, and
 * 2xx answers whose body is a failed Status, become errors carrying an APIStatus detail, which
 * IsNotFound and its siblings read. DiscoveryClient and DynamicResource hand back parsed fields or
 * raw bodies. TypedClient maps a registered kind to a resource path and decodes the answer with
 * simdjson, either whole or item by item through a ListSplitter.
 */
#include "platform/kube/client.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/json/json.h"
#include "platform/kube/exec_credential.h"
#include "platform/kube/list_stream.h"
#include "platform/strfmt/strfmt.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace kube {

// ---- API errors ----

namespace {

// Null when the error carries no APIStatus; each predicate below then answers false, and
// StatusCode answers 0.
const APIStatus* statusOf(const errors::Error& err) { return errors::As<APIStatus>(err); }

// The message is copied into the status before it is moved into the error text, so both hold the
// same words; moving it first would leave the status message empty.
errors::Error apiError(int code, std::string reason, std::string message) {
  auto st = std::make_shared<APIStatus>();
  st->code = code;
  st->reason = std::move(reason);
  st->message = message;
  return errors::WithDetail(std::move(message), st);
}

// Failure is reported through err and the result is then empty. Surrounding white space, such as a
// trailing newline, is trimmed, so a file holding only white space yields an empty token with no
// error; prepare checks for that case separately.
std::string readToken(const std::string& path, errors::Error* err) {
  auto data = fs::ReadFile(path, fs::kMaxCredentialBytes);
  if (!data) {
    *err = strfmt::Errorf("unable to read token file %q: %w", path, data.error());
    return "";
  }
  return std::string(text::TrimSpace(*data));
}

// A credential is sent as a header value: a control character in it would end
// the header line and start another. Refused, naming only where it came from.
errors::Error checkCredential(std::string_view value, std::string_view what) {
  // An empty value has no control character and passes.
  if (http::FindControlCharacter(value) == std::string::npos) return {};
  return strfmt::Errorf("invalid %s: it holds a control character (not shown)", what);
}

// A 2xx answer whose body is a failed Status (some proxies and aggregated
// servers answer so) is a failure, not an empty result. Status bodies are small.
errors::Error statusInSuccess(int status, const std::string& body, const std::string& what) {
  // A cheap filter: bodies over 1 MiB, or without the literal "Status", are never parsed, so an
  // ordinary 2xx answer costs only one substring search.
  if (body.size() > (1 << 20) || body.find("\"Status\"") == std::string::npos) return {};
  nlohmann::json doc = ::json::ParseOrDiscard(body);
  if (!doc.is_object() || doc.value("kind", "") != "Status") return {};
  // A Status that reports Success is a real success, and the body is returned as it is.
  if (doc.contains("status") && doc["status"].is_string() && doc["status"].get<std::string>() == "Success") return {};
  int code = doc.contains("code") && doc["code"].is_number_integer() ? doc["code"].get<int>() : 0;
  // A missing, non-integer or sub-300 code is passed on as 500. If the Status also has no message,
  // ErrorFromResponse then takes its default branch and reports InternalError.
  if (code < 300) code = 500;
  // The status argument is not consulted: the code comes from the body alone.
  if (auto err = ErrorFromResponse(code, body, what)) return err;
  (void)status;
  return errors::New("the server answered with a failed Status");
}

}  // namespace

// Matches by the server's reason, or by the HTTP code only when no reason was given. For example,
// reason "" with code 404 counts, but reason "Gone" with code 404 does not.
bool IsNotFound(const errors::Error& err) {
  auto* s = statusOf(err);
  return s && (s->reason == "NotFound" || (s->reason.empty() && s->code == 404));
}

bool IsForbidden(const errors::Error& err) {
  auto* s = statusOf(err);
  return s && (s->reason == "Forbidden" || (s->reason.empty() && s->code == 403));
}

bool IsUnauthorized(const errors::Error& err) {
  auto* s = statusOf(err);
  return s && (s->reason == "Unauthorized" || (s->reason.empty() && s->code == 401));
}

// 0 for errors that carry no APIStatus, such as transport failures or local validation errors.
int StatusCode(const errors::Error& err) {
  auto* s = statusOf(err);
  return s ? s->code : 0;
}

// A failed Status with a non-empty message wins and keeps the server's reason and code. Its code
// falls back to the HTTP status when absent, and `what` is not appended. Otherwise a fixed message
// is chosen by the HTTP status.
errors::Error ErrorFromResponse(int status, const std::string& body, const std::string& what) {
  // A Status object carries the server's own words.
  if (!body.empty() && body.size() < (1 << 20)) {
    nlohmann::json doc = ::json::ParseOrDiscard(body);
    if (doc.is_object() && doc.value("kind", "") == "Status" && doc.value("status", "") != "Success") {
      std::string message = doc.contains("message") && doc["message"].is_string() ? doc["message"].get<std::string>() : "";
      std::string reason = doc.contains("reason") && doc["reason"].is_string() ? doc["reason"].get<std::string>() : "";
      int code = doc.contains("code") && doc["code"].is_number_integer() ? doc["code"].get<int>() : status;
      if (!message.empty()) return apiError(code, reason, message);
    }
  }
  std::string reason, message;
  switch (status) {
    case 400: reason = "BadRequest"; message = "the server rejected our request for an unknown reason"; break;
    case 401: reason = "Unauthorized"; message = "the server has asked for the client to provide credentials"; break;
    case 403: reason = "Forbidden"; message = "the server does not allow access to the requested resource"; break;
    case 404: reason = "NotFound"; message = "the server could not find the requested resource"; break;
    case 405: reason = "MethodNotAllowed"; message = "the server does not allow this method on the requested resource"; break;
    case 409: reason = "Conflict"; message = "the server reported a conflict"; break;
    case 429: reason = "TooManyRequests"; message = "the server has received too many requests and has asked us to try again later"; break;
    case 503: reason = "ServiceUnavailable"; message = "the server is currently unable to handle the request"; break;
    case 504: reason = "Timeout"; message = "the server was unable to return a response in the time allotted, but may still be processing the request"; break;
    // Unlisted codes: 502 gives "InternalError" and 418 gives "Unknown". The trimmed body is cut
    // to 200 bytes plus "..." and quoted, or shown as "unknown" when empty.
    default: {
      reason = status >= 500 ? "InternalError" : "Unknown";
      std::string shown(text::TrimSpace(body));
      if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
      if (shown.empty()) shown = "unknown";
      message = strfmt::Sprintf("an error on the server (%q) has prevented the request from succeeding", shown);
      break;
    }
  }
  // Only the built-in messages get the "(what)" suffix.
  if (!what.empty()) message += " (" + what + ")";
  return apiError(status, reason, message);
}

// ---- Rate limit ----

RateLimiter::RateLimiter(double qps, int burst, clk::Clock& clock)
    : qps_(qps > 0 ? qps : 5), burst_(burst > 0 ? burst : 1), tokens_(burst_), last_(clock.Now()), clock_(&clock) {}

// Token bucket: tokens refill at qps per second up to burst, and each call takes one. When short,
// the caller sleeps outside the lock for the missing fraction, then recomputes, because other
// callers may have taken tokens meanwhile. For example, with qps 5 and 0.2 tokens, it waits
// (1-0.2)/5 = 0.16 s.
void RateLimiter::Accept() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    clk::Time now = clock_->Now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    // last_ moves on every pass, so the same elapsed time is never credited twice.
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return;
    }
    auto wait = std::chrono::duration<double>((1 - tokens_) / qps_);
    lock.unlock();
    clock_->Sleep(std::chrono::duration_cast<clk::Duration>(wait));
    lock.lock();
  }
}

// ---- REST client ----

RESTClient::RESTClient(RESTConfig cfg, clk::Clock& clock)
    : cfg_(std::move(cfg)), clock_(&clock), limiter_(cfg_.qps, cfg_.burst, clock) {}

Result<std::shared_ptr<RESTClient>> RESTClient::New(const RESTConfig& cfg, clk::Clock& clock) {
  if (cfg.host.rfind("https://", 0) != 0 && cfg.host.rfind("http://", 0) != 0) {
    return strfmt::Errorf("host must be a URL or a host:port pair: %q", http::RedactURL(cfg.host));
  }
  // Every static credential and impersonation value is checked once here, before any request is
  // built. Exec-plugin tokens and token files are checked in prepare instead, because they can
  // change between requests.
  if (auto err = checkCredential(cfg.bearerToken, "token")) return err;
  if (auto err = checkCredential(cfg.username, "username")) return err;
  if (auto err = checkCredential(cfg.password, "password")) return err;
  if (auto err = checkCredential(cfg.impersonate.userName, "impersonated user (as)")) return err;
  if (auto err = checkCredential(cfg.impersonate.uid, "impersonated uid (as-uid)")) return err;
  for (const auto& g : cfg.impersonate.groups) {
    if (auto err = checkCredential(g, "impersonated group (as-groups)")) return err;
  }
  for (const auto& [k, vs] : cfg.impersonate.extra) {
    for (const auto& v : vs) {
      if (auto err = checkCredential(v, "impersonated extra value (as-user-extra)")) return err;
    }
  }
  std::shared_ptr<RESTClient> c(new RESTClient(cfg, clock));
  // The first HTTP client uses the config's own certificate and key; empty exec values select
  // them.
  if (auto err = c->ensureHTTP("", "")) return err;
  return c;
}

errors::Error RESTClient::ensureHTTP(const std::string& execCert, const std::string& execKey) {
  // Rebuilds the HTTP client only when none exists or the exec certificate/key pair differs from
  // the one it was built with. Repeated requests with the same plugin answer therefore reuse one
  // client.
  if (http_ && execCert == httpCert_ && execKey == httpKey_) return {};
  http::ClientOptions o;
  o.tls.insecureSkipVerify = cfg_.tls.insecure;
  o.tls.serverName = cfg_.tls.serverName;
  o.tls.caPEM = cfg_.tls.caData;
  o.tls.caFile = cfg_.tls.caFile;
  // An exec-plugin certificate replaces the config's certificate and key, both the inline PEM and
  // the files.
  if (!execCert.empty()) {
    o.tls.certPEM = execCert;
    o.tls.keyPEM = execKey;
  } else {
    o.tls.certPEM = cfg_.tls.certData;
    o.tls.certFile = cfg_.tls.certFile;
    o.tls.keyPEM = cfg_.tls.keyData;
    o.tls.keyFile = cfg_.tls.keyFile;
  }
  o.proxyURL = cfg_.proxyURL;
  o.timeout = cfg_.timeout;
  o.userAgent = cfg_.userAgent.empty() ? "rudedoziro-devedoz" : cfg_.userAgent;
  // Kubernetes API servers do not redirect; a redirect would carry our credentials elsewhere.
  o.followRedirects = false;
  http_ = std::make_unique<http::Client>(std::move(o));
  httpCert_ = execCert;
  httpKey_ = execKey;
  return {};
}

// Credentials are chosen in this order: exec plugin, then static bearer token, then token file,
// then basic auth when either username or password is set. The token file is read again on every
// request. Impersonation headers are added whatever the source.
errors::Error RESTClient::prepare(http::Request& req, bool refresh) {
  req.headers.Set("Accept", "application/json, */*");
  if (cfg_.exec) {
    ExecClusterInfo info{cfg_.host, cfg_.tls.serverName, cfg_.tls.caData, cfg_.tls.insecure};
    auto cred = GetExecCredential(*cfg_.exec, info, refresh, *clock_);
    if (!cred) return strfmt::Errorf("getting credentials: %w", cred.error());
    if (auto err = checkCredential(cred->token, "token from the exec plugin")) return err;
    if (!cred->token.empty()) req.SetBearerToken(cred->token);
    // The plugin may return a new client certificate on any request; ensureHTTP swaps the HTTP
    // client to use it.
    if (auto err = ensureHTTP(cred->clientCertificateData, cred->clientKeyData)) return err;
  } else if (!cfg_.bearerToken.empty()) {
    req.SetBearerToken(cfg_.bearerToken);
  } else if (!cfg_.bearerTokenFile.empty()) {
    errors::Error err;
    std::string token = readToken(cfg_.bearerTokenFile, &err);
    if (err) return err;
    if (token.empty()) return strfmt::Errorf("the token file %q is empty", cfg_.bearerTokenFile);
    if (auto e = checkCredential(token, strfmt::Sprintf("token in %s", cfg_.bearerTokenFile))) return e;
    req.SetBearerToken(token);
  } else if (!cfg_.username.empty() || !cfg_.password.empty()) {
    req.SetBasicAuth(cfg_.username, cfg_.password);
  }
  const auto& imp = cfg_.impersonate;
  if (!imp.userName.empty()) req.headers.Set("Impersonate-User", imp.userName);
  if (!imp.uid.empty()) req.headers.Set("Impersonate-Uid", imp.uid);
  for (const auto& g : imp.groups) req.headers.Add("Impersonate-Group", g);
  for (const auto& [k, vs] : imp.extra) {
    // The extra key is URL-escaped because it becomes part of a header name; its values were
    // checked in New.
    for (const auto& v : vs) req.headers.Add("Impersonate-Extra-" + text::URLEscape(k), v);
  }
  return {};
}

// The config timeout overrides the per-call one. For example: config 10 s with wanted 32 s gives
// 10 s; config 0 with wanted 0 gives kDefaultRequestTimeout.
std::chrono::milliseconds RESTClient::deadline(std::chrono::milliseconds wanted) const {
  if (cfg_.timeout.count() > 0) return cfg_.timeout;
  return wanted.count() > 0 ? wanted : kDefaultRequestTimeout;
}

errors::Error RESTClient::newGet(http::Request& req, const std::string& path, std::chrono::milliseconds timeout,
                                 int64_t maxBodyBytes, bool refresh) {
  // The limiter is consulted before credentials are fetched. Each attempt, including the retry
  // after a 401, takes its own token.
  limiter_.Accept();
  req.url = cfg_.host + path;
  req.timeout = deadline(timeout);
  req.maxBodyBytes = maxBodyBytes;
  return prepare(req, refresh);
}

Result<std::string> RESTClient::Get(const std::string& path, const std::string& what,
                                    std::chrono::milliseconds timeout) {
  // Runs at most twice. The second attempt happens only after a 401 with an exec plugin, and
  // passes refresh=true so a new credential is fetched.
  for (int attempt = 0;; ++attempt) {
    http::Request req;
    if (auto err = newGet(req, path, timeout, kMaxObjectBytes, attempt > 0)) return err;
    auto resp = http_->Do(req);
    if (!resp) return resp.error();
    // Bodies are capped at kMaxObjectBytes, set in newGet.
    if (resp->status >= 200 && resp->status < 300) {
      if (auto err = statusInSuccess(resp->status, resp->body, what)) return err;
      return std::move(resp->body);
    }
    // A refused exec credential is fetched once more (it may have been revoked early).
    if (resp->status == 401 && cfg_.exec && attempt == 0) continue;
    return ErrorFromResponse(resp->status, resp->body, what);
  }
}

errors::Error RESTClient::GetStream(const std::string& path, const std::string& what, int64_t maxBodyBytes,
                                    const std::function<errors::Error(std::string_view chunk)>& onChunk,
                                    std::chrono::milliseconds timeout) {
  // Per-attempt state is fresh on each pass. Retrying is possible because a non-2xx answer such as
  // a 401 never reaches onChunk.
  for (int attempt = 0;; ++attempt) {
    http::Request req;
    if (auto err = newGet(req, path, timeout, maxBodyBytes, attempt > 0)) return err;
    int status = 0;
    std::string failureBody;  // the answer to a failed request, for its Status
    errors::Error chunkErr;
    req.onHeaders = [&](int st, const http::Headers&) { status = st; };
    req.onBody = [&](std::string_view chunk) {
      // status was set by onHeaders before any body arrives; only 2xx bodies are streamed to the
      // caller.
      if (status >= 200 && status < 300) {
        chunkErr = onChunk(chunk);
        return !chunkErr;
      }
      // At most 1 MiB of a failed answer is kept. For example, with 1,048,000 bytes held, a
      // 1000-byte chunk adds only 576.
      if (failureBody.size() < (1 << 20)) failureBody.append(chunk.substr(0, (1 << 20) - failureBody.size()));
      return true;
    };
    auto resp = http_->Do(req);
    // An onChunk error stopped the transfer (onBody returned false), so it takes precedence over
    // whatever Do reports.
    if (chunkErr) return chunkErr;
    if (!resp) return resp.error();
    if (resp->status >= 200 && resp->status < 300) return {};
    if (resp->status == 401 && cfg_.exec && attempt == 0) continue;
    return ErrorFromResponse(resp->status, failureBody, what);
  }
}

// ---- Discovery ----

Result<VersionInfo> DiscoveryClient::ServerVersion() {
  // Fields that are missing or not strings become empty strings; only a non-object answer is an
  // error.
  auto body = rest_->Get("/version?timeout=32s", "get version", std::chrono::seconds(32));
  if (!body) return body.error();
  nlohmann::json doc = ::json::ParseOrDiscard(*body);
  if (!doc.is_object()) return errors::New("unable to parse the server version: the answer is not a JSON object");
  VersionInfo v;
  auto str = [&](const char* k) { return doc.contains(k) && doc[k].is_string() ? doc[k].get<std::string>() : std::string(); };
  v.major = str("major");
  v.minor = str("minor");
  v.gitVersion = str("gitVersion");
  v.gitCommit = str("gitCommit");
  v.gitTreeState = str("gitTreeState");
  v.buildDate = str("buildDate");
  v.goVersion = str("goVersion");
  v.compiler = str("compiler");
  v.platform = str("platform");
  return v;
}

// Core versions from /api come first (e.g. "v1"), then each group's groupVersion values from /apis
// (e.g. "apps/v1") in the server's order. Malformed entries are skipped silently, but either
// request failing fails the whole call.
Result<std::vector<std::string>> DiscoveryClient::ServerGroups() {
  std::vector<std::string> out;
  auto core = rest_->Get("/api?timeout=32s", "get api", std::chrono::seconds(32));
  if (!core) return core.error();
  nlohmann::json c = ::json::ParseOrDiscard(*core);
  if (c.is_object() && c.contains("versions") && c["versions"].is_array()) {
    for (const auto& v : c["versions"]) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  auto groups = rest_->Get("/apis?timeout=32s", "get apis", std::chrono::seconds(32));
  if (!groups) return groups.error();
  nlohmann::json g = ::json::ParseOrDiscard(*groups);
  if (g.is_object() && g.contains("groups") && g["groups"].is_array()) {
    for (const auto& grp : g["groups"]) {
      if (!grp.is_object() || !grp.contains("versions") || !grp["versions"].is_array()) continue;
      for (const auto& v : grp["versions"]) {
        if (v.is_object() && v.contains("groupVersion") && v["groupVersion"].is_string())
          out.push_back(v["groupVersion"].get<std::string>());
      }
    }
  }
  return out;
}

// ---- Typed client ----

std::string ResourcePath(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
  // For example, group "apps", version "v1", namespace "default", resource "deployments" and name
  // "web" give "/apis/apps/v1/namespaces/default/deployments/web"; an empty group gives
  // "/api/v1/...". Only the namespace and name are escaped.
  std::string p = gvr.group.empty() ? "/api/" + gvr.version : "/apis/" + gvr.group + "/" + gvr.version;
  if (!ns.empty()) p += "/namespaces/" + text::URLEscape(ns);
  p += "/" + gvr.resource;
  if (!name.empty()) p += "/" + text::URLEscape(name);
  return p;
}

errors::Error DecodeInto(const std::string& body, Object& obj) {
  // simdjson reads a little past the end: give it a padded copy only when needed.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::error_code ec;
  // Parsing in place (the false argument) requires the padding bytes to lie within the string's
  // own allocation; otherwise the body is copied into a padded_string.
  if (body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING) {
    ec = parser.parse(body.data(), body.size(), false).get(root);
  } else {
    simdjson::padded_string padded(body);
    ec = parser.parse(padded).get(root);
  }
  if (ec != simdjson::SUCCESS) {
    return strfmt::Errorf("unable to decode the server's answer as JSON: %s", simdjson::error_message(ec));
  }
  // A non-object root fails with a TypeError naming the object's type.
  if (!root.is_object()) return TypeError(root, obj.TypeName(), "struct");
  return obj.DecodeJSON(root);
}

Result<const KindInfo*> TypedClient::kindOf(const Object& obj, bool wantList) const {
  GroupVersionKind gvk = obj.GVK();
  const KindInfo* info = scheme_->Lookup(gvk);
  // Unregistered kinds and meta kinds are refused alike.
  if (!info || info->isMeta) {
    return strfmt::Errorf("no kind %q is registered for version %q in scheme", gvk.kind, gvk.APIVersion());
  }
  if (info->isList != wantList) {
    return strfmt::Errorf("%s is %s", obj.TypeName(), wantList ? "not a list kind" : "a list kind");
  }
  return info;
}

Result<GroupVersionKind> TypedClient::GroupVersionKindFor(const Object& obj) const {
  // Whether to look for a list kind is taken from the kind name ending in "List".
  auto info = kindOf(obj, obj.GVK().kind.ends_with("List"));
  if (!info) return info.error();
  return (*info)->gvk;
}

Result<bool> TypedClient::IsObjectNamespaced(const Object& obj) const {
  auto info = kindOf(obj, obj.GVK().kind.ends_with("List"));
  if (!info) return info.error();
  return (*info)->namespaced;
}

errors::Error TypedClient::Get(const ObjectKey& key, Object& obj) {
  auto info = kindOf(obj, false);
  if (!info) return info.error();
  if (key.name.empty()) return errors::New("resource name may not be empty");
  const KindInfo& k = **info;
  GroupVersionResource gvr{k.gvk.group, k.gvk.version, k.resource};
  // The key's namespace is dropped for cluster-scoped kinds. `what` reads like "get
  // deployments.apps web".
  std::string path = ResourcePath(gvr, k.namespaced ? key.namespaceName : "", key.name);
  std::string qualified = k.gvk.group.empty() ? k.resource : k.resource + "." + k.gvk.group;
  auto body = rest_->Get(path, "get " + qualified + " " + key.name);
  if (!body) return body.error();
  return DecodeInto(*body, obj);
}

namespace {

// Parses one JSON text held in `text`, padding it for simdjson when needed.
// Parses `text`, which SIMDJSON_PADDING readable bytes follow, in place.
errors::Error parsePadded(simdjson::dom::parser& parser, std::string_view text, simdjson::dom::element& out) {
  // No copy is made, so the caller must guarantee the SIMDJSON_PADDING bytes after text.
  auto ec = parser.parse(text.data(), text.size(), false).get(out);
  if (ec != simdjson::SUCCESS) {
    return strfmt::Errorf("unable to decode the server's answer as JSON: %s", simdjson::error_message(ec));
  }
  return {};
}

errors::Error parseElement(simdjson::dom::parser& parser, std::string& text, simdjson::dom::element& out) {
  // reserve grows the capacity so the padding bytes exist within the allocation before parsing in
  // place.
  if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return parsePadded(parser, text, out);
}

}  // namespace

// The lambdas share State through shared_ptr, but `list` is held by raw pointer, so it must
// outlive the reader. feed passes each chunk to the splitter, which decodes complete items and
// appends them as they come. finish decodes the remaining skeleton: its Status, leftover items,
// then the list header.
ListReader NewListReader(Object& list, const std::string& what) {
  struct State {
    std::unique_ptr<ListSplitter> splitter;
    simdjson::dom::parser parser;
    std::string item;
  };
  auto st = std::make_shared<State>();
  Object* target = &list;
  // The list is emptied first: items are appended as they come.
  st->item = "{}";
  simdjson::dom::element empty;
  if (!parseElement(st->parser, st->item, empty)) (void)target->DecodeJSON(empty);
  static_assert(ListSplitter::kItemPadding >= simdjson::SIMDJSON_PADDING);
  st->splitter = std::make_unique<ListSplitter>(kMaxObjectBytes, [st, target](std::string_view text) {
    // Parsed where the splitter holds it: its padding follows the text.
    simdjson::dom::element e;
    if (auto err = parsePadded(st->parser, text, e)) return err;
    return target->DecodeItemJSON(e);
  });
  ListReader r;
  r.feed = [st](std::string_view chunk) { return st->splitter->Feed(chunk); };
  r.finish = [st, target, what]() -> errors::Error {
    auto skeleton = st->splitter->Finish();
    if (!skeleton) return skeleton.error();
    // The 200 given here is ignored; statusInSuccess judges the skeleton by its body alone.
    if (auto err = statusInSuccess(200, *skeleton, what)) return err;
    simdjson::dom::element root;
    if (auto err = parseElement(st->parser, *skeleton, root)) return err;
    if (!root.is_object()) return TypeError(root, target->TypeName(), "struct");
    // Items the splitter did not recognise as such (under an escaped key) are
    // in the skeleton: decoded here.
    simdjson::dom::array items;
    // An absent, mistyped or empty items array is skipped.
    bool hasItems = root.get_object()["items"].get(items) == simdjson::SUCCESS && items.size() > 0;
    if (hasItems) {
      for (auto e : items) {
        if (auto err = target->DecodeItemJSON(e)) return err;
      }
    }
    // The header (metadata such as the continue token) is decoded last, after every item.
    return target->DecodeListHeaderJSON(root);
  };
  return r;
}

errors::Error TypedClient::List(Object& list, const ListOptions& opts) {
  auto info = kindOf(list, true);
  if (!info) return info.error();
  const KindInfo& k = **info;
  GroupVersionResource gvr{k.gvk.group, k.gvk.version, k.resource};
  std::string path = ResourcePath(gvr, k.namespaced ? opts.namespaceName : "", "");
  std::vector<std::string> query;
  if (!opts.labelSelector.empty()) {
    std::string sel;
    // Label pairs are joined as "k1=v1,k2=v2" and the whole selector is escaped once. For example,
    // {app: web} gives "?labelSelector=app%3Dweb" if URLEscape escapes "=".
    for (const auto& [key, val] : opts.labelSelector) sel += (sel.empty() ? "" : ",") + key + "=" + val;
    query.push_back("labelSelector=" + text::URLEscape(sel));
  }
  if (!opts.fieldSelector.empty()) query.push_back("fieldSelector=" + text::URLEscape(opts.fieldSelector));
  // A limit of zero or less is not sent.
  if (opts.limit > 0) query.push_back("limit=" + std::to_string(opts.limit));
  for (size_t i = 0; i < query.size(); ++i) path += (i ? "&" : "?") + query[i];
  std::string qualified = k.gvk.group.empty() ? k.resource : k.resource + "." + k.gvk.group;
  // Streaming lists may reach kMaxListBytes in total; whole-body decoding is capped at
  // kMaxObjectBytes by Get.
  if (list.DecodesItemByItem()) {
    ListReader reader = NewListReader(list, "get " + qualified);
    if (auto err = rest_->GetStream(path, "get " + qualified, kMaxListBytes, reader.feed)) return err;
    // finish runs only after the whole stream succeeded, so a failed transfer never decodes a
    // partial skeleton.
    return reader.finish();
  }
  auto body = rest_->Get(path, "get " + qualified);
  if (!body) return body.error();
  return DecodeInto(*body, list);
}

// ---- Dynamic client ----

Result<std::string> DynamicResource::Get(const std::string& name) {
  // The body is returned raw; the caller decodes it.
  if (name.empty()) return errors::New("resource name may not be empty");
  std::string qualified = gvr_.group.empty() ? gvr_.resource : gvr_.resource + "." + gvr_.group;
  return rest_->Get(ResourcePath(gvr_, ns_, name), "get " + qualified + " " + name);
}

Result<std::string> DynamicResource::List(const ListOptions& opts) {
  // The resource's own namespace takes precedence over opts.namespaceName. Only the label selector
  // is sent as a query parameter.
  std::string path = ResourcePath(gvr_, ns_.empty() ? opts.namespaceName : ns_, "");
  if (!opts.labelSelector.empty()) {
    std::string sel;
    for (const auto& [key, val] : opts.labelSelector) sel += (sel.empty() ? "" : ",") + key + "=" + val;
    path += "?labelSelector=" + text::URLEscape(sel);
  }
  std::string qualified = gvr_.group.empty() ? gvr_.resource : gvr_.resource + "." + gvr_.group;
  return rest_->Get(path, "get " + qualified);
}

}  // namespace kube
