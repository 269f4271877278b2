#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "tests/servers/kube_fixture.h"

using kubetest::Cert;
using kubetest::ReadFile;

namespace {

class HttpTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new kubetest::ApiServer({"--basic", "alice:s3cret"}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path) { return server_->URL() + path; }
  static kubetest::ApiServer* server_;
};
kubetest::ApiServer* HttpTLS::server_ = nullptr;

TEST_F(HttpTLS, ClientCertificateFromMemoryAndFromFiles) {
  http::Client mem({.tls = {.caPEM = ReadFile(Cert("ca.crt")), .certPEM = ReadFile(Cert("client.crt")),
                            .keyPEM = ReadFile(Cert("client.key"))}});
  auto r = mem.Get(url("/version"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"gitVersion\""), std::string::npos);

  http::Client files({.tls = {.caFile = Cert("ca.crt"), .certFile = Cert("client.crt"), .keyFile = Cert("client.key")}});
  auto f = files.Get(url("/version"));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->status, 200);
  EXPECT_NE(server_->Log().find("GET /version auth=cert:kr-test-user"), std::string::npos);
}

TEST_F(HttpTLS, BearerAndBasicAuthorisation) {
  http::Client c({.tls = {.caFile = Cert("ca.crt")}});
  http::Request bearer{.url = url("/version")};
  bearer.SetBearerToken("good-token");
  auto b = c.Do(bearer);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->status, 200);

  http::Request basic{.url = url("/version")};
  basic.SetBasicAuth("alice", "s3cret");
  EXPECT_EQ(c.Do(basic)->status, 200);

  basic.SetBasicAuth("alice", "wrong");
  auto denied = c.Do(basic);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status, 401);
}

TEST_F(HttpTLS, VerificationFailuresHaveClearTexts) {
  struct Case {
    const char* name;
    http::TLSConfig tls;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unknown CA", {.caFile = Cert("other-ca.crt")}, "x509: certificate signed by unknown authority"},
      {"wrong server name", {.caFile = Cert("ca.crt"), .serverName = "other.test"},
       "x509: certificate is not valid for other.test"},
      {"client cert of another CA", {.caFile = Cert("ca.crt"), .certFile = Cert("other-client.crt"),
                                     .keyFile = Cert("other-client.key")},
       "certificate"},  // the alert ("unknown certificate authority") or the hang-up that follows it
      {"missing CA file", {.caFile = "/no/such/ca.crt"}, "open /no/such/ca.crt: no such file or directory"},
  };
  for (const auto& c : cases) {
    http::Client client({.tls = c.tls});
    auto r = client.Get(url("/version"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message().rfind("Get \"" + url("/version") + "\": ", 0), 0u) << r.error().Message();
  }
}

TEST_F(HttpTLS, InsecureSkipVerifyAndServerName) {
  http::Client insecure({.tls = {.insecureSkipVerify = true}});
  auto r = insecure.Get(url("/version"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 401);  // reached the server, which wants credentials

  // The certificate names kube.test; reaching it by address with that name works.
  http::Client named({.tls = {.caFile = Cert("ca.crt"), .serverName = "kube.test"}});
  auto n = named.Get(url("/version"));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->status, 401);
}

TEST_F(HttpTLS, ClientsShareAConnectionOnlyWithTheSameTLSSettings) {
  auto peer = [](http::Client& c) {
    auto r = c.Get(url("/__test/peer"));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->body : std::string("failed");
  };
  http::ClientOptions alice{.tls = {.caFile = Cert("ca.crt"), .certFile = Cert("client.crt"), .keyFile = Cert("client.key")}};
  auto first = std::make_unique<http::Client>(alice);
  std::string port = peer(*first);
  first.reset();  // the connection outlives the client that opened it
  http::Client again(alice);
  EXPECT_EQ(peer(again), port);

  // Another identity, other trust or no verification never rides on it.
  http::Client anonymous({.tls = {.caFile = Cert("ca.crt")}});
  EXPECT_NE(peer(anonymous), port);
  http::Client insecure({.tls = {.certFile = Cert("client.crt"), .keyFile = Cert("client.key"), .insecureSkipVerify = true}});
  EXPECT_NE(peer(insecure), port);
  EXPECT_EQ(peer(again), port);
}

TEST_F(HttpTLS, StreamsBodyAndCancels) {
  http::Client c({.tls = {.caFile = Cert("ca.crt"), .certFile = Cert("client.crt"), .keyFile = Cert("client.key")}});
  size_t got = 0;
  int status = 0;
  http::Request req{.url = url("/__test/bytes?n=3000000")};
  req.onHeaders = [&](int s, const http::Headers&) { status = s; };
  req.onBody = [&](std::string_view chunk) {
    got += chunk.size();
    return true;
  };
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, 3000000u);
  EXPECT_TRUE(r->body.empty());

  http::Request stop{.url = url("/__test/bytes?n=3000000")};
  stop.onBody = [](std::string_view) { return false; };
  auto s = c.Do(stop);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("body callback aborted"), std::string::npos);

  http::Request slow{.url = url("/__test/sleep?ms=3000")};
  std::thread canceller([tok = slow.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tok.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto cr = c.Do(slow);
  canceller.join();
  ASSERT_FALSE(cr.ok());
  EXPECT_NE(cr.error().Message().find("context canceled"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  http::Request timed{.url = url("/__test/sleep?ms=3000"), .timeout = std::chrono::milliseconds(200)};
  auto tr = c.Do(timed);
  ASSERT_FALSE(tr.ok());
  EXPECT_NE(tr.error().Message().find("Client.Timeout exceeded"), std::string::npos) << tr.error().Message();

  // The connection is still usable after the failures.
  auto again = c.Get(url("/version"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->status, 200);
}

TEST(HttpPlain, RedirectsHeadersAndRefusedConnections) {
  kubetest::ApiServer plain({"--plain"}, false);
  std::string base = "http://127.0.0.1:" + std::to_string(plain.Port());
  http::Client c;
  http::Request req{.url = base + "/__test/redirect?to=/__test/headers"};
  req.headers.Set("X-Probe", "42");
  auto r = c.Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, base + "/__test/headers");
  EXPECT_NE(r->body.find("\"X-Probe\":\"42\""), std::string::npos) << r->body;

  http::Client noFollow({.followRedirects = false});
  auto nr = noFollow.Get(base + "/__test/redirect?to=/x");
  ASSERT_TRUE(nr.ok());
  EXPECT_EQ(nr->status, 302);
  EXPECT_EQ(nr->headers.Get("location"), "/x");

  auto h = c.Head(base + "/version");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());

  int closed = kubetest::ClosedPort();
  std::string target = "http://127.0.0.1:" + std::to_string(closed) + "/version";
  auto refused = c.Get(target);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Get \"" + target + "\": dial tcp 127.0.0.1:" + std::to_string(closed) +
                                           ": connect: connection refused");
}

// What an attacker's server or document could turn against the client: bodies
// without end, silence, header injection through values, passwords in URLs.
TEST(HttpPlain, BoundsAndRefusals) {
  kubetest::ApiServer plain({"--plain"}, false);
  std::string base = "http://127.0.0.1:" + std::to_string(plain.Port());

  http::Client capped({.maxBodyBytes = 1000});
  auto big = capped.Get(base + "/__test/bytes?n=5000");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message(),
            "Get \"" + base + "/__test/bytes?n=5000\": http: response body too large (limit 1000 bytes)");
  size_t streamed = 0;
  http::Request stream{.url = base + "/__test/bytes?n=5000", .maxBodyBytes = 2000};
  stream.onBody = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto sr = capped.Do(stream);
  ASSERT_FALSE(sr.ok());
  EXPECT_LE(streamed, 2000u);
  auto small = capped.Get(base + "/__test/bytes?n=1000");
  ASSERT_TRUE(small.ok()) << small.error().Message();
  EXPECT_EQ(small->body.size(), 1000u);

  http::Client watchful({.lowSpeedTime = std::chrono::milliseconds(1000)});
  auto start = std::chrono::steady_clock::now();
  auto silent = watchful.Get(base + "/__test/sleep?ms=5000");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().Message(),
            "Get \"" + base + "/__test/sleep?ms=5000\": net/http: request canceled (nothing received for 1s)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));

  for (const std::string& bad : std::vector<std::string>{"t\r\nX-Injected: 1", "t\nX-Injected: 1", std::string("t\0x", 3), "t\x1b[2J"}) {
    http::Request req{.url = base + "/__test/headers"};
    req.headers.Set("Authorization", "Bearer " + bad);
    auto r = watchful.Do(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "Get \"" + base + "/__test/headers\": net/http: invalid header field value for \"Authorization\"");
  }
  EXPECT_EQ(plain.Log().find("/__test/headers"), std::string::npos) << "nothing was sent";

  int closed = kubetest::ClosedPort();
  std::string withPassword = "http://alice:s3cret@127.0.0.1:" + std::to_string(closed) + "/version";
  auto refused = watchful.Get(withPassword);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("Get \"http://alice:xxxxx@127.0.0.1:" + std::to_string(closed) + "/version\": ", 0),
            0u) << refused.error().Message();
}

