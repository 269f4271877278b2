// The registry client against Debian's docker-registry on 127.0.0.1, filled by
// skopeo from generated OCI layouts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/oci/digest.h"
#include "platform/oci/oci.h"
#include "tests/servers/registry/registry_fixture.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

oci::Reference parseRef(const std::string& text) {
  auto r = oci::ParseReference(text);
  EXPECT_TRUE(r) << text;
  return *r;
}

// The digest of the index entry for os/arch.
std::string entryDigest(const oci::Reference& r, const std::string& os, const std::string& arch) {
  auto m = oci::Get(r, {});
  EXPECT_TRUE(m) << m.error().Message();
  auto idx = oci::ParseIndex(m->raw);
  EXPECT_TRUE(idx);
  for (const auto& e : idx->manifests) {
    if (e.platform && e.platform->os == os && e.platform->architecture == arch) return e.digest;
  }
  ADD_FAILURE() << "no " << os << "/" << arch << " entry";
  return "";
}

class PlainRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = registrytest::Registry::Start();
    ASSERT_TRUE(reg_) << registrytest::LastError();
    // An empty Docker configuration: anonymous access.
    setenv("DOCKER_CONFIG", tmp_.str().c_str(), 1);
  }
  void TearDown() override { unsetenv("DOCKER_CONFIG"); }
  std::string host() const { return reg_->Host(); }
  std::unique_ptr<registrytest::Registry> reg_;
  testsupport::TempDir tmp_;
};

TEST_F(PlainRegistry, GetAndHeadDescribeIndexesAndManifests) {
  ASSERT_TRUE(reg_->Push("multi", "dist/multi:v1")) << registrytest::LastError();
  auto r = parseRef(host() + "/dist/multi:v1");
  auto m = oci::Get(r, {});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->descriptor.mediaType, oci::kOCIIndex);
  EXPECT_EQ(m->descriptor.digest, oci::Sha256Digest(m->raw));
  auto idx = oci::ParseIndex(m->raw);
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->manifests.size(), 3u);
  EXPECT_FALSE(idx->manifests[2].platform);

  auto h = oci::Head(r, {});
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->digest, m->descriptor.digest);
  EXPECT_EQ(h->mediaType, oci::kOCIIndex);

  auto one = oci::Get(r.WithDigest(idx->manifests[1].digest), {});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_TRUE(oci::IsImageManifest(one->descriptor.mediaType));
  EXPECT_EQ(one->descriptor.digest, idx->manifests[1].digest);
}

TEST_F(PlainRegistry, UnknownTagsAndRepositoriesGiveTheRegistrysText) {
  ASSERT_TRUE(reg_->Push("single", "dist/single:v1")) << registrytest::LastError();
  auto tag = oci::Get(parseRef(host() + "/dist/single:nope"), {});
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().Message(),
            "GET http://" + host() + "/v2/dist/single/manifests/nope: MANIFEST_UNKNOWN: manifest unknown");
  auto repo = oci::Get(parseRef(host() + "/dist/none:v1"), {});
  ASSERT_FALSE(repo);
  // This registry answers an unknown repository like an unknown tag.
  EXPECT_EQ(repo.error().Message(),
            "GET http://" + host() + "/v2/dist/none/manifests/v1: MANIFEST_UNKNOWN: manifest unknown");
  auto head = oci::Head(parseRef(host() + "/dist/single:nope"), {});
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().Message().find("404"), std::string::npos) << head.error().Message();
}

