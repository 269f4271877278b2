// The BuildKit baker end to end on a real engine (the docker daemon's), for
// each OS type, and its failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "baker/bakery/buildkit_baker.h"
#include "baker/bakery/dax_manifest.h"
#include "baker/docker/docker.h"
#include "platform/slog/slog.h"
#include "tests/servers/dockerd/dockerd_fixture.h"
#include "tests/support/files.h"

namespace docker {
namespace {

namespace fs = std::filesystem;

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = dockertest::Daemon::Start().release();
    registry_ = registrytest::Registry::Start().release();
    if (!daemon_ || !registry_) return;
    for (const char* l : {"base-ubuntu", "base-quarra", "base-rhel", "dist", "dist-nometa", "dist-number"}) {
      std::string ref = dockertest::PushLinuxImage(*registry_, l, std::string("kr/") + l + ":v1");
      if (ref.empty()) return;
      images_[l] = ref;
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete registry_;
  }

  void SetUp() override {
    ASSERT_TRUE(daemon_) << dockertest::LastError();
    ASSERT_TRUE(registry_) << registrytest::LastError();
    ASSERT_EQ(images_.size(), 6u) << dockertest::LastError();
    setenv("BUILDKIT_HOST", daemon_->BuildkitHost().c_str(), 1);
    setenv("KR_BUILDKIT_PACKAGE_NETWORK", "none", 1);  // the test daemon has no bridge
    oldDir_ = fs::current_path();
    fs::current_path(work_.path());
    fs::create_directories("cache");
    fs::create_directories("artifacts/img");
  }
  void TearDown() override {
    if (!oldDir_.empty()) fs::current_path(oldDir_);
  }

  bakery::BakeConfig config(const std::string& os, const std::string& version) {
    bakery::BakeConfig c;
    c.OSName = os;
    c.OSVersion = version;
    c.OSImage = images_["base-" + os];
    c.DiskSize = "21474836480";
    c.BakeryType = bakery::kBakeryTypeBuildkit;
    c.KubernetesDistributionImage = images_["dist"];
    c.ArtifactsDir = "artifacts/img";
    c.MetadataName = "v1.33.1---build.1-" + os;
    return c;
  }

