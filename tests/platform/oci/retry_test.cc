// Transient registry failures are retried with backoff: a server on 127.0.0.1
// that answers each connection from a script (reset the connection, answer
// with a status, or serve the manifest) and counts the requests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/oci/digest.h"
#include "platform/oci/oci.h"
#include "platform/oci/transport.h"

namespace {

const std::string kManifest =
    R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
    R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:)" +
    std::string(64, 'a') + R"(","size":2},"layers":[]})";

// Serves /v2/ with 200 and every other request from `script`, one entry per
// connection: "reset", a status such as "503" (with Retry-After when written
// "503+2"), or "ok" (the manifest). After the script: "ok".
class ScriptedRegistry {
 public:
  explicit ScriptedRegistry(std::vector<std::string> script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRegistry() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  int ManifestRequests() const { return manifestRequests_; }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (req[0] == '\x16') break;  // a TLS handshake: this server speaks plain HTTP only
      }
      if (req.empty() || req[0] == '\x16') {
        close(c);
        continue;
      }
      bool ping = req.find(" /v2/ ") != std::string::npos;
      std::string action = "ok";
      if (!ping) {
        int i = manifestRequests_++;
        if (i < static_cast<int>(script_.size())) action = script_[i];
      }
      if (action == "reset") {
        linger l{1, 0};  // close with a reset instead of an orderly shutdown
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(c);
        continue;
      }
      std::string resp;
      if (ping || action == "ok") {
        std::string body = ping ? "{}" : kManifest;
        std::string type = ping ? "application/json" : "application/vnd.oci.image.manifest.v1+json";
        resp = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nDocker-Content-Digest: " + oci::Sha256Digest(body) + "\r\nConnection: close\r\n\r\n" + body;
      } else {
        std::string status = action.substr(0, action.find('+'));
        std::string extra;
        if (action.find('+') != std::string::npos) extra = "Retry-After: " + action.substr(action.find('+') + 1) + "\r\n";
        std::string body = R"({"errors":[{"code":"UNAVAILABLE","message":"try later"}]})";
        resp = "HTTP/1.1 " + status + " Busy\r\nContent-Type: application/json\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }

  std::vector<std::string> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> manifestRequests_{0};
  std::thread thread_;
};

class Retries : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = oci::internal::Retries();
    oci::internal::Retries().clock = &clock_;
  }
  void TearDown() override { oci::internal::Retries() = saved_; }
  Result<oci::Descriptor> head(const ScriptedRegistry& reg) {
    auto ref = oci::ParseReference(reg.Host() + "/dist/k8s:v1");
    EXPECT_TRUE(ref);
    return oci::Head(*ref, {});
  }
  clk::Fake clock_;
  oci::internal::RetryPolicy saved_;
};

TEST_F(Retries, TransientFailuresAreRetriedWithGrowingDelays) {
  struct Case {
    std::vector<std::string> script;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  using ms = std::chrono::milliseconds;
  const Case cases[] = {
      {{"503", "429", "502", "504"}, {ms(500), ms(1000), ms(2000), ms(4000)}},
      {{"reset", "reset"}, {ms(500), ms(1000)}},
      // A longer Retry-After is honoured.
      {{"503+3"}, {ms(3000)}},
  };
  for (const auto& c : cases) {
    ScriptedRegistry reg(c.script);
    clk::Fake clock;
    oci::internal::Retries().clock = &clock;
    auto d = head(reg);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(reg.ManifestRequests(), static_cast<int>(c.script.size()) + 1);
    std::vector<clk::Duration> want(c.sleeps.begin(), c.sleeps.end());
    EXPECT_EQ(clock.Sleeps(), want) << c.script[0];
  }
}

TEST_F(Retries, PersistentFailureEndsAfterFiveAttemptsWithTheLastAnswer) {
  ScriptedRegistry reg({"503", "503", "503", "503", "503", "ok"});
  auto d = head(reg);
  ASSERT_FALSE(d);
  EXPECT_EQ(reg.ManifestRequests(), 5);
  EXPECT_NE(d.error().Message().find("503"), std::string::npos) << d.error().Message();
}

TEST_F(Retries, OtherFailuresAreNotRetried) {
  ScriptedRegistry reg({"404", "ok"});
  auto d = head(reg);
  ASSERT_FALSE(d);
  EXPECT_EQ(reg.ManifestRequests(), 1);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

}  // namespace