TEST_F(PlainRegistry, PullAppliesLayersInOrderWithWhiteouts) {
  ASSERT_TRUE(reg_->Push("dist", "dist/k8s:v1.33.1")) << registrytest::LastError();
  auto r = parseRef(host() + "/dist/k8s:v1.33.1");
  std::string win = entryDigest(r, "windows", "amd64");
  fs::path out = tmp_.path() / "cache" / "kubernetes";
  fs::create_directories(out / "stale");
  std::ofstream(out / "stale" / "old.txt") << "left from an earlier pull";

  std::mutex mu;
  std::map<int, oci::LayerProgress> last;
  oci::PullOptions opts;
  opts.progress = [&](const oci::LayerProgress& p) {
    std::lock_guard<std::mutex> lk(mu);
    last[p.index] = p;
  };
  auto err = oci::Pull(r.WithDigest(win), out.string(), opts);
  ASSERT_FALSE(err) << err.Message();

  EXPECT_FALSE(fs::exists(out / "stale")) << "the directory is re-created";
  // The second layer's kubernetes_config.json replaced the first one's.
  EXPECT_NE(testsupport::ReadFile(out / "metadata" / "kubernetes_config.json").find("v1.33.1+build.1"), std::string::npos);
  EXPECT_TRUE(fs::exists(out / "metadata" / "release-config.yaml"));
  for (const char* f : {"k/kubelet.exe", "k/kubeadm.exe", "k/kubectl.exe", "k/CloudbaseInitSetup_x64.msi",
                        "k/nssm.exe", "k/registry.exe", "k/registry.tar.gz", "containerd/containerd.exe",
                        "containerd/ctr.exe", "containerd/containerd-shim-runhcs-v1.exe"}) {
    EXPECT_TRUE(fs::is_regular_file(out / f)) << f;
  }
  EXPECT_FALSE(fs::exists(out / "k" / "obsolete.exe")) << "whited out by the second layer";
  EXPECT_FALSE(fs::exists(out / "k" / ".wh.obsolete.exe"));
  EXPECT_FALSE(fs::exists(out / "k" / "old" / "leftover.txt")) << "opaque directory";
  EXPECT_TRUE(fs::exists(out / "k" / "old" / "fresh.txt"));
  EXPECT_FALSE(fs::exists(out / "k" / "old" / ".wh..wh..opq"));
  // No download leftovers beside the target.
  for (const auto& e : fs::directory_iterator(out.parent_path())) {
    EXPECT_EQ(e.path().filename(), "kubernetes") << e.path();
  }
  ASSERT_EQ(last.size(), 2u);
  for (const auto& [i, p] : last) {
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.bytes, p.total);
    EXPECT_EQ(p.count, 2);
  }

  // A second pull of another image replaces everything.
  ASSERT_TRUE(reg_->Push("zstd", "dist/zstd:v1")) << registrytest::LastError();
  err = oci::Pull(parseRef(host() + "/dist/zstd:v1"), out.string(), {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testsupport::ReadFile(out / "z" / "hello.txt"), "zstd layer\n");
  EXPECT_FALSE(fs::exists(out / "k"));
}

TEST_F(PlainRegistry, PullRefusesIndexesAndArtifactsWithoutTouchingTheDirectory) {
  ASSERT_TRUE(reg_->Push("multi", "dist/multi:v1")) << registrytest::LastError();
  ASSERT_TRUE(reg_->Push("artifact", "dist/artifact:v1")) << registrytest::LastError();
  fs::path out = tmp_.path() / "out";
  fs::create_directories(out);
  std::ofstream(out / "keep.txt") << "keep";
  auto err = oci::Pull(parseRef(host() + "/dist/multi:v1"), out.string(), {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is an image index"), std::string::npos) << err.Message();
  err = oci::Pull(parseRef(host() + "/dist/artifact:v1"), out.string(), {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is not a container image"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(out / "keep.txt"));
}

TEST_F(PlainRegistry, PullFailsOnUnsafeNamesCorruptAndTruncatedBlobs) {
  fs::path out = tmp_.path() / "out";
  ASSERT_TRUE(reg_->Push("unsafe", "dist/unsafe:v1")) << registrytest::LastError();
  auto err = oci::Pull(parseRef(host() + "/dist/unsafe:v1"), out.string(), {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("../escape.txt"), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(tmp_.path() / "escape.txt"));

  // Corrupt the stored layer of one image (same length), truncate another's.
  ASSERT_TRUE(reg_->Push("single", "dist/single:v1")) << registrytest::LastError();
  ASSERT_TRUE(reg_->Push("zstd", "dist/zstd:v1")) << registrytest::LastError();
  auto layerOf = [&](const std::string& repo) {
    auto m = oci::Get(parseRef(host() + repo), {});
    EXPECT_TRUE(m);
    auto man = oci::ParseManifest(m->raw);
    EXPECT_TRUE(man);
    return man->layers.at(0).digest;
  };
  std::string corrupt = layerOf("/dist/single:v1");
  std::string path = reg_->BlobPath(corrupt);
  std::string bytes = testsupport::ReadFile(path);
  bytes[bytes.size() / 2] ^= 0x55;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  err = oci::Pull(parseRef(host() + "/dist/single:v1"), out.string(), {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("digest mismatch"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find(corrupt), std::string::npos) << err.Message();

  std::string trunc = layerOf("/dist/zstd:v1");
  fs::resize_file(reg_->BlobPath(trunc), fs::file_size(reg_->BlobPath(trunc)) - 7);
  err = oci::Pull(parseRef(host() + "/dist/zstd:v1"), out.string(), {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("truncated"), std::string::npos) << err.Message();
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".out.layers-"), std::string::npos) << "download files left";
  }
}

TEST_F(PlainRegistry, RegistryDownIsAClearError) {
  std::string h = host();
  reg_->Stop();
  auto m = oci::Get(parseRef(h + "/dist/single:v1"), {});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("connection refused"), std::string::npos) << m.error().Message();
  EXPECT_NE(m.error().Message().find(h), std::string::npos) << m.error().Message();
}

// TLS with htpasswd basic authentication.
class AuthRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    registrytest::Options o;
    o.tls = true;
    reg_ = registrytest::Registry::Start(o);
    ASSERT_TRUE(reg_) << registrytest::LastError();
    ASSERT_TRUE(reg_->Push("dist", "dist/k8s:v1.33.1")) << registrytest::LastError();
    setenv("DOCKER_CONFIG", tmp_.str().c_str(), 1);
    setenv("SSL_CERT_FILE", reg_->CAFile().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DOCKER_CONFIG");
    unsetenv("SSL_CERT_FILE");
  }
  void creds(const std::string& user, const std::string& password) {
    std::string auth = user + ":" + password;
    std::string b64 = testsupport::Run("/usr/bin/env", {"sh", "-c", "printf %s \"$0\" | base64 -w0", auth}).out;
    std::ofstream(tmp_.path() / "config.json") << R"({"auths":{")" << reg_->Host() << R"(":{"auth":")" << b64
                                               << R"("}}})";
  }
  std::unique_ptr<registrytest::Registry> reg_;
  testsupport::TempDir tmp_;
};

