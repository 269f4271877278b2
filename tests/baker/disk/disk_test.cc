// The Windows disk orchestration end to end on the Linux host backend: a test
// installation ISO holding a WIM whose boot manager is the stand-in UEFI
// guest, the distribution image in a local registry, the first boot in QEMU
// under a scaled host clock. The disk is read back with independent tools
// (qemu-img, sfdisk, ntfs-3g's tools, mtools), never with our own code.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "baker/bakery/wmi/interrupt.h"
#include "baker/bakery/wmi/settings.h"
#include "baker/bakery/wmi/templates.h"
#include "baker/bakery/wmi/unattend.h"
#include "baker/disk/disk.h"
#include "platform/quantity/quantity.h"
#include "platform/winhost/backend.h"
#include "platform/xml/xml.h"
#include "tests/fixtures/windows-node/node_fixtures.h"

namespace {

namespace fs = std::filesystem;

using namespace nodefixtures;

std::unique_ptr<registrytest::Registry>& registry() {
  static std::unique_ptr<registrytest::Registry> r;
  return r;
}

// One line of the host trace.
std::vector<nlohmann::json> readTrace(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

// Serves the guest tools installer over HTTP on 127.0.0.1.
class InstallerServer {
 public:
  InstallerServer() {
    server_.Get("/gtools.exe", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("MZ downloaded guest tools installer\n", "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~InstallerServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class CreateDiskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every host wait runs 10 times faster: the 30-minute deadline is 3 minutes,
    // the 30-second state poll 3 s.
    setenv("KR_HOST_TIME_SCALE", "0.1", 1);
    TheFixtures().make();
    if (!TheFixtures().error.empty()) return;
    registry() = registrytest::Registry::Start({});
    if (!registry()) return;
    for (const char* layout : {"node-dist", "node-dist-nok", "node-dist-badcfg"}) {
      if (!PushLayout(*registry(), layout, std::string("windows/") + layout + ":v1.33.1")) return;
    }
  }
  static void TearDownTestSuite() { registry().reset(); }

  void SetUp() override {
    ASSERT_EQ(TheFixtures().error, "");
    ASSERT_TRUE(registry()) << registrytest::LastError();
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    trace_ = dir_.str() + "/trace.jsonl";
    state_ = dir_.str() + "/state";
    setenv("KR_HOST_TRACE", trace_.c_str(), 1);
    setenv("XDG_STATE_HOME", state_.c_str(), 1);
    fs::create_directories("artifacts");
    fs::create_directories("cache");
    std::ofstream(dir_.str() + "/gtools-setup.exe") << "MZ stand-in guest tools installer\n";
    wmi::ResetInterruptForTesting();
  }
  void TearDown() override {
    fs::current_path(old_);
    wmi::ResetInterruptForTesting();
  }

  v1alpha1::Spec spec(const std::string& iso, const std::string& dist = "node-dist") {
    v1alpha1::Spec s;
    s.osSpec.name = "windows";
    s.osSpec.version = "2022";
    s.osSpec.image = TheFixtures().iso(iso);
    s.osSpec.gtoolsPath = WindowsPath(dir_.str() + "/gtools-setup.exe");
    s.kubernetesSpec.image = registry()->Host() + "/windows/" + dist + ":v1.33.1";
    s.diskSize = *quantity::ParseQuantity("40Gi");
    s.windowsProperties = v1alpha1::WindowsProperties{"ABCDE-12345-FGHIJ-67890-KLMNO", {{"ops", "Op-pw1", "", "", ""}}};
    return s;
  }

  errors::Error createDisk(const v1alpha1::Spec& s) {
    return disk::CreateDisk("artifacts", "cache/raw-disk.vhdx", "v1.33.1---build.1-win", s);
  }

  // Nothing attached, mounted or defined after the run: every attach, mount
  // and machine definition in the trace has its counterpart, no machine
  // folder is left, and no working pieces lie beside the VHDX.
  void expectNothingLeft() {
    auto trace = readTrace(trace_);
    int attached = 0, mounted = 0, defined = 0;
    for (const auto& ev : trace) {
      if (!ev.is_object() || ev.contains("error")) continue;
      std::string op = ev.value("op", "");
      if (op == "AttachVirtualDisk") ++attached;
      if (op == "DetachVirtualDisk") --attached;
      if (op == "wmi.invoke" && ev.value("return", -1) == 0) {
        if (ev.value("method", "") == "Mount") ++mounted;
        if (ev.value("method", "") == "Dismount") --mounted;
      }
      if (op == "machine.define") ++defined;
      if (op == "machine.remove") --defined;
    }
    EXPECT_EQ(attached, 0) << ReadFile(trace_);
    EXPECT_EQ(mounted, 0) << ReadFile(trace_);
    EXPECT_EQ(defined, 0) << ReadFile(trace_);
    std::error_code ec;
    std::string machines = state_ + "/rudedoziro-devedoz/machines";
    EXPECT_TRUE(!fs::exists(machines) || fs::is_empty(machines, ec)) << "machine state left in " << machines;
    for (const auto& e : fs::directory_iterator("cache")) {
      EXPECT_EQ(e.path().filename().string().find("attached"), std::string::npos) << e.path();
    }
  }

  testsupport::TempDir dir_;
  fs::path old_;
  std::string trace_, state_;
};

TEST_F(CreateDiskTest, BuildsAVerifiedDiskAndBootsItOnce) {
  InstallerServer installer;
  setenv(wmi::kPhase1AdminPasswordEnv, "Phase1-Test", 1);
  setenv(wmi::kRegistryHTTPSecretEnv, "test-secret", 1);
  auto s = spec("win");
  s.osSpec.gtoolsPath = installer.URL("/gtools.exe");  // downloaded, not copied
  auto err = createDisk(s);
  unsetenv(wmi::kPhase1AdminPasswordEnv);
  unsetenv(wmi::kRegistryHTTPSecretEnv);
  ASSERT_FALSE(err) << err.Message() << "\n" << ReadFile(trace_);
  expectNothingLeft();
  EXPECT_TRUE(fs::exists("artifacts/manifest.json"));

  // The whole disk as raw, then each partition on its own.
  const std::string raw = dir_.str() + "/disk.raw";
  auto conv = Sh("qemu-img convert -O raw cache/raw-disk.vhdx " + raw);
  ASSERT_EQ(conv.exitCode, 0) << conv.err;
  auto parts = Partitions(raw);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, kESPType);
  EXPECT_EQ(parts[0].size, 209715200u);
  EXPECT_EQ(parts[1].type, kMSRType);
  EXPECT_EQ(parts[1].size, 134217728u);
  EXPECT_EQ(parts[2].type, kBasicDataType);
  const std::string esp = dir_.str() + "/esp.img", win = dir_.str() + "/win.img";
  auto cut = CutPartitions(raw, parts[0], parts[2], esp, win);
  ASSERT_EQ(cut, "");
  EXPECT_EQ(Sh("fsck.fat -n " + esp).exitCode, 0);
  EXPECT_EQ(Sh("ntfsfix -n " + win).exitCode, 0);

  // The stand-in guest booted from the ESP once and switched itself off.
  auto record = GuestRecord(esp);
  EXPECT_NE(record.find("boots=1"), std::string::npos) << record;

  auto ntfs = [&](const std::string& path) {
    auto r = NTFSCat(win, path);
    EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
    return r.out;
  };
  auto tmpl = [](const std::string& rel) {
    return ReadFile(std::string(KR_SOURCE_DIR) + "/baker/bakery/wmi/templates/" + rel);
  };
  // Windows from the WIM, the answer files, scripts and guest tools.
  EXPECT_EQ(ntfs("Windows/System32/drivers/etc/hosts"), "127.0.0.1 localhost\r\n");
  std::string answer = ntfs("Windows/Panther/unattend.xml");
  EXPECT_NE(answer.find(wmi::HiddenPassword("Phase1-Test", "AdministratorPassword")), std::string::npos);
  EXPECT_NE(answer.find(wmi::HiddenPassword("Phase1-Test", "Password")), std::string::npos);
  EXPECT_EQ(answer.find("Phase1-Test"), std::string::npos);
  EXPECT_EQ(ntfs("k/logonPhase1.ps1"), tmpl("logonPhase1.ps1"));
  EXPECT_EQ(ntfs("k/logonPhase2.ps1"), tmpl("logonPhase2.ps1"));
  auto phase2 = xml::MarshalIndent(
      wmi::ToXML(wmi::DefaultUnattendPhase2("ABCDE-12345-FGHIJ-67890-KLMNO", {{"ops", "Op-pw1", "", "", ""}})), "",
      "    ");
  ASSERT_TRUE(phase2);
  EXPECT_EQ(ntfs("UnattendPhase2.xml"), std::string(xml::kHeader) + *phase2);
  EXPECT_EQ(ntfs("ProgramData/Ostrel/Ostrel Tools/tools.conf"), tmpl("gtools/tools.conf"));
  EXPECT_EQ(ntfs("gtools.exe"), "MZ downloaded guest tools installer\n");
  // The distribution's programs, the registry and its secret, the scripts.
  for (const char* name : {"kubelet.exe", "kubeadm.exe", "kubectl.exe", "CloudbaseInitSetup_x64.msi",
                           "pkgsuite-bundle.exe", "pkgsuite-deploy.exe", "pkgsuite-render.exe", "pkgsuite-overlay.exe",
                           "pkgsuite-lock.exe", "nssm.exe"}) {
    EXPECT_EQ(ntfs(std::string("k/bin/") + name), std::string("stand-in for ") + name + "\n");
  }
  EXPECT_EQ(ntfs("registry/registry.exe"), "stand-in for registry.exe\n");
  std::string registryConfig = ntfs("registry/config.yaml");
  EXPECT_NE(registryConfig.find("\n  secret: test-secret\n"), std::string::npos) << registryConfig;
  EXPECT_EQ(ntfs("k/StartKubelet.ps1"), tmpl("kubernetes/StartKubelet.ps1"));
  EXPECT_EQ(ntfs("temp/cloudbase-init.conf"), tmpl("cloudbase-init/cloudbase-init.conf"));
  EXPECT_EQ(ntfs("temp/cloudbase-init-unattend.conf"), tmpl("cloudbase-init/cloudbase-init-unattend.conf"));
  for (const char* name : {"containerd-shim-runhcs-v1.exe", "containerd-stress.exe", "containerd.exe", "crictl.exe",
                           "critest.exe", "ctr.exe"}) {
    EXPECT_EQ(ntfs(std::string("Program Files/containerd/") + name), std::string("stand-in for ") + name + "\n");
  }
  std::string toml = ntfs("Program Files/containerd/config.toml");
  EXPECT_NE(toml.find("root = 'C:\\ProgramData\\containerd\\root'"), std::string::npos) << toml;
  EXPECT_NE(toml.find("sandbox = 'localhost:5000/release/pause:3.10'"), std::string::npos);
  EXPECT_NE(toml.find("bin_dir = 'C:\\opt\\cni\\bin'"), std::string::npos);
  // The empty folders the guest fills: each listed as a folder in its parent.
  for (const std::string dirPath : {"/etc/kubernetes/manifests", "/etc/kubernetes/pki", "/storage/container-registry",
                                    "/var/log/registry", "/var/log/kubelet", "/ProgramData/containerd/state",
                                    "/ProgramData/containerd/root", "/opt/cni/bin", "/etc/cni/net.d"}) {
    size_t slash = dirPath.rfind('/');
    auto listing = Sh("ntfsls -F -p '" + dirPath.substr(0, slash) + "' " + win);
    EXPECT_NE(listing.out.find(dirPath.substr(slash + 1) + "/\n"), std::string::npos) << dirPath << ": " << listing.out;
  }
}

// Failures before the first boot: the exact wrapped message, the VHDX left
// in the cache, nothing attached, mounted or defined.
TEST_F(CreateDiskTest, FailuresCleanUpAndSayWhere) {
  struct Case {
    std::string what;
    v1alpha1::Spec spec;
    std::string wantPrefix;
    bool exact = false;
  };
  auto small = spec("win");
  small.diskSize = *quantity::ParseQuantity("20Gi");
  auto ubuntu = spec("win");
  ubuntu.osSpec.name = "ubuntu";
  auto missing = spec("win");
  missing.osSpec.image = dir_.str() + "/no-such.iso";
  auto noSwitch = spec("win");
  noSwitch.osSpec.virtualSwitch = "no-such-switch";
  InstallerServer installer;
  auto noInstaller = spec("win");
  noInstaller.osSpec.gtoolsPath = installer.URL("/missing.exe");
  std::vector<Case> cases = {
      {"20Gi", small,
       "failed to bake image: invalid configuration: disk size must be at least 40Gi for windows, got: 21474836480",
       true},
      {"ubuntu", ubuntu,
       "failed to bake image: invalid configuration: unsupported OS type: ubuntu, supported types: [windows]", true},
      {"missing ISO", missing, "failed to bake image: error baking windows base image: mounting ISO failed: "},
      {"WIM without image 1", spec("win-noimage"),
       "failed to bake image: error baking windows base image: DecompressInstallWIM failed: failed to apply Windows "
       "image: failed to apply Windows image: DISM command failed: "},
      {"bad kubernetes_config.json", spec("win", "node-dist-badcfg"),
       "failed to bake image: error baking kubernetes image: error getting kubernetes metadata: error unmarshaling "
       "kubernetes_config.json in map: json: cannot unmarshal number into Go value of type string",
       true},
      {"installer address answering 404", noInstaller,
       "failed to bake image: error baking windows base image: failed to copy GTools path: failed to download "
       "source file " + noInstaller.osSpec.gtoolsPath + ": unexpected HTTP status 404",
       true},
      {"no boot files", spec("win-noboot"), "bcdboot.exe failed: "},
      {"unknown virtual switch", noSwitch,
       "failed to create VM: failed to configure network settings (check if virtual switch 'no-such-switch' "
       "exists): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("cache/raw-disk.vhdx");
    fs::remove(trace_);
    auto err = createDisk(c.spec);
    ASSERT_TRUE(err);
    if (c.exact) {
      EXPECT_EQ(err.Message(), c.wantPrefix);
    } else {
      EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
    }
    EXPECT_TRUE(fs::exists("cache/raw-disk.vhdx"));
    expectNothingLeft();
  }
}

TEST_F(CreateDiskTest, AGuestThatNeverSwitchesOffEndsAtTheDeadline) {
  auto err = createDisk(spec("win-hang"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message() == "VM installation timed out after 30 minutes: context deadline exceeded" ||
              err.Message() == "VM installation failed or timed out")
      << err.Message();
  expectNothingLeft();
}

TEST_F(CreateDiskTest, InterruptionReleasesEverything) {
  // SIGINT once the machine runs.
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done) {
      if (ReadFile(trace_).find("\"op\":\"machine.start\"") != std::string::npos) {
        kill(getpid(), SIGINT);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto err = createDisk(spec("win-hang"));
  done = true;
  signaller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "interrupted by SIGINT");
  auto* rec = errors::As<wmi::Interrupted>(err);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->signal, SIGINT);
  expectNothingLeft();
}

// The host of this process with faults injected into chosen operations; all
// else goes to the real backend.
class FaultyHost : public winhost::Host, public winhost::VirtualDiskApi, public winhost::ToolRunner {
 public:
  explicit FaultyHost(winhost::Host& base) : base_(base) {}

  int failDetaches = 0;           // the next N detaches fail
  bool noPhysicalPath = false;    // an attached disk never shows its physical path
  std::string failTool;           // this program fails

  Result<std::unique_ptr<winhost::WmiSessionManager>> NewWmiSessionManager() override {
    return base_.NewWmiSessionManager();
  }
  winhost::VirtualDiskApi& VirtualDisks() override { return *this; }
  winhost::ToolRunner& Tools() override { return *this; }
  winhost::FileSystem& Files() override { return base_.Files(); }

  Result<winhost::VirtualDiskHandle> CreateVirtualDisk(const std::string& path, uint64_t maximumSize) override {
    return base_.VirtualDisks().CreateVirtualDisk(path, maximumSize);
  }
  Result<winhost::VirtualDiskHandle> OpenVirtualDisk(const std::string& path) override {
    return base_.VirtualDisks().OpenVirtualDisk(path);
  }
  errors::Error AttachVirtualDisk(winhost::VirtualDiskHandle h, uint32_t flags) override {
    return base_.VirtualDisks().AttachVirtualDisk(h, flags);
  }
  errors::Error DetachVirtualDisk(winhost::VirtualDiskHandle h) override {
    if (failDetaches > 0) {
      --failDetaches;
      return errors::New("injected detach failure");
    }
    return base_.VirtualDisks().DetachVirtualDisk(h);
  }
  Result<std::string> GetVirtualDiskPhysicalPath(winhost::VirtualDiskHandle h) override {
    if (noPhysicalPath) return std::string();
    return base_.VirtualDisks().GetVirtualDiskPhysicalPath(h);
  }
  errors::Error CloseHandle(winhost::VirtualDiskHandle h) override { return base_.VirtualDisks().CloseHandle(h); }

  winhost::ToolResult Run(const std::string& program, const std::vector<std::string>& args,
                          winhost::ToolStreams streams) override {
    if (program == failTool) return {"injected tool failure\n", errors::New("exit status 1")};
    return base_.Tools().Run(program, args, streams);
  }

 private:
  winhost::Host& base_;
};

// Installs a FaultyHost for one scope.
class ScopedFaults {
 public:
  ScopedFaults() : host_(winhost::DefaultHost()) { winhost::SetDefaultHostForTesting(&host_); }
  ~ScopedFaults() { winhost::SetDefaultHostForTesting(nullptr); }
  FaultyHost* operator->() { return &host_; }

 private:
  FaultyHost host_;
};

// Host faults at the disk steps: the message of the failed step, and the disk
// detached afterwards whatever failed.
TEST_F(CreateDiskTest, HostFaultsAtEachDiskStepLeaveNothingAttached) {
  struct Case {
    std::string what;
    std::function<void(FaultyHost*)> inject;
    std::string wantPrefix;
    std::string failTool;
  };
  const Case cases[] = {
      {"disk number never known", [](FaultyHost* h) { h->noPhysicalPath = true; },
       "failed to attach VHDX disk: ", ""},
      {"format.com fails", [](FaultyHost* h) { h->failTool = "format.com"; },
       "failed to create EFI system partition: ", "format.com"},
      {"dism.exe fails", [](FaultyHost* h) { h->failTool = "dism.exe"; },
       "failed to bake image: error baking windows base image: DecompressInstallWIM failed: failed to apply Windows "
       "image: failed to apply Windows image: DISM command failed: exit status 1\nOutput: injected tool failure",
       "dism.exe"},
      {"bcdboot.exe fails", [](FaultyHost* h) { h->failTool = "bcdboot.exe"; },
       "bcdboot.exe failed: exit status 1\nOutput: injected tool failure\n", "bcdboot.exe"},
      // The first detach fails: reported, and the clean-up detaches the disk.
      {"detach fails once", [](FaultyHost* h) { h->failDetaches = 1; }, "failed to detach VHDX disk: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("cache/raw-disk.vhdx");
    fs::remove(trace_);
    errors::Error err;
    {
      ScopedFaults faults;
      c.inject(faults.operator->());
      err = createDisk(spec("win"));
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
    if (!c.failTool.empty()) {
      EXPECT_NE(err.Message().find("injected tool failure"), std::string::npos) << err.Message();
    }
    expectNothingLeft();
  }
}

}  // namespace
