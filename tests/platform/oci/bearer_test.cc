// The bearer-token challenge flow against docker-registry in token mode, with
// a token server of our own that signs the registry's JWTs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/oci/oci.h"
#include "tests/servers/registry/token_server.h"

namespace {

namespace fs = std::filesystem;

class BearerRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens_ = registrytest::TokenServer::Start(tmp_.str(), user_, password_);
    ASSERT_TRUE(tokens_) << registrytest::LastError();
    registrytest::Options o;
    o.user = user_;
    o.password = password_;
    o.tokenRealm = tokens_->Realm();
    o.tokenCertFile = tokens_->CertFile();
    reg_ = registrytest::Registry::Start(o);
    ASSERT_TRUE(reg_) << registrytest::LastError();
    ASSERT_TRUE(reg_->Push("dist", "dist/k8s:v1.33.1")) << registrytest::LastError();
    ASSERT_TRUE(reg_->Push("single", "public/single:v1")) << registrytest::LastError();
    fs::create_directories(tmp_.path() / "docker");
    setenv("DOCKER_CONFIG", (tmp_.path() / "docker").c_str(), 1);
  }
  void TearDown() override { unsetenv("DOCKER_CONFIG"); }

  void config(const std::string& entry) {
    std::ofstream(tmp_.path() / "docker" / "config.json", std::ios::trunc)
        << R"({"auths":{")" << reg_->Host() << R"(":)" << entry << "}}";
  }
  void basic(const std::string& user, const std::string& password) {
    config(R"({"username":")" + user + R"(","password":")" + password + R"("})");
  }
  oci::Reference ref(const std::string& repo) { return *oci::ParseReference(reg_->Host() + "/" + repo); }

  // Pulls the windows/amd64 image of the distribution index.
  errors::Error pullWindows() {
    auto idx = oci::Get(ref("dist/k8s:v1.33.1"), {});
    if (!idx) return idx.error();
    auto parsed = oci::ParseIndex(idx->raw);
    std::string digest;
    for (const auto& e : parsed->manifests) {
      if (e.platform && e.platform->os == "windows") digest = e.digest;
    }
    return oci::Pull(ref("dist/k8s:v1.33.1").WithDigest(digest), (tmp_.path() / "out").string(), {});
  }

  std::string user_ = "kr-bearer";
  std::string password_ = "b3arer-Pa55";
  testsupport::TempDir tmp_;
  std::unique_ptr<registrytest::TokenServer> tokens_;
  std::unique_ptr<registrytest::Registry> reg_;
};

TEST_F(BearerRegistry, BasicCredentialsBuyATokenForThePull) {
  basic(user_, password_);
  int before = tokens_->Requests();
  auto err = pullWindows();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::is_regular_file(tmp_.path() / "out" / "k" / "kubelet.exe"));
  EXPECT_GT(tokens_->Requests(), before);
  EXPECT_EQ(tokens_->LastAuthorization().rfind("Basic ", 0), 0u);
}

TEST_F(BearerRegistry, ARefusedTokenIsReplacedOnce) {
  basic(user_, password_);
  tokens_->GrantNothingNext(1);
  int before = tokens_->Requests();
  auto m = oci::Get(ref("dist/k8s:v1.33.1"), {});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(tokens_->Requests(), before + 2);

  // A token that stays useless is not fetched again and again.
  tokens_->GrantNothingNext(100);
  before = tokens_->Requests();
  m = oci::Get(ref("dist/k8s:v1.33.1"), {});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("UNAUTHORIZED"), std::string::npos) << m.error().Message();
  EXPECT_EQ(tokens_->Requests(), before + 2);
}

