#include "platform/http/http.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/strfmt/strfmt.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace http {

namespace {

std::string envAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

struct URLParts {
  std::string scheme, host, port, rest;  // rest = path + query
};

URLParts splitURL(const std::string& url) {
  URLParts p;
  size_t s = url.find("://");
  size_t hostStart = 0;
  if (s != std::string::npos) {
    p.scheme = text::ToLowerASCII(url.substr(0, s));
    hostStart = s + 3;
  }
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  std::string hostport = url.substr(hostStart, hostEnd - hostStart);
  if (auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  p.rest = url.substr(hostEnd);
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    p.host = hostport.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < hostport.size() && hostport[close + 1] == ':')
      p.port = hostport.substr(close + 2);
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string::npos) {
      p.host = hostport.substr(0, colon);
      p.port = hostport.substr(colon + 1);
    } else {
      p.host = hostport;
    }
  }
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "80";
  return p;
}

bool isLoopback(const std::string& host) {
  std::string h = text::ToLowerASCII(host);
  return h == "localhost" || h.ends_with(".localhost") || h == "::1" || h.rfind("127.", 0) == 0;
}

// NO_PROXY rules as Go's net/http applies them: "*" matches everything; an entry
// is a host name (matching it and its subdomains; a leading "." is allowed), an IP
// address, or a CIDR block, each optionally with ":port".
bool noProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  std::string h = text::ToLowerASCII(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = text::ToLowerASCII(text::TrimSpace(std::string_view(noProxy).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      // CIDR (IPv4 only; enough for the blocks people write here).
      unsigned a, b, c, d, bits;
      unsigned x, y, z, w;
      if (std::sscanf(entry.c_str(), "%u.%u.%u.%u/%u", &a, &b, &c, &d, &bits) == 5 &&
          std::sscanf(h.c_str(), "%u.%u.%u.%u", &x, &y, &z, &w) == 4 && bits <= 32) {
        uint32_t net = (a << 24) | (b << 16) | (c << 8) | d;
        uint32_t ip = (x << 24) | (y << 16) | (z << 8) | w;
        uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
        if ((net & mask) == (ip & mask)) return true;
      }
      continue;
    }
    std::string entryPort;
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entryPort = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry[0] == '.') entry = entry.substr(1);
    if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
  }
  return false;
}

// Go's method spelling in error texts: "Get", "Head", "Post".
std::string methodWord(const std::string& m) {
  std::string w = text::ToLowerASCII(m);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

std::string verifyResultText(long code, const std::string& host) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "tls: failed to verify certificate: x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "tls: failed to verify certificate: x509: certificate is not valid for " + host;
    default:
      return strfmt::Sprintf("tls: failed to verify certificate: %s",
                             X509_verify_cert_error_string(code));
  }
}

struct Transfer {
  std::string alert;  // a TLS alert the server sent, as curl describes it
  const Request* req = nullptr;
  Response* resp = nullptr;
  bool headersDone = false;
  bool aborted = false;
  std::string statusLine;
  // Body limit and how much has arrived.
  int64_t maxBody = 0;
  int64_t received = 0;
  bool tooLarge = false;
  // The low-speed watch: the last time anything moved.
  std::chrono::milliseconds lowSpeedTime{0};
  std::chrono::steady_clock::time_point lastMove;
  curl_off_t lastDown = 0, lastUp = 0;
  bool stalled = false;
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string s(text::TrimSpace(line));
  if (s.rfind("HTTP/", 0) == 0) {
    // A new response starts (after a redirect or a 100 Continue).
    t->resp->headers = Headers();
    auto sp = s.find(' ');
    t->resp->status = sp == std::string::npos ? 0 : std::atoi(s.c_str() + sp + 1);
    return size * n;
  }
  if (auto colon = s.find(':'); colon != std::string::npos) {
    t->resp->headers.Add(std::string(text::TrimSpace(std::string_view(s).substr(0, colon))),
                         std::string(text::TrimSpace(std::string_view(s).substr(colon + 1))));
  }
  return size * n;
}

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->headersDone) {
    t->headersDone = true;
    if (t->req->onHeaders) t->req->onHeaders(t->resp->status, t->resp->headers);
    long long cl = std::atoll(t->resp->headers.Get("Content-Length").c_str());
    if (t->maxBody > 0 && cl > t->maxBody) {
      t->tooLarge = true;
      return 0;
    }
    if (!t->req->onBody) {
      // A little spare room lets SIMD JSON parsers read past the end without a copy.
      if (cl > 0 && cl < (1LL << 31)) t->resp->body.reserve(static_cast<size_t>(cl) + 64);
    }
  }
  t->received += static_cast<int64_t>(len);
  if (t->maxBody > 0 && t->received > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  if (t->req->onBody) {
    if (!t->req->onBody(std::string_view(data, len))) {
      t->aborted = true;
      return 0;
    }
    return len;
  }
  t->resp->body.append(data, len);
  return len;
}

