// A bearer-token server for docker-registry's token authentication, in the
// test process: it checks basic credentials (or a refresh token posted as a
// form), and answers with an ES256 JWT whose x5c header carries its signing
// certificate, which the registry trusts through `rootcertbundle`.
//
// Anonymous requests get pull access to repositories under "public/" only.
#pragma once

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/text.h"
#include "tests/servers/registry/registry_fixture.h"

namespace registrytest {

// The URL-safe alphabet without padding, as JWTs write it.
inline std::string Base64Url(std::string_view data) {
  // Turns standard Base64 into the URL-safe form by swapping '+' for '-' and '/' for '_', then
  // drops trailing '=' padding; a 1-byte input encodes to four characters ending in "==" and comes
  // out as two.
  std::string out = text::Base64Encode(data);
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}
// Raw-byte form, used for the 12 random jti bytes and the 64-byte r||s signature in sign().
inline std::string Base64Url(const unsigned char* data, size_t n) {
  return Base64Url(std::string_view(reinterpret_cast<const char*>(data), n));
}

// Start loads the key and certificate, then setup() registers the handler and runs the HTTP server
// on its own thread. The handler thread and the test thread share requests_ and emptyNext_ as
// atomics, and lastAuth_ under mu_.
class TokenServer {
 public:
  // These equal the service and issuer that Registry::start writes into the registry
  // configuration, and sign() puts them into the aud and iss claims.
  static constexpr const char* kService = "kr-test-registry";
  static constexpr const char* kIssuer = "kr-test-issuer";
  // The only refresh token a POST to /token accepts.
  static constexpr const char* kRefreshToken = "kr-refresh-token-7f3a";

  // Makes the signing key and certificate in `dir` and starts listening.
  static std::unique_ptr<TokenServer> Start(const std::string& dir, const std::string& user,
                                            const std::string& password) {
    std::unique_ptr<TokenServer> t(new TokenServer());
    t->user_ = user;
    t->password_ = password;
    t->certFile_ = dir + "/token.crt";
    // Makes a self-signed P-256 certificate valid for two days. With -nodes the key is written
    // unencrypted, so PEM_read_PrivateKey loads it without a passphrase callback.
    auto r = Sh({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", dir + "/token.key", "-out", t->certFile_, "-days", "2", "-subj", "/CN=kr-token-signer"});
    if (r.exitCode != 0) {
      LastError() = "openssl failed: " + r.err;
      return nullptr;
    }
    FILE* kf = std::fopen((dir + "/token.key").c_str(), "r");
    t->key_ = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    std::fclose(kf);
    FILE* cf = std::fopen(t->certFile_.c_str(), "r");
    X509* cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
    std::fclose(cf);
    unsigned char* der = nullptr;
    // With der set to nullptr, i2d_X509 allocates the buffer itself, which is freed right after
    // the DER bytes are copied.
    int len = i2d_X509(cert, &der);
    t->certDer_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
    // setup() returns only once the server is running, so Realm() already holds the bound port.
    t->setup();
    return t;
  }

  // stop() comes first because listen_after_bind in thread_ only returns after the server stops,
  // so join would otherwise block.
  ~TokenServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    if (key_) EVP_PKEY_free(key_);
  }

  // Pass this as Options::tokenRealm; the /token path matches the routes registered in setup().
  std::string Realm() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  const std::string& CertFile() const { return certFile_; }
  int Requests() const { return requests_.load(); }
  // The next n tokens grant nothing (as an expired or revoked token would).
  void GrantNothingNext(int n) { emptyNext_ = n; }
  // The Authorization header of the last token request ("" when none was sent).
  std::string LastAuthorization() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lastAuth_;
  }

 private:
  TokenServer() = default;

