#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/oci/credentials.h"
#include "platform/oci/manifest.h"
#include "platform/oci/reference.h"
#include "tests/support/run_binary.h"

namespace {

TEST(ParseReference, CompletesAndSplitsLikeCommonClients) {
  struct Case {
    const char* in;
    const char* registry;
    const char* repository;
    const char* tag;
    const char* digest;
  };
  const std::string d = "sha256:" + std::string(64, 'a');
  const Case cases[] = {
      {"ubuntu", "index.docker.io", "library/ubuntu", "latest", ""},
      {"ubuntu:22.04", "index.docker.io", "library/ubuntu", "22.04", ""},
      {"docker.io/foo/bar", "index.docker.io", "foo/bar", "latest", ""},
      {"localhost/foo", "localhost", "foo", "latest", ""},
      {"127.0.0.1:5000/dist/k8s:v1.33.1", "127.0.0.1:5000", "dist/k8s", "v1.33.1", ""},
      {"127.0.0.1:5000/dist/k8s", "127.0.0.1:5000", "dist/k8s", "latest", ""},
      {"registry.example.com/a/b/c:t", "registry.example.com", "a/b/c", "t", ""},
  };
  for (const auto& c : cases) {
    auto r = oci::ParseReference(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->registry, c.registry) << c.in;
    EXPECT_EQ(r->repository, c.repository) << c.in;
    EXPECT_EQ(r->tag, c.tag) << c.in;
    EXPECT_EQ(r->digest, c.digest) << c.in;
  }
  auto byDigest = oci::ParseReference("127.0.0.1:5000/dist/k8s:v1@" + d);
  ASSERT_TRUE(byDigest);
  EXPECT_EQ(byDigest->digest, d);
  EXPECT_EQ(byDigest->tag, "");
  EXPECT_EQ(byDigest->String(), "127.0.0.1:5000/dist/k8s@" + d);
  EXPECT_EQ(byDigest->Name(), "127.0.0.1:5000/dist/k8s");
}

TEST(ParseReference, RefusesMalformedReferences) {
  for (const char* bad : {"", "Upper/Case", "repo@sha256:abc", "repo@md5:" "0123", "a//b", "repo:bad tag", "repo:-x",
                          "a@b@c", "host:5000/../x"}) {
    EXPECT_FALSE(oci::ParseReference(bad)) << bad;
  }
  EXPECT_FALSE(oci::ParseReference("ubuntu", /*strict=*/true));
}

TEST(ParseReference, LoopbackRegistries) {
  EXPECT_TRUE(oci::IsLoopbackRegistry("localhost:5000"));
  EXPECT_TRUE(oci::IsLoopbackRegistry("127.0.0.1:5000"));
  EXPECT_TRUE(oci::IsLoopbackRegistry("[::1]:5000"));
  EXPECT_FALSE(oci::IsLoopbackRegistry("127.0.0.1.example.com"));
  EXPECT_FALSE(oci::IsLoopbackRegistry("registry.example.com"));
}

TEST(Manifest, DecodesIndexEntriesAndRefusesBrokenDocuments) {
  auto idx = oci::ParseIndex(R"({"schemaVersion":2,"manifests":[
    {"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:1","size":3,
     "platform":{"os":"windows","architecture":"amd64","os.version":"10.0"}},
    {"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:2","size":3}]})");
  ASSERT_TRUE(idx) << idx.error().Message();
  ASSERT_EQ(idx->manifests.size(), 2u);
  ASSERT_TRUE(idx->manifests[0].platform);
  EXPECT_EQ(idx->manifests[0].platform->os, "windows");
  EXPECT_EQ(idx->manifests[0].platform->osVersion, "10.0");
  EXPECT_FALSE(idx->manifests[1].platform);
  EXPECT_FALSE(oci::ParseIndex("[1]"));
  EXPECT_FALSE(oci::ParseIndex(R"({"manifests":[{"size":1}]})"));
  EXPECT_FALSE(oci::ParseManifest(R"({"layers":[]})"));
  EXPECT_TRUE(oci::IsImageIndex(oci::kDockerManifestList));
  EXPECT_TRUE(oci::IsImageManifest(oci::kDockerManifest));
  EXPECT_FALSE(oci::IsImageManifest("application/json"));
}