  static dockertest::Daemon* daemon_;
  static registrytest::Registry* registry_;
  static std::map<std::string, std::string> images_;
  testsupport::TempDir work_;
  fs::path oldDir_;
};

dockertest::Daemon* PipelineTest::daemon_ = nullptr;
registrytest::Registry* PipelineTest::registry_ = nullptr;
std::map<std::string, std::string> PipelineTest::images_;

TEST_F(PipelineTest, EachOSBakesARootFileSystemShowingEveryLayer) {
  struct Case {
    std::string os, version, repoFile, caFile, packageCall;
  } cases[] = {
      {"ubuntu", "22.04", "etc/apt/sources.list.d/kr-extra.list", "usr/local/share/ca-certificates/kr-ca-roots.crt",
       "apt-get install -y --no-install-recommends jq=1.6"},
      {"quarra", "5.0", "etc/yum.repos.d/kr-extra.repo", "etc/pki/ca-trust/source/anchors/kr-ca-roots.crt",
       "tdnf install -y jq-1.6"},
      {"rhel", "9.4", "etc/yum.repos.d/kr-extra.repo", "etc/pki/ca-trust/source/anchors/kr-ca-roots.crt",
       "dnf install -y jq-1.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    auto cfg = config(c.os, c.version);
    cfg.CARoot = "-----BEGIN CERTIFICATE-----\nTEST\n-----END CERTIFICATE-----\n";
    cfg.Sysctls = {{"net.ipv4.ip_forward", "1"}, {"vm.max_map_count", "262144"}};
    cfg.KernelParameters = {{"audit", "1"}};
    v1alpha1::PackageSpec pkgs;
    pkgs.present = {{"jq", "1.6"}};
    pkgs.absent = {{"nano", ""}};
    cfg.CustomPackages = pkgs;
    v1alpha1::RepositorySpec repos;
    repos.debs = {{"extra", "http://repo.example/ubuntu", {"jammy"}, {"main", "universe"}}};
    v1alpha1::Repomd md;
    md.name = "extra";
    md.baseURL = "http://repo.example/rpm";
    md.priority = 10;
    repos.repomds = {md};
    cfg.CustomRepositorySpec = repos;
    v1alpha1::ServiceOpts ssh;
    ssh.name = "ssh.service";
    ssh.status = "enabled";
    ssh.mask = "unmasked";
    ssh.override_ = true;
    cfg.Services = {ssh};

    auto baker = bakery::NewBuildkitBaker();
    auto err = baker.Bake(bakery::Context::Background(), cfg);
    ASSERT_FALSE(err) << err.Message();

    // The work cache got the distribution's metadata; the temporary files are gone.
    EXPECT_NE(testsupport::ReadFile("cache/metadata/kubernetes_config.json").find("v1.33.1+build.1"), std::string::npos);
    EXPECT_FALSE(fs::exists("tmp-dir-metadata"));
    EXPECT_FALSE(fs::exists("tmp-local-state-metadata.tar"));

    std::string readErr;
    auto t = dockertest::ReadTar("artifacts/img/" + RootFSTarName(c.os, c.version), &readErr);
    ASSERT_EQ(readErr, "");
    ASSERT_FALSE(t.empty());
    std::string calls = t["var/lib/stand-in-calls"].data;
    auto called = [&](const std::string& s) { return calls.find(s + "\n") != std::string::npos; };

    // Services, in order.
    EXPECT_LT(calls.find("systemctl unmask ssh.service\n"), calls.find("systemctl enable ssh.service --force\n"));
    // The common system layer.
    EXPECT_EQ(t["etc/ostrel-tools/tools.conf"].data, files::kToolsConf);
    EXPECT_EQ(t["opt/log_redirect.sh"].perm, 0755u);
    EXPECT_EQ(t["etc/logrotate.d/messages"].perm, 0755u);
    EXPECT_EQ(t["etc/systemd/journald.conf"].data, files::kJournaldConf);
    EXPECT_EQ(t["var/lib/containerd"].type, tar::EntryType::kDirectory);
    EXPECT_EQ(t["var/log/kubernetes/audit"].type, tar::EntryType::kDirectory);
    EXPECT_NE(t["etc/login.defs"].data.find("PASS_MAX_DAYS -1\n"), std::string::npos);
    for (const char* cmd : {"systemctl enable logredirector.service", "systemctl enable cishardening.service",
                            "systemctl enable logrotate.timer"}) {
      EXPECT_TRUE(called(cmd)) << cmd;
    }
    // The distribution layer, merged over the system: its files win, its metadata is not in the image.
    EXPECT_EQ(t["etc/kr-release"].data, "from the distribution\n");
    EXPECT_EQ(t["usr/bin/kubectl"].perm, 0755u);
    EXPECT_FALSE(t.count("metadata"));
    // The common Kubernetes layer.
    EXPECT_EQ(t["usr/lib/systemd/system/docker.service"].linkname, "/etc/systemd/system/containerd.service");
    EXPECT_EQ(t["usr/bin/ctr"].linkname, "/usr/local/bin/ctr");
    EXPECT_EQ(t["usr/bin/critest"].linkname, "/usr/local/bin/critest");
    EXPECT_EQ(t["usr/share/bash-completion/completions/kubectl"].data, "# kubectl completion for bash\n");
    EXPECT_EQ(t["usr/share/bash-completion/completions/crictl"].data, "# crictl completion for bash\n");
    EXPECT_LT(calls.find("systemctl enable containerd\n"), calls.find("systemctl disable containerd.service\n"));
    EXPECT_TRUE(called("systemctl enable kubelet") && called("systemctl enable registry"));
    // The OS customisation.
    EXPECT_TRUE(t.count(c.repoFile)) << c.repoFile;
    EXPECT_EQ(t[c.caFile].data, cfg.CARoot);
    EXPECT_EQ(t["etc/sysctl.d/99-kr-image.conf"].data,
              "# Kernel settings of the image configuration.\nnet.ipv4.ip_forward = 1\nvm.max_map_count = 262144\n");
    EXPECT_TRUE(called(c.packageCall)) << calls;
    EXPECT_TRUE(t.count("var/lib/stand-in-packages/jq"));
    if (c.os == "ubuntu") {
      EXPECT_NE(t["etc/default/grub.d/99-kr-kernel-parameters.cfg"].data.find("audit=1"), std::string::npos);
      EXPECT_TRUE(called("update-ca-certificates"));
    } else {
      EXPECT_TRUE(called("grubby --update-kernel=ALL --args=audit=1"));
      EXPECT_TRUE(called("update-ca-trust extract"));
    }
    // The sysprep layer.
    EXPECT_TRUE(called("cloud-init clean --machine-id"));
    EXPECT_EQ(t["etc/machine-id"].data, "");
    EXPECT_EQ(t["etc/hostname"].data, "localhost.local\n");
    EXPECT_EQ(t["etc/hosts"].data, files::kHosts);
    EXPECT_EQ(t["var/log/lastlog"].perm, 0664u);
    EXPECT_EQ(t["var/log/wtmp"].data, "");
    EXPECT_EQ(t["var/log/boot.log"].data, "");
    EXPECT_TRUE(t.count("etc/ssh/sshd_config"));
    for (const char* gone : {"etc/cloud/cloud-init.disabled", "etc/netplan/50-cloud-init.yaml", "etc/ssh/ssh_host_rsa_key",
                             "root/.ssh/authorized_keys", "var/log/syslog.1", "swapfile", "root/.bash_history"}) {
      EXPECT_FALSE(t.count(gone)) << gone;
    }

    auto m = bakery::openManifestFile("artifacts/img/manifest.json");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->OSName, c.os);
    EXPECT_EQ(m->KubernetesSemver, "v1.33.1+build.1");
    EXPECT_EQ(m->ContainerdVersion, "v2.0.4");
    EXPECT_EQ(m->KubernetesTypedVersion, "v1.33.1+build.1-" + c.os);
    EXPECT_EQ(testsupport::ReadFile("artifacts/img/manifest.json").find("snapshot_update_number\":\"789\"") != std::string::npos,
              c.os == "quarra");
  }
}

TEST_F(PipelineTest, DistributionFaults) {
  auto baker = bakery::NewBuildkitBaker();
  auto cfg = config("ubuntu", "22.04");

  cfg.KubernetesDistributionImage = images_["dist-nometa"];
  auto err = baker.Bake(bakery::Context::Background(), cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(
                "error baking kubernetes image: error creating raw kubernetes state from kubernetes distribution: "
                "error copying metadata from Kubernetes Distribution state: error copying metadata from kubernetes "
                "distribution to local filesystem: error building local state to copy from llb state: error solving "
                "docker template: ",
                0),
            0u)
      << err.Message();
  // The failed copy leaves its temporary folder, which stops the next copy.
  ASSERT_TRUE(fs::exists("tmp-dir-metadata"));
  cfg.KubernetesDistributionImage = images_["dist"];
  err = baker.Bake(bakery::Context::Background(), cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error baking kubernetes image: error creating raw kubernetes state from kubernetes distribution: error "
            "copying metadata from Kubernetes Distribution state: error creating tmp directory for metadata: mkdir "
            "tmp-dir-metadata: file exists");
  fs::remove_all("tmp-dir-metadata");
  fs::remove("tmp-local-state-metadata.tar");

  cfg.KubernetesDistributionImage = images_["dist-number"];
  err = baker.Bake(bakery::Context::Background(), cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error baking kubernetes image: error unmarshaling kubernetes_config.json in map: json: cannot unmarshal "
            "number into Go value of type string");
}

TEST_F(PipelineTest, FailingStepIsNamedWithItsOutput) {
  auto baker = bakery::NewBuildkitBaker();
  auto cfg = config("rhel", "9.4");
  v1alpha1::ServiceOpts bad;
  bad.name = "broken.service";
  bad.status = "enabled";
  cfg.Services = {bad};
  // The stand-in systemctl fails for this one service.
  cfg.OSImage = images_["base-rhel"];
  auto st = bakery::CustomiseServices(cfg.Services, "rhel", State::Image(cfg.OSImage).Mkfile(
      "/usr/bin/systemctl", 0755, "#!/bin/sh\necho \"unit $2 not found\" >&2\nexit 5\n"));
  ASSERT_TRUE(st);
  auto res = BuildState(bakery::Context::Background(), "out.tar", {}, *st);
  ASSERT_FALSE(res);
  const auto& msg = res.error().Message();
  EXPECT_EQ(msg.rfind("error solving docker template: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("step \"systemctl enable broken.service\" failed"), std::string::npos) << msg;
  EXPECT_NE(msg.find("unit broken.service not found"), std::string::npos) << msg;
  EXPECT_TRUE(fs::exists("out.tar"));  // left in place
}

TEST_F(PipelineTest, ProgressGoesToStandardErrorOnlyAtDebug) {
  struct Sink : slog::Writer {
    void Write(std::string_view) override {}
  };
  auto old = slog::Default();
  auto run = [&](slog::Level level) {
    slog::SetDefault(slog::Logger(std::make_shared<slog::TextHandler>(std::make_shared<Sink>(),
                                                                      slog::HandlerOptions{.level = level})));
    testing::internal::CaptureStderr();
    auto res = BuildState(bakery::Context::Background(), "p.tar", {},
                          State::Image(images_["base-ubuntu"]).Run("echo progress-line"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(res) << res.error().Message();
    return err;
  };
  std::string info = run(slog::LevelInfo);
  std::string debug = run(slog::LevelDebug);
  slog::SetDefault(old);
  EXPECT_EQ(info, "");
  EXPECT_NE(debug.find("[Baking p.tar layer] echo progress-line"), std::string::npos) << debug;
  EXPECT_NE(debug.find(" progress-line\n"), std::string::npos) << debug;
}

TEST(LocalMounts, SrcHidesDisksArchivesAndWorkFolders) {
  testsupport::TempDir d;
  auto old = fs::current_path();
  fs::current_path(d.path());
  fs::create_directories("files/a");
  fs::create_directories("mount");
  fs::create_directories("tmp-dir-metadata");
  for (const char* f : {"disk.vmdk", "x.tar", "keep.yaml", "files/a/b", "mount/m"}) std::ofstream(f) << "x";
  auto mounts = createLocalMountsMap({"tmp-dir-metadata"});
  fs::current_path(old);
  ASSERT_TRUE(mounts);
  auto src = buildkit::WalkFS(mounts->at("src"));
  ASSERT_TRUE(src);
  std::vector<std::string> paths;
  for (const auto& e : *src) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"files", "keep.yaml", "mount", "tmp-dir-metadata"}));
  auto named = buildkit::WalkFS(mounts->at("tmp-dir-metadata"));
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->at(0).path, "tmp-dir-metadata");
}

}  // namespace
}  // namespace docker
