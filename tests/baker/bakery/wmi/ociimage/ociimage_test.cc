// The distribution image fetch against Debian's docker-registry on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "baker/bakery/wmi/ociimage/ociimage.h"
#include "platform/oci/oci.h"
#include "platform/slog/slog.h"
#include "tests/servers/registry/registry_fixture.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// Collects the structured log lines.
class LogCapture : public slog::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(line);
  }
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class RecordingSink : public ociimage::Logger {
 public:
  void Logf(std::string_view format, const std::vector<strfmt::Arg>& values) override {
    lines.push_back(strfmt::Format(format, values));
  }
  std::vector<std::string> lines;
};

TEST(LevelLogger, PassesByLevelWithPrefixes) {
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {"t 1", "d 2", "Warning: w 3", "Error: e 4", "l 5"}},
      {1, {"d 2", "Warning: w 3", "Error: e 4", "l 5"}},
      {2, {"Warning: w 3", "Error: e 4", "l 5"}},
      {3, {"Error: e 4", "l 5"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    ociimage::LevelLogger l(sink, c.level);
    l.Tracef("t %d", {strfmt::ToArg(1)});
    l.Debugf("d %d", {strfmt::ToArg(2)});
    l.Warnf("w %d", {strfmt::ToArg(3)});
    l.Errorf("e %d", {strfmt::ToArg(4)});
    l.Logf("l %d", {strfmt::ToArg(5)});
    EXPECT_EQ(sink->lines, c.want) << "level " << c.level;
    EXPECT_EQ(l.Level(), c.level);
  }
  ociimage::NewNoopLogger()->Logf("dropped %s", {strfmt::ToArg("x")});
}

TEST(IsDigestReference, LooksAfterTheLastAt) {
  EXPECT_TRUE(ociimage::isDigestReference("reg.example.com/repo@sha256:0123"));
  EXPECT_TRUE(ociimage::isDigestReference("a@b@c:d"));
  EXPECT_FALSE(ociimage::isDigestReference("reg.example.com:5000/repo:v1"));
  EXPECT_FALSE(ociimage::isDigestReference("reg.example.com/repo:tag@latest"));
  EXPECT_FALSE(ociimage::isDigestReference("repo@sha256:x@nocolon"));
}

TEST(LayerProgressLog, AtMostOncePerSecondPerLayer) {
  auto capture = std::make_shared<LogCapture>();
  slog::Logger old = slog::Default();
  slog::SetDefault(slog::Logger(std::make_shared<slog::TextHandler>(capture)));
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ociimage::LayerProgressLog log([&t] { return t; });
  auto report = [&](int layer, int64_t bytes, bool done = false) {
    log(oci::LayerProgress{layer, 2, "sha256:l" + std::to_string(layer), bytes, 1000, done});
  };
  report(0, 10);
  report(0, 20);   // same instant: dropped
  report(1, 5);    // another layer has its own budget
  t += std::chrono::milliseconds(999);
  report(0, 30);   // still within the second: dropped
  t += std::chrono::milliseconds(1);
  report(0, 40);
  report(0, 1000, true);
  slog::SetDefault(old);

  std::string text = capture->text();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("msg=\"downloading layer\""), 3u) << text;
  EXPECT_NE(text.find("msg=\"downloading layer\" layer=1/2 digest=sha256:l0 bytes=10 total=1000"), std::string::npos);
  EXPECT_NE(text.find("layer=2/2 digest=sha256:l1 bytes=5 total=1000"), std::string::npos);
  EXPECT_NE(text.find("bytes=40 total=1000"), std::string::npos);
  EXPECT_EQ(text.find("bytes=20"), std::string::npos);
  EXPECT_EQ(text.find("bytes=30"), std::string::npos);
  EXPECT_NE(text.find("msg=\"downloaded layer\" layer=1/2 digest=sha256:l0 bytes=1000"), std::string::npos) << text;
}

class FakeIndex : public ociimage::ImageIndex {
 public:
  explicit FakeIndex(Result<oci::Index> idx) : idx_(std::move(idx)) {}
  Result<oci::Index> IndexManifest() const override { return idx_; }

 private:
  Result<oci::Index> idx_;
};

oci::Descriptor entry(const std::string& digest, const std::string& os, const std::string& arch) {
  oci::Descriptor d;
  d.digest = digest;
  if (!os.empty()) d.platform = oci::Platform{os, arch, "", ""};
  return d;
}