TEST_F(BearerRegistry, RefreshTokensArePostedToTheRealm) {
  config(std::string(R"({"identitytoken":")") + registrytest::TokenServer::kRefreshToken + R"("})");
  auto err = pullWindows();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(tokens_->LastAuthorization(), "");
}

TEST_F(BearerRegistry, AnonymousTokensOnlyReachPublicRepositories) {
  auto pub = oci::Get(ref("public/single:v1"), {});
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_TRUE(oci::IsImageManifest(pub->descriptor.mediaType));
  auto priv = oci::Get(ref("dist/k8s:v1.33.1"), {});
  ASSERT_FALSE(priv);
  EXPECT_NE(priv.error().Message().find("UNAUTHORIZED"), std::string::npos) << priv.error().Message();
}

TEST_F(BearerRegistry, WrongCredentialsFailAtTheTokenServerWithoutShowingThem) {
  basic(user_, "wrong-Pa55");
  auto m = oci::Get(ref("dist/k8s:v1.33.1"), {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "fetching bearer token: GET " + tokens_->Realm() + ": UNAUTHORIZED: invalid username or password");
  config(R"({"identitytoken":"stale"})");
  m = oci::Get(ref("dist/k8s:v1.33.1"), {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "fetching bearer token: POST " + tokens_->Realm() + ": UNAUTHORIZED: invalid refresh token");
  EXPECT_EQ(m.error().Message().find("stale"), std::string::npos);
}

}  // namespace

namespace {

// Blob downloads that the registry redirects to another server.
TEST(BlobRedirect, FollowedWithoutCarryingCredentialsAlong) {
  testsupport::TempDir tmp;
  auto tokens = registrytest::TokenServer::Start(tmp.str(), "kr-redirect", "r3direct-Pa55");
  ASSERT_TRUE(tokens) << registrytest::LastError();
  registrytest::BlobServer blobs("");
  registrytest::Options o;
  o.user = "kr-redirect";
  o.password = "r3direct-Pa55";
  o.tokenRealm = tokens->Realm();
  o.tokenCertFile = tokens->CertFile();
  o.redirectBaseURL = blobs.BaseURL();
  auto reg = registrytest::Registry::Start(o);
  ASSERT_TRUE(reg) << registrytest::LastError();
  blobs.SetRoot(reg->Root());
  ASSERT_TRUE(reg->Push("zstd", "dist/zstd:v1")) << registrytest::LastError();
  fs::create_directories(tmp.path() / "docker");
  std::ofstream(tmp.path() / "docker" / "config.json")
      << R"({"auths":{")" << reg->Host() << R"(":{"username":"kr-redirect","password":"r3direct-Pa55"}}})";
  setenv("DOCKER_CONFIG", (tmp.path() / "docker").c_str(), 1);

  auto err = oci::Pull(*oci::ParseReference(reg->Host() + "/dist/zstd:v1"), (tmp.path() / "out").string(), {});
  unsetenv("DOCKER_CONFIG");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "out" / "z" / "hello.txt"));
  EXPECT_GE(blobs.Requests(), 1);
  EXPECT_TRUE(blobs.Authorizations().empty()) << blobs.Authorizations().front();
}

TEST(BlobRedirect, FromHTTPSToPlainHTTPIsRefused) {
  testsupport::TempDir tmp;
  registrytest::BlobServer blobs("");
  registrytest::Options o;
  o.tls = true;
  o.redirectBaseURL = blobs.BaseURL();
  auto reg = registrytest::Registry::Start(o);
  ASSERT_TRUE(reg) << registrytest::LastError();
  blobs.SetRoot(reg->Root());
  ASSERT_TRUE(reg->Push("zstd", "dist/zstd:v1")) << registrytest::LastError();
  std::ofstream(tmp.path() / "config.json")
      << R"({"auths":{")" << reg->Host() << R"(":{"username":")" << o.user << R"(","password":")" << o.password
      << R"("}}})";
  setenv("DOCKER_CONFIG", tmp.str().c_str(), 1);
  setenv("SSL_CERT_FILE", reg->CAFile().c_str(), 1);
  auto err = oci::Pull(*oci::ParseReference(reg->Host() + "/dist/zstd:v1"), (tmp.path() / "out").string(), {});
  unsetenv("DOCKER_CONFIG");
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("refusing a redirect from HTTPS to plain HTTP"), std::string::npos) << err.Message();
  EXPECT_EQ(blobs.Requests(), 0);
}

}  // namespace
