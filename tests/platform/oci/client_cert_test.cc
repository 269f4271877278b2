// A registry that accepts only clients with a certificate from its CA: the
// client finds the CA and its own certificate in ~/.docker/certs.d/HOST/
// (ca.crt, client.cert, client.key), as registry clients do.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/oci/digest.h"
#include "platform/oci/oci.h"
#include "platform/oci/transport.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;

const std::string kManifest =
    R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
    R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:)" +
    std::string(64, 'a') + R"(","size":2},"layers":[]})";

TEST(RegistryClientCertificate, ComesFromTheCertsDFolderOfThatRegistry) {
  testsupport::TempDir tmp;
  std::string pki = (tmp.path() / "pki").string();
  ASSERT_EQ(std::system(("bash '" + std::string(KR_OCI_GEN_CERTS) + "' '" + pki + "' >/dev/null").c_str()), 0);

  httplib::SSLServer server((pki + "/server.crt").c_str(), (pki + "/server.key").c_str(),
                            (pki + "/ca.crt").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/v2/", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server.Get("/v2/dist/k8s/manifests/v1", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Docker-Content-Digest", oci::Sha256Digest(kManifest));
    res.set_content(kManifest, "application/vnd.oci.image.manifest.v1+json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::string host = "127.0.0.1:" + std::to_string(port);
  fs::path certs = tmp.path() / ".docker" / "certs.d" / host;
  fs::create_directories(certs);
  fs::copy_file(pki + "/ca.crt", certs / "ca.crt");
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  setenv("HOME", tmp.str().c_str(), 1);
  setenv("DOCKER_CONFIG", tmp.str().c_str(), 1);
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  auto ref = oci::ParseReference(host + "/dist/k8s:v1");
  ASSERT_TRUE(ref);

  // Trusted, but without a certificate of its own the client is turned away.
  // The refusal may look like a dropped connection, which is retried: on a
  // fake clock, so that the backoff costs nothing here.
  clk::Fake clock;
  oci::internal::RetryPolicy saved = oci::internal::Retries();
  oci::internal::Retries().clock = &clock;
  auto refused = oci::Get(*ref, {});
  EXPECT_FALSE(refused);

  fs::copy_file(pki + "/client.crt", certs / "client.cert");
  fs::copy_file(pki + "/client.key", certs / "client.key");
  auto m = oci::Get(*ref, {});
  EXPECT_TRUE(m) << m.error().Message();

  oci::internal::Retries() = saved;
  setenv("HOME", savedHome.c_str(), 1);
  unsetenv("DOCKER_CONFIG");
  server.stop();
  t.join();
}

}  // namespace