// Keeps the description of a TLS alert from the server ("TLSv1.3 (IN), TLS
// alert, unknown CA (560):"): in TLS 1.3 the server rejects a client
// certificate after the handshake, and the alert is the only clear word on it.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;
  std::string_view line(data, size);
  auto pos = line.find("(IN), TLS alert, ");
  if (pos == std::string_view::npos) return 0;
  std::string desc(line.substr(pos + 17));
  if (auto paren = desc.find(" ("); paren != std::string::npos) desc = desc.substr(0, paren);
  auto* t = static_cast<Transfer*>(user);
  if (t->alert.empty() && desc.find("close notify") == std::string::npos) t->alert = desc;
  return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->cancel.Cancelled()) return 1;
  if (t->lowSpeedTime.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (down != t->lastDown || up != t->lastUp) {
      t->lastDown = down;
      t->lastUp = up;
      t->lastMove = now;
    } else if (now - t->lastMove >= t->lowSpeedTime) {
      t->stalled = true;
      return 1;
    }
  }
  return 0;
}


}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (text::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return text::EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (text::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return text::EqualFoldASCII(f.first, name); }),
                fields_.end());
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string up(user);
  up += ':';
  up += password;
  headers.Set("Authorization", "Basic " + text::Base64Encode(up));
}

void Request::SetBearerToken(std::string_view token) { headers.Set("Authorization", "Bearer " + std::string(token)); }

// ---- Environment helpers ----

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authEnd = url.find_first_of("/?#", hostStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  size_t at = url.rfind('@', authEnd - 1);
  if (at == std::string_view::npos || at < hostStart || authEnd == hostStart) return std::string(url);
  size_t colon = url.find(':', hostStart);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

size_t FindControlCharacter(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return i;
  }
  return std::string_view::npos;
}

std::string HostOf(const std::string& url) { return splitURL(url).host; }

std::string ProxyFromEnvironment(const std::string& url) {
  URLParts u = splitURL(url);
  if (isLoopback(u.host)) return "";
  std::string proxy = u.scheme == "https" ? envAny({"HTTPS_PROXY", "https_proxy"})
                                          : envAny({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) return "";
  if (noProxyMatches(envAny({"NO_PROXY", "no_proxy"}), u.host, u.port)) return "";
  return proxy;
}

// ---- Client ----

// One connection cache for every Client of the process: a second client for
// the same server (the version check before a listing, say) reuses the open
// connection instead of paying for another TCP and TLS handshake. libcurl
// reuses a connection only for a request whose proxy and TLS settings (trust,
// verification, client certificate) are the same as the ones it was opened with.
namespace {
CURLSH* sharedConnections() {
  static CURLSH* const share = [] {
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    CURLSH* sh = curl_share_init();
    if (!sh) return sh;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
      locks[data].lock();
    });
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    curl_share_setopt(sh, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_CONNECT));
    curl_share_setopt(sh, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_DNS));
    return sh;
  }();
  return share;
}
}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  CURL* easy = nullptr;
  errors::Error setupErr;  // from reading TLS files; reported on every request
  std::string caPEM, certPEM, keyPEM;
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->opts = std::move(opts);
  impl_->easy = curl_easy_init();
  const TLSConfig& tls = impl_->opts.tls;
  auto load = [&](const std::string& pem, const std::string& file, std::string& into) {
    if (!pem.empty()) into = pem;
    if (!pem.empty() || file.empty() || impl_->setupErr) return;
    auto data = fs::ReadFile(file, fs::kMaxCredentialBytes);
    if (data) into = std::move(*data);
    else impl_->setupErr = data.error();
  };
  load(tls.caPEM, tls.caFile, impl_->caPEM);
  load(tls.certPEM, tls.certFile, impl_->certPEM);
  load(tls.keyPEM, tls.keyFile, impl_->keyPEM);
}