TEST(HttpURL, RedactionHidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:pass@host:6443/p?q=1", "https://user:xxxxx@host:6443/p?q=1"},
      {"https://user@host/", "https://user@host/"},
      {"https://:pw@host", "https://:xxxxx@host"},
      {"https://host/path@x:y", "https://host/path@x:y"},
      {"https://u:p:q@h", "https://u:xxxxx@h"},
      {"host:6443", "host:6443"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::RedactURL(c.in), c.want) << c.in;
}

TEST(HttpProxy, EnvironmentRules) {
  setenv("HTTPS_PROXY", "http://proxy.corp:3128", 1);
  setenv("HTTP_PROXY", "http://plain-proxy.corp:3128", 1);
  setenv("NO_PROXY", "internal.corp,.svc,10.0.0.0/8,example.org:8443", 1);
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://api.example.com/x", "http://proxy.corp:3128"},
      {"http://api.example.com/x", "http://plain-proxy.corp:3128"},
      {"https://127.0.0.1:6443/version", ""},
      {"https://localhost:6443/version", ""},
      {"https://internal.corp/x", ""},
      {"https://a.b.internal.corp/x", ""},
      {"https://kube.svc/x", ""},
      {"https://10.1.2.3:6443/x", ""},
      {"https://11.1.2.3:6443/x", "http://proxy.corp:3128"},
      {"https://example.org:8443/x", ""},
      {"https://example.org/x", "http://proxy.corp:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ProxyFromEnvironment(c.url), c.want) << c.url;
  setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(http::ProxyFromEnvironment("https://api.example.com/x"), "");
  unsetenv("HTTPS_PROXY");
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  EXPECT_EQ(http::ProxyFromEnvironment("https://api.example.com/x"), "");
}

TEST(HttpProxy, ExplicitProxyIsUsed) {
  // A proxy that refuses connections proves that the request went to it.
  int closed = kubetest::ClosedPort();
  http::Client c({.proxyURL = "http://127.0.0.1:" + std::to_string(closed)});
  auto r = c.Get("http://api.example.invalid/version");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("proxyconnect tcp"), std::string::npos) << r.error().Message();
}

}  // namespace