TEST_F(AuthRegistry, PullsWithCredentialsFromTheDockerConfig) {
  creds(reg_->options().user, reg_->options().password);
  auto r = parseRef(reg_->Host() + "/dist/k8s:v1.33.1");
  std::string win = entryDigest(r, "windows", "amd64");
  fs::path out = tmp_.path() / "kubernetes";
  auto err = oci::Pull(r.WithDigest(win), out.string(), {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::exists(out / "k" / "kubelet.exe"));
}

TEST_F(AuthRegistry, WrongOrMissingCredentialsAndUntrustedCertificatesFail) {
  auto r = parseRef(reg_->Host() + "/dist/k8s:v1.33.1");
  auto m = oci::Get(r, {});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("UNAUTHORIZED"), std::string::npos) << m.error().Message();

  creds(reg_->options().user, "not-the-Pa55word");
  m = oci::Get(r, {});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("UNAUTHORIZED"), std::string::npos) << m.error().Message();
  EXPECT_EQ(m.error().Message().find("not-the-Pa55word"), std::string::npos);

  creds(reg_->options().user, reg_->options().password);
  unsetenv("SSL_CERT_FILE");
  m = oci::Get(r, {});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("certificate"), std::string::npos) << m.error().Message();
  EXPECT_EQ(m.error().Message().find(reg_->options().password), std::string::npos);
}

}  // namespace

// Without SSL_CERT_FILE the registry's CA is found where registry clients look
// for it: the per-registry folder ~/.docker/certs.d/HOST/ca.crt, or a folder
// that SSL_CERT_DIR lists.
TEST_F(AuthRegistry, RegistryCAFromCertsDFolderOrSSLCertDir) {
  creds(reg_->options().user, reg_->options().password);
  unsetenv("SSL_CERT_FILE");
  auto r = parseRef(reg_->Host() + "/dist/k8s:v1.33.1");
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";

  fs::path home = tmp_.path() / "home";
  fs::create_directories(home / ".docker" / "certs.d" / reg_->Host());
  fs::copy_file(reg_->CAFile(), home / ".docker" / "certs.d" / reg_->Host() / "ca.crt");
  setenv("HOME", home.c_str(), 1);
  auto m = oci::Get(r, {});
  EXPECT_TRUE(m) << m.error().Message();

  // Another host's folder does not count.
  fs::rename(home / ".docker" / "certs.d" / reg_->Host(), home / ".docker" / "certs.d" / "127.0.0.1:1");
  m = oci::Get(r, {});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("certificate"), std::string::npos) << m.error().Message();

  fs::path dir = tmp_.path() / "certs";
  fs::create_directories(dir);
  fs::copy_file(reg_->CAFile(), dir / "registry-ca.pem");
  setenv("SSL_CERT_DIR", (tmp_.path() / "missing").string().append(":").append(dir.string()).c_str(), 1);
  m = oci::Get(r, {});
  EXPECT_TRUE(m) << m.error().Message();

  unsetenv("SSL_CERT_DIR");
  setenv("HOME", savedHome.c_str(), 1);
}