TEST(FindPlatformDigest, FirstExactWindowsAmd64EntryWins) {
  auto c = ociimage::NewClient();
  oci::Index idx;
  idx.manifests = {entry("sha256:l", "linux", "amd64"), entry("sha256:none", "", ""),
                   entry("sha256:W", "Windows", "amd64"), entry("sha256:w1", "windows", "amd64"),
                   entry("sha256:w2", "windows", "amd64")};
  idx.manifests[3].platform->osVersion = "10.0.20348.1";
  auto d = c.findPlatformDigest(FakeIndex(idx));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, "sha256:w1");

  idx.manifests = {entry("sha256:l", "linux", "amd64"), entry("sha256:none", "", ""),
                   entry("sha256:a", "linux", "arm64"), entry("sha256:w", "windows", "arm64")};
  d = c.findPlatformDigest(FakeIndex(idx));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(),
            "no image found for platform windows/amd64; available platforms: [linux/amd64 linux/arm64 windows/arm64]");

  d = c.findPlatformDigest(FakeIndex(errors::New("boom")));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "getting index manifest: boom");
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = registrytest::Registry::Start(opts());
    ASSERT_TRUE(reg_) << registrytest::LastError();
    for (auto [layout, repo] : {std::pair{"multi", "dist/multi:v1"}, {"nowin", "dist/nowin:v1"},
                                {"single", "dist/single:v1"}, {"dist", "dist/k8s:v1.33.1"}}) {
      ASSERT_TRUE(reg_->Push(layout, repo)) << registrytest::LastError();
    }
    setenv("DOCKER_CONFIG", tmp_.str().c_str(), 1);
    log_ = std::make_shared<LogCapture>();
    slog::HandlerOptions ho;
    ho.level = slog::LevelDebug;
    oldLogger_ = std::make_unique<slog::Logger>(slog::Default());
    slog::SetDefault(slog::Logger(std::make_shared<slog::TextHandler>(log_, ho)));
  }
  void TearDown() override {
    unsetenv("DOCKER_CONFIG");
    if (oldLogger_) slog::SetDefault(*oldLogger_);
  }
  virtual registrytest::Options opts() { return {}; }
  std::string host() const { return reg_->Host(); }

  // The digest of an index entry, read with the registry client directly.
  std::string entryDigest(const std::string& repo, size_t i) {
    auto m = oci::Get(*oci::ParseReference(host() + "/" + repo), {});
    EXPECT_TRUE(m) << m.error().Message();
    return oci::ParseIndex(m->raw)->manifests.at(i).digest;
  }

  std::unique_ptr<registrytest::Registry> reg_;
  testsupport::TempDir tmp_;
  std::shared_ptr<LogCapture> log_;
  std::unique_ptr<slog::Logger> oldLogger_;
};

TEST_F(Fetch, ResolvesTheWindowsImageOfIndexesAndSingleImagesAsTheyAre) {
  auto c = ociimage::NewClient();
  auto r = c.resolvePlatformSpecificImage(host() + "/dist/multi:v1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, host() + "/dist/multi@" + entryDigest("dist/multi:v1", 1));
  EXPECT_NE(log_->text().find("msg=\"resolved multi-arch image to platform-specific digest\" platform=windows/amd64 ref=" + *r),
            std::string::npos)
      << log_->text();

  auto single = oci::Get(*oci::ParseReference(host() + "/dist/single:v1"), {});
  ASSERT_TRUE(single);
  r = c.resolvePlatformSpecificImage(host() + "/dist/single:v1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, host() + "/dist/single@" + single->descriptor.digest);  // built for linux/arm64: not checked

  r = c.resolvePlatformSpecificImage(host() + "/dist/nowin:v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "finding platform-specific image: no image found for platform windows/amd64; available platforms: "
            "[linux/amd64 linux/arm64]");

  r = c.resolvePlatformSpecificImage(host() + "/dist/multi:nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fetching image descriptor: GET http://" + host() +
                                     "/v2/dist/multi/manifests/nope: MANIFEST_UNKNOWN: manifest unknown");

  r = c.resolvePlatformSpecificImage("Bad/Ref");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("parsing image reference \"Bad/Ref\": ", 0), 0u) << r.error().Message();

  // A digest reference is used as is: no registry is asked.
  std::string byDigest = host() + "/dist/multi@" + entryDigest("dist/multi:v1", 0);
  reg_->Stop();
  r = c.resolvePlatformSpecificImage(byDigest);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, byDigest);
}