  void setup() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before any check, so rejected requests are included.
      ++requests_;
      {
        std::lock_guard<std::mutex> lk(mu_);
        lastAuth_ = req.get_header_value("Authorization");
      }
      bool authenticated = false;
      // A POST is always treated as a refresh-token grant; a wrong token gets 401 and never falls
      // back to basic credentials.
      if (req.method == "POST") {
        authenticated = req.get_param_value("grant_type") == "refresh_token" &&
                        req.get_param_value("refresh_token") == kRefreshToken;
        if (!authenticated) {
          res.status = 401;
          res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"invalid refresh token"}]})",
                          "application/json");
          return;
        }
      } else if (req.has_header("Authorization")) {
        // Compared as an exact header string. A request with no Authorization header is not
        // rejected: it continues as anonymous.
        std::string want = "Basic " + text::Base64Encode(user_ + ":" + password_);
        if (req.get_header_value("Authorization") != want) {
          res.status = 401;
          res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"invalid username or password"}]})",
                          "application/json");
          return;
        }
        authenticated = true;
      }
      nlohmann::json access = nlohmann::json::array();
      // Each scope parameter becomes one access entry, and the requested actions are ignored. For
      // "repository:public/app:pull", a is 10 and b is 21, so type is "repository" and name is
      // "public/app". Taking the last colon keeps inner colons in the name.
      for (size_t i = 0; i < req.get_param_value_count("scope"); ++i) {
        // repository:NAME:ACTIONS
        std::string scope = req.get_param_value("scope", i);
        size_t a = scope.find(':'), b = scope.rfind(':');
        if (a == std::string::npos || a == b) continue;
        std::string name = scope.substr(a + 1, b - a - 1);
        std::vector<std::string> actions;
        // During the GrantNothingNext window the entries are still listed, but with empty action
        // lists.
        if (emptyNext_ > 0) {
          // no actions
        } else if (authenticated) {
          actions = {"pull", "push"};
        } else if (name.rfind("public/", 0) == 0) {
          actions = {"pull"};
        }
        access.push_back({{"type", scope.substr(0, a)}, {"name", name}, {"actions", actions}});
      }
      // Decremented once per request however many scopes it held, so n counts token responses.
      if (emptyNext_ > 0) --emptyNext_;
      std::string token = sign(access);
      // The same JWT goes in both "token" and "access_token". expires_in matches the 300 s added
      // to exp in sign().
      res.set_content(nlohmann::json{{"token", token}, {"access_token", token}, {"expires_in", 300}}.dump(),
                      "application/json");
    };
    server_.Get("/token", handle);
    server_.Post("/token", handle);
    // Binds a free port first so port_ is known, then serves on the thread; the wait below keeps
    // early requests from being refused.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::string sign(const nlohmann::json& access) {
    unsigned char rnd[12];
    // 12 random bytes give a 16-character jti.
    for (auto& c : rnd) c = static_cast<unsigned char>(std::rand());
    nlohmann::json header = {{"alg", "ES256"}, {"typ", "JWT"},
                             {"x5c", {text::Base64Encode(certDer_)}}};
    // nbf lies 10 s in the past, so a token is accepted as soon as it is issued.
    long now = static_cast<long>(std::time(nullptr));
    nlohmann::json claims = {{"iss", kIssuer}, {"sub", user_}, {"aud", kService}, {"exp", now + 300},
                             {"nbf", now - 10}, {"iat", now}, {"jti", Base64Url(rnd, sizeof rnd)},
                             {"access", access}};
    std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
    unsigned char md[32];
    unsigned int mdLen = 0;
    // The SHA-256 digest is signed directly, so the signing context sets no message digest.
    EVP_Digest(input.data(), input.size(), md, &mdLen, EVP_sha256(), nullptr);
    // JWS wants r||s, 32 bytes each, not DER.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    EVP_PKEY_sign_init(ctx);
    size_t sigLen = 0;
    // The first call only reports the maximum length. The second sets the real sigLen, which can
    // be shorter because DER lengths vary.
    EVP_PKEY_sign(ctx, nullptr, &sigLen, md, mdLen);
    std::vector<unsigned char> der(sigLen);
    EVP_PKEY_sign(ctx, der.data(), &sigLen, md, mdLen);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sigLen));
    unsigned char rs[64];
    // BN_bn2binpad left-pads r and s to 32 bytes each, so a short value still fills its fixed half
    // of rs.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
    ECDSA_SIG_free(sig);
    return input + "." + Base64Url(rs, sizeof rs);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // certDer_ holds raw DER bytes; sign() puts their standard Base64 form into the x5c header.
  std::string user_, password_, certFile_, certDer_;
  EVP_PKEY* key_ = nullptr;
  std::atomic<int> requests_{0};
  // Token responses left that grant no actions; see GrantNothingNext.
  std::atomic<int> emptyNext_{0};
  mutable std::mutex mu_;
  std::string lastAuth_;
};

// Serves files under a directory over plain HTTP: the target of the registry's
// blob redirects (its storage root). Records the Authorization headers it saw.
class BlobServer {
 public:
  // The handler copies root_ under mu_ and then reads the file outside the lock, so SetRoot can
  // change it while requests are served.
  explicit BlobServer(std::string root) : root_(std::move(root)) {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string root;
      {
        std::lock_guard<std::mutex> lk(mu_);
        ++requests_;
        if (req.has_header("Authorization")) authorizations_.push_back(req.get_header_value("Authorization"));
        root = root_;
      }
      // The request path is appended to the root as is: a redirect to BaseURL plus a storage path
      // maps onto the registry's Root(). A missing file gets an empty 404.
      std::ifstream f(root + req.path, std::ios::binary);
      if (!f) {
        res.status = 404;
        return;
      }
      // The whole file is read into memory.
      res.set_content(std::string(std::istreambuf_iterator<char>(f), {}), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~BlobServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The root is only known once the registry exists.
  void SetRoot(std::string root) {
    // Swapped under mu_, so each request sees either the old root or the new one.
    std::lock_guard<std::mutex> lk(mu_);
    root_ = std::move(root);
  }
  // Ends with "/" and is meant for Options::redirectBaseURL.
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  std::vector<std::string> Authorizations() const {
    std::lock_guard<std::mutex> lk(mu_);
    return authorizations_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string root_;
  mutable std::mutex mu_;
  // A plain int, guarded by mu_ together with authorizations_.
  int requests_ = 0;
  std::vector<std::string> authorizations_;
};

}  // namespace registrytest