Client::~Client() {
  if (impl_ && impl_->easy) curl_easy_cleanup(impl_->easy);
}

const ClientOptions& Client::Options() const { return impl_->opts; }

Result<Response> Client::Get(const std::string& url, const Headers& headers) {
  Request r;
  r.url = url;
  r.headers = headers;
  return Do(r);
}

Result<Response> Client::Head(const std::string& url, const Headers& headers) {
  Request r;
  r.method = "HEAD";
  r.url = url;
  r.headers = headers;
  return Do(r);
}

Result<Response> Client::Do(const Request& req) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const ClientOptions& o = impl_->opts;
  std::string prefix = strfmt::Sprintf("%s %q: ", methodWord(req.method), RedactURL(req.url));
  if (impl_->setupErr) return errors::Wrap(prefix + impl_->setupErr.Message(), impl_->setupErr);
  if (!impl_->easy) return errors::New(prefix + "cannot create a transfer handle");
  if (req.cancel.Cancelled()) return errors::New(prefix + "context canceled");
  // A line break in a header would start another header line (or the body):
  // refuse it, and never show the value, which is often a credential.
  for (const auto& [k, v] : req.headers.All()) {
    if (FindControlCharacter(k) != std::string::npos || k.find(':') != std::string::npos || k.empty())
      return errors::New(prefix + strfmt::Sprintf("net/http: invalid header field name %q", k));
    if (FindControlCharacter(v) != std::string::npos)
      return errors::New(prefix + strfmt::Sprintf("net/http: invalid header field value for %q", k));
  }
  if (FindControlCharacter(req.url) != std::string::npos || req.url.find(' ') != std::string::npos)
    return errors::New(prefix + "net/url: invalid control character or blank in URL");

  CURL* h = impl_->easy;
  curl_easy_reset(h);  // keeps the connection cache
  URLParts parts = splitURL(req.url);
  std::string url = req.url;
  std::string connectTo;
  curl_slist* connectList = nullptr;
  if (!o.tls.serverName.empty() && parts.scheme == "https" && o.tls.serverName != parts.host) {
    // Speak to the same address but under the other name, so that SNI and the
    // certificate check both use it.
    size_t hostPos = url.find("://") + 3;
    size_t at = url.find('@', hostPos);
    size_t end = url.find_first_of("/?#", hostPos);
    if (at != std::string::npos && (end == std::string::npos || at < end)) hostPos = at + 1;
    std::string portPart = ":" + parts.port;
    url = url.substr(0, hostPos) + o.tls.serverName + portPart + url.substr(end == std::string::npos ? url.size() : end);
    std::string target = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    connectTo = o.tls.serverName + ":" + parts.port + ":" + target + ":" + parts.port;
    connectList = curl_slist_append(nullptr, connectTo.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectList);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* share = sharedConnections()) curl_easy_setopt(h, CURLOPT_SHARE, share);
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* headerList = nullptr;
  for (const auto& [k, v] : req.headers.All()) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  if (!req.headers.Has("Expect")) headerList = curl_slist_append(headerList, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);
  if (!o.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(o.maxRedirects));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  auto timeout = req.timeout.count() ? req.timeout : o.timeout;
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  std::string proxy = o.proxyURL.empty() ? ProxyFromEnvironment(req.url) : o.proxyURL;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables curl's own environment lookup

  // TLS.
  const TLSConfig& tls = o.tls;
  if (tls.insecureSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!impl_->caPEM.empty()) {
    curl_blob ca{impl_->caPEM.data(), impl_->caPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!impl_->certPEM.empty()) {
    curl_blob cert{impl_->certPEM.data(), impl_->certPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!impl_->keyPEM.empty()) {
    curl_blob key{impl_->keyPEM.data(), impl_->keyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }

  Response resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  t.maxBody = req.maxBodyBytes > 0 ? req.maxBodyBytes : o.maxBodyBytes;
  t.lowSpeedTime = o.lowSpeedTime;
  t.lastMove = std::chrono::steady_clock::now();
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (parts.scheme == "https") {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headerList);
  curl_slist_free_all(connectList);
  if (rc == CURLE_OK && !t.headersDone && req.onHeaders) req.onHeaders(resp.status, resp.headers);

  if (rc != CURLE_OK) {
    std::string hostPort = parts.host + ":" + parts.port;
    std::string what;
    long osErr = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
    std::string alert = text::ToLowerASCII(t.alert);
    if (alert == "unknown ca") alert = "unknown certificate authority";
    switch (rc) {
      case CURLE_COULDNT_CONNECT: {
        std::string cause = osErr ? strfmt::ErrnoText(static_cast<int>(osErr))
                                  : text::ToLowerASCII(errbuf[0] ? errbuf : "connection failed");
        what = proxy.empty() ? "dial tcp " + hostPort + ": connect: " + cause
                             : "proxyconnect tcp: " + std::string(errbuf[0] ? errbuf : cause.c_str());
        break;
      }
      case CURLE_COULDNT_RESOLVE_HOST:
        what = "dial tcp: lookup " + parts.host + ": no such host";
        break;
      case CURLE_COULDNT_RESOLVE_PROXY:
        what = "proxyconnect tcp: lookup of the proxy host failed";
        break;
      case CURLE_OPERATION_TIMEDOUT:
        what = strfmt::Sprintf("net/http: request canceled (Client.Timeout exceeded after %s)",
                               strfmt::FormatDuration(std::chrono::nanoseconds(timeout.count() ? timeout : o.connectTimeout)));
        break;
      case CURLE_ABORTED_BY_CALLBACK:
        what = t.stalled ? strfmt::Sprintf("net/http: request canceled (nothing received for %s)",
                                           strfmt::FormatDuration(std::chrono::nanoseconds(o.lowSpeedTime)))
                         : "context canceled";
        break;
      case CURLE_WRITE_ERROR:
        what = t.tooLarge ? strfmt::Sprintf("http: response body too large (limit %d bytes)", t.maxBody)
               : t.aborted ? "body callback aborted"
                           : "writing the response failed";
        break;
      case CURLE_PEER_FAILED_VERIFICATION: {
        long vr = 0;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &vr);
        std::string eb = errbuf;
        if (eb.find("subject name") != std::string::npos || eb.find("does not match") != std::string::npos ||
            vr == X509_V_ERR_HOSTNAME_MISMATCH || vr == X509_V_ERR_IP_ADDRESS_MISMATCH) {
          what = "tls: failed to verify certificate: x509: certificate is not valid for " +
                 (tls.serverName.empty() ? parts.host : tls.serverName);
        } else if (vr != X509_V_OK && vr != X509_V_ERR_UNSPECIFIED) {
          what = verifyResultText(vr, tls.serverName.empty() ? parts.host : tls.serverName);
        } else {
          what = std::string("tls: ") + errbuf;
        }
        break;
      }
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: {
        std::string e = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (!alert.empty()) {
          what = "remote error: tls: " + alert;
        } else if ((rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) && !impl_->certPEM.empty()) {
          // TLS 1.3 servers reject a client certificate after the handshake and
          // hang up; often the alert is lost with the connection.
          what = "connection reset by peer (the server may not accept the client certificate)";
        } else if ((rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR)) {
          what = "connection reset by peer";
        } else if (e.find("certificate required") != std::string::npos) {
          what = "remote error: tls: certificate required";
        } else if (e.find("unknown ca") != std::string::npos) {
          what = "remote error: tls: unknown certificate authority";
        } else if (rc == CURLE_SSL_CERTPROBLEM) {
          what = "tls: failed to load the client certificate or key: " + e;
        } else if (rc == CURLE_SSL_CONNECT_ERROR) {
          what = "tls: handshake failed: " + e;
        } else {
          what = e;
        }
        break;
      }
      case CURLE_GOT_NOTHING:
        what = alert.empty() ? "EOF" : "remote error: tls: " + alert;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        what = strfmt::Sprintf("stopped after %d redirects", o.maxRedirects);
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        what = "unsupported or malformed URL";
        break;
      default:
        what = !alert.empty() ? "remote error: tls: " + alert : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
        break;
    }
    if (std::getenv("KR_HTTP_DEBUG")) what += " [curl " + std::to_string(rc) + ": " + errbuf + "]";
    return errors::New(prefix + what);
  }
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  resp.url = effective ? effective : req.url;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code) resp.status = static_cast<int>(code);
  return resp;
}

}  // namespace http