// The default chain: DOCKER_CONFIG's config.json with auths and helpers.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("DOCKER_CONFIG", dir_.str().c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "bin");
    setenv("PATH", ((dir_.path() / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DOCKER_CONFIG");
    setenv("PATH", oldPath_.c_str(), 1);
  }
  void config(const std::string& text) { std::ofstream(dir_.path() / "config.json") << text; }
  void helper(const std::string& name, const std::string& script) {
    auto p = dir_.path() / "bin" / ("docker-credential-" + name);
    std::ofstream(p) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  testsupport::TempDir dir_;
  std::string oldPath_;
};

TEST_F(Credentials, ReadsAuthsEntriesByHost) {
  // "dXNlcjpwYTpzcw==" is user:pa:ss (the password may hold a colon).
  config(R"({"auths":{"https://reg.example.com/v1/":{"auth":"dXNlcjpwYTpzcw=="},
             "other.example.com":{"username":"u2","password":"p2"},
             "https://index.docker.io/v1/":{"identitytoken":"tok"}}})");
  auto kc = oci::DefaultKeychain();
  auto c = kc->Resolve("reg.example.com");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->username, "user");
  EXPECT_EQ(c->password, "pa:ss");
  c = kc->Resolve("other.example.com");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "u2");
  c = kc->Resolve("index.docker.io");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identityToken, "tok");
  c = kc->Resolve("unknown.example.com");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Anonymous());
}

TEST_F(Credentials, RunsHelpersAndKeepsSecretsOutOfErrors) {
  helper("good", "read server; printf '{\"ServerURL\":\"%s\",\"Username\":\"hu\",\"Secret\":\"hs-for-'\"$server\"'\"}' \"$server\"\n");
  helper("missing", "echo 'credentials not found in native keychain'; exit 1\n");
  helper("broken", "echo 'backend exploded'; exit 3\n");
  config(R"({"credHelpers":{"reg.example.com":"good","gone.example.com":"missing","bad.example.com":"broken"},
             "auths":{"bad.example.com":{"auth":"c2VjcmV0LXVzZXI6c2VjcmV0LXB3"}}})");
  auto kc = oci::DefaultKeychain();
  auto c = kc->Resolve("reg.example.com");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->username, "hu");
  EXPECT_EQ(c->password, "hs-for-reg.example.com");
  c = kc->Resolve("gone.example.com");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Anonymous());
  c = kc->Resolve("bad.example.com");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("docker-credential-broken"), std::string::npos) << c.error().Message();
  EXPECT_NE(c.error().Message().find("exit status 3"), std::string::npos) << c.error().Message();
  EXPECT_EQ(c.error().Message().find("secret"), std::string::npos);

  // credsStore serves every registry without its own helper.
  config(R"({"credsStore":"good"})");
  c = kc->Resolve("any.example.com:5000");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->password, "hs-for-any.example.com:5000");
}

TEST_F(Credentials, MissingConfigIsAnonymousAndBrokenConfigIsAnError) {
  auto c = oci::DefaultKeychain()->Resolve("reg.example.com");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Anonymous());
  config("{not json");
  c = oci::DefaultKeychain()->Resolve("reg.example.com");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("config.json"), std::string::npos);
  config(R"({"auths":{"reg.example.com":{"auth":"bm9jb2xvbg=="}}})");  // "nocolon"
  c = oci::DefaultKeychain()->Resolve("reg.example.com");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().find("bm9jb2xvbg"), std::string::npos);
}

}  // namespace