TEST_F(Fetch, PullAndDecompressUnpacksTheDistributionIntoTheCache) {
  fs::path cache = tmp_.path() / "cache";
  fs::create_directories(cache / "kubernetes" / "old");
  auto err = ociimage::NewClient().PullAndDecompress(host() + "/dist/k8s:v1.33.1", cache.string());
  ASSERT_FALSE(err) << err.Message();
  fs::path k = cache / "kubernetes";
  EXPECT_FALSE(fs::exists(k / "old"));
  std::string cfg = testsupport::ReadFile(k / "metadata" / "kubernetes_config.json");
  EXPECT_NE(cfg.find("\"kubernetes\":\"v1.33.1+build.1\""), std::string::npos) << cfg;
  for (const char* f : {"k/kubelet.exe", "k/nssm.exe", "k/registry.tar.gz", "k/CloudbaseInitSetup_x64.msi",
                        "containerd/containerd.exe", "containerd/crictl.exe", "metadata/release-config.yaml"}) {
    EXPECT_TRUE(fs::is_regular_file(k / f)) << f;
  }
  EXPECT_FALSE(fs::exists(k / "k" / "obsolete.exe"));
  EXPECT_FALSE(fs::exists(k / "platform.txt")) << "the linux/amd64 entry must not be pulled";

  std::string logs = log_->text();
  for (const std::string& want : std::vector<std::string>
       {"level=INFO msg=\"pulling OCI image\" image=" + host() + "/dist/k8s:v1.33.1 platform=windows/amd64",
        "level=DEBUG msg=\"resolved image reference\" original=" + host() + "/dist/k8s:v1.33.1 resolved=" + host() +
            "/dist/k8s@sha256:",
        std::string("level=INFO msg=\"downloaded layer\" layer=2/2 digest=sha256:"),
        "level=INFO msg=\"successfully pulled and extracted OCI image\" output=" + cache.string()}) {
    EXPECT_NE(logs.find(want), std::string::npos) << want << "\n" << logs;
  }
}

TEST_F(Fetch, PullAndDecompressWrapsEveryFailure) {
  auto c = ociimage::NewClient();
  fs::path cache = tmp_.path() / "cache";
  auto err = c.PullAndDecompress(host() + "/dist/nowin:v1", cache.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error resolving image reference: finding platform-specific image: no image found for platform "
            "windows/amd64; available platforms: [linux/amd64 linux/arm64]");

  // The digest of an index is used as is, and the pull refuses it.
  auto idx = oci::Get(*oci::ParseReference(host() + "/dist/multi:v1"), {});
  ASSERT_TRUE(idx);
  err = c.PullAndDecompress(host() + "/dist/multi@" + idx->descriptor.digest, cache.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error pulling and extracting image: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("is an image index"), std::string::npos) << err.Message();

  std::string h = host();
  reg_->Stop();
  err = c.PullAndDecompress(h + "/dist/k8s:v1.33.1", cache.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error resolving image reference: fetching image descriptor: ", 0), 0u)
      << err.Message();
  EXPECT_NE(err.Message().find("connection refused"), std::string::npos) << err.Message();
}

class FetchWithAuth : public Fetch {
 protected:
  registrytest::Options opts() override {
    registrytest::Options o;
    o.tls = true;
    return o;
  }
};

TEST_F(FetchWithAuth, PullAndDecompressUsesTheDefaultCredentialChain) {
  setenv("SSL_CERT_FILE", reg_->CAFile().c_str(), 1);
  // A credential helper found on PATH serves this registry.
  fs::create_directories(tmp_.path() / "bin");
  fs::path helper = tmp_.path() / "bin" / "docker-credential-kr-test";
  std::ofstream(helper) << "#!/bin/sh\ncat >/dev/null\nprintf '{\"Username\":\"%s\",\"Secret\":\"%s\"}' '"
                        << reg_->options().user << "' '" << reg_->options().password << "'\n";
  fs::permissions(helper, fs::perms::owner_all);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", ((tmp_.path() / "bin").string() + ":" + oldPath).c_str(), 1);
  std::ofstream(tmp_.path() / "config.json") << R"({"credHelpers":{")" << host() << R"(":"kr-test"}})";

  fs::path cache = tmp_.path() / "cache";
  auto err = ociimage::NewClient().PullAndDecompress(host() + "/dist/k8s:v1.33.1", cache.string());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(fs::is_regular_file(cache / "kubernetes" / "k" / "kubelet.exe"));

  // Without credentials the registry's refusal comes through; no secret is shown anywhere.
  std::ofstream(tmp_.path() / "config.json", std::ios::trunc) << "{}";
  err = ociimage::NewClient().PullAndDecompress(host() + "/dist/k8s:v1.33.1", cache.string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("UNAUTHORIZED: authentication required"), std::string::npos) << err.Message();
  EXPECT_EQ(log_->text().find(reg_->options().password), std::string::npos);
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
