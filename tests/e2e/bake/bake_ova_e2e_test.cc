// A whole bake by the built plug-in on the Linux host backend, nothing cached:
// the distribution image pulled from a local registry, the disk built from a
// test installation ISO (a WIM whose boot manager is the stand-in UEFI guest)
// and booted once in QEMU under a scaled host clock, converted to a
// stream-optimised VMDK and packed into an OVA. Everything the bake leaves is
// read back with independent tools: Python's tarfile and XML parser
// (read_ova.py), qemu-img, sfdisk, dd, mtools and ntfs-3g's tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/fixtures/windows-node/node_fixtures.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using namespace nodefixtures;
using ::testing::HasSubstr;

// The artifacts folder's name must end with the renamed OS image
// (<os>-<version>-<arch>-<kubernetes>-<suffix>) for the release update.
const std::string kName = "windows-2022-amd64-v1.33.1---build.1-x.2";
const std::string kVMDK = kName + "-disk1.vmdk";

std::unique_ptr<registrytest::Registry>& registry() {
  static std::unique_ptr<registrytest::Registry> r;
  return r;
}

class FullBakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TheFixtures().make();
    if (!TheFixtures().error.empty()) return;
    registry() = registrytest::Registry::Start({});
    if (!registry()) return;
    PushLayout(*registry(), "node-dist", "windows/node-dist:v1.33.1");
  }
  static void TearDownTestSuite() { registry().reset(); }

  void SetUp() override {
    ASSERT_EQ(TheFixtures().error, "");
    ASSERT_TRUE(registry()) << registrytest::LastError();
    ASSERT_EQ(registrytest::LastError(), "");
  }

  fs::path at(const std::string& rel) const { return dir_.path() / rel; }

  // A tool found on PATH.
  testsupport::RunResult run(const std::string& program, const std::vector<std::string>& args) {
    testsupport::RunOptions opts;
    opts.cwd = dir_.str();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::Run("/usr/bin/env", argv, opts);
  }
  std::string runOK(const std::string& program, const std::vector<std::string>& args) {
    auto r = run(program, args);
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.err;
    return r.out;
  }

  testsupport::TempDir dir_;
};

TEST_F(FullBakeTest, ThePluginBakesAnOVAAroundAVerifiedDisk) {
  std::ofstream(at("gtools-setup.exe")) << "MZ stand-in guest tools installer\n";
  std::ofstream(at("image.yaml")) << "apiVersion: imageconfiguration.ostrel.com/v1alpha1\n"
                                     "kind: Image\n"
                                     "metadata:\n"
                                     "  name: " + kName + "\n"
                                     "spec:\n"
                                     "  osSpec:\n"
                                     "    name: windows\n"
                                     "    version: \"2022\"\n"
                                     "    image: " + TheFixtures().iso("win") + "\n"
                                     "    gtoolsPath: " + WindowsPath(at("gtools-setup.exe").string()) + "\n"
                                     "  kubernetesSpec:\n"
                                     "    image: " + registry()->Host() + "/windows/node-dist:v1.33.1\n"
                                     "  diskSize: 40Gi\n"
                                     "  customOVFProperties:\n"
                                     "    vmx:\n"
                                     "      version: 20\n"
                                     "  windowsProperties:\n"
                                     "    productKey: ABCDE-12345-FGHIJ-67890-KLMNO\n";

  testsupport::RunOptions opts;
  opts.cwd = dir_.str();
  // Host waits ten times faster: the first boot's poll and deadline shrink.
  opts.env["KR_HOST_TIME_SCALE"] = "0.1";
  opts.env["KR_HOST_TRACE"] = at("trace.jsonl").string();
  opts.env["XDG_STATE_HOME"] = at("state").string();
  opts.env["KR_PHASE1_ADMIN_PASSWORD"] = "Phase1-E2E";
  opts.env["KR_PHASE2_ADMIN_PASSWORD"] = "Phase2-E2E";
  auto r = testsupport::Run(KR_PLUGIN_BINARY, {"bake", "-f", "image.yaml", "--keepCache", "--log-format", "json"},
                            opts);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  // The log: one JSON object per line on standard output (beside the one
  // plain line the packaging prints for each constraint file it packs), the
  // steps in order, nothing on standard error (which is not a terminal here).
  EXPECT_EQ(r.err, "");
  std::vector<std::string> messages, plain;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("{", 0) != 0) {
      plain.push_back(line);
      continue;
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    messages.push_back(j.value("msg", ""));
  }
  EXPECT_THAT(plain, ::testing::ElementsAre("cache/kubernetes/metadata/daxconstraints/constraint-a.json"));
  auto index = [&](const std::string& msg) {
    auto it = std::find(messages.begin(), messages.end(), msg);
    EXPECT_NE(it, messages.end()) << msg << "\n" << r.out;
    return it - messages.begin();
  };
  EXPECT_LT(index("Starting image baking process"), index("Creating new raw disk image (this may take several minutes)..."));
  EXPECT_LT(index("Raw disk image created successfully"), index("Converting raw disk image to VMDK format..."));
  EXPECT_LT(index("Generating OVA package..."), index("generated OVA file in the artifacts directory."));
  EXPECT_LT(index("OVA package generated successfully"), index("Image baking completed successfully"));

  // The artefacts, all complete.
  const fs::path art = at("artifacts/" + kName);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(art)) files.push_back(e.path().filename().string());
  EXPECT_THAT(files, ::testing::UnorderedElementsAre(kVMDK, "manifest.json", kName + ".mf", kName + ".ova",
                                                     kName + ".ova.sha256", kName + ".ovf"));

  // The archive as Python's tarfile and XML parser read it.
  auto ova = nlohmann::json::parse(
      runOK("python3", {KR_SOURCE_DIR "/tests/baker/ova/read_ova.py", (art / (kName + ".ova")).string()}));
  const auto& members = ova["members"];
  ASSERT_EQ(members.size(), 3u);
  const std::string names[] = {kName + ".ovf", kName + ".mf", kVMDK};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(members[i]["name"], names[i]);
    EXPECT_EQ(members[i]["size"], fs::file_size(art / names[i]));
    EXPECT_EQ(members[i]["mode"], 0644);
    EXPECT_EQ(members[i]["mtime"], 0);
    EXPECT_EQ(members[i]["uid"], 0);
    EXPECT_EQ(members[i]["gid"], 0);
    EXPECT_EQ(members[i]["uname"], "");
    EXPECT_EQ(members[i]["gname"], "");
    EXPECT_EQ(members[i]["regular"], true);
    EXPECT_EQ(ova["digests"][names[i]], runOK("sha256sum", {(art / names[i]).string()}).substr(0, 64));
  }
  EXPECT_EQ(ova["mf"], "SHA256(" + kName + ".ovf)= " + ova["digests"][kName + ".ovf"].get<std::string>() +
                           "\nSHA256(" + kVMDK + ")= " + ova["digests"][kVMDK].get<std::string>() + "\n");
  EXPECT_EQ(ReadFile(art / (kName + ".ova.sha256")), ova["ova_sha256"]);
  // GNU tar agrees on the listing.
  EXPECT_EQ(runOK("tar", {"-tf", (art / (kName + ".ova")).string()}),
            kName + ".ovf\n" + kName + ".mf\n" + kVMDK + "\n");

  const auto& ovf = ova["ovf"];
  EXPECT_EQ(ovf["href"], kVMDK);
  EXPECT_EQ(ovf["size"], std::to_string(fs::file_size(art / kVMDK)));
  EXPECT_EQ(ovf["capacity"], std::to_string(40ull << 30));
  EXPECT_EQ(ovf["format"], "http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized");
  EXPECT_EQ(ovf["id"], "windows-2022-efi-kube-v1.33.1");
  EXPECT_EQ(ovf["systemType"], "vmx-20");
  const auto& props = ovf["properties"];
  EXPECT_EQ(props["ostrel-system.zev.os-type"], "windows");
  EXPECT_EQ(props["KUBERNETES_SEMVER"], "v1.33.1+build.1");
  EXPECT_EQ(props["CONTAINERD_VERSION"], "v2.0.4");
  // The release documents travel renamed for this image, and match what the
  // bake left in the kept cache.
  const fs::path config = at("cache/kubernetes/metadata/config");
  std::string release = ovf["decoded"].value("ostrel-system.zev", "");
  EXPECT_EQ(release, ReadFile(config / "KubernetesRelease.yml"));
  EXPECT_THAT(release, HasSubstr("name: v1.33.1---build.1-tag-x.2\n"));
  EXPECT_THAT(release, HasSubstr("- name: " + kName + "\n"));
  std::string cbt = ovf["decoded"].value("ostrel-system.zev.cbt", "");
  EXPECT_EQ(cbt, ReadFile(config / "ClusterBootstrapTemplate.yml"));
  EXPECT_THAT(cbt, HasSubstr("name: v1.33.1---build.1-tag-x.2\n"));
  EXPECT_THAT(cbt, HasSubstr("name: cpi-v1.33.1---build.1-tag-x.2\n"));
  // The constraint file travels as is.
  EXPECT_EQ(ovf["decoded"].value("constraint-a", ""), "{\"min\":\"1\"}");

  // The disk: a sound stream-optimised VMDK of the document's size.
  auto info = nlohmann::json::parse(runOK("qemu-img", {"info", "--output=json", (art / kVMDK).string()}));
  EXPECT_EQ(info["format"], "vmdk");
  EXPECT_EQ(info["format-specific"]["data"]["create-type"], "streamOptimized");
  EXPECT_EQ(info["virtual-size"], 40ull << 30);
  runOK("qemu-img", {"check", (art / kVMDK).string()});

  // The disk as the OVA carries it, taken out with GNU tar, back to raw, and
  // its partitions read with independent tools.
  fs::create_directories(at("unpacked"));
  runOK("tar", {"-xf", (art / (kName + ".ova")).string(), "-C", at("unpacked").string(), kVMDK});
  const std::string raw = at("disk.raw").string();
  runOK("qemu-img", {"convert", "-O", "raw", at("unpacked/" + kVMDK).string(), raw});
  auto parts = Partitions(raw);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, kESPType);
  EXPECT_EQ(parts[0].size, 200u << 20);
  EXPECT_EQ(parts[1].type, kMSRType);
  EXPECT_EQ(parts[1].size, 128u << 20);
  EXPECT_EQ(parts[2].type, kBasicDataType);
  EXPECT_GT(parts[2].size, 39ull << 30);  // the rest of the disk
  const std::string esp = at("esp.img").string(), win = at("win.img").string();
  ASSERT_EQ(CutPartitions(raw, parts[0], parts[2], esp, win), "");
  EXPECT_EQ(Sh("fsck.fat -n " + esp).exitCode, 0);
  EXPECT_EQ(Sh("ntfsfix -n " + win).exitCode, 0);

  // The boot files on the ESP and the guest's record of its single boot.
  auto listing = Sh("MTOOLS_SKIP_CHECK=1 mdir -b -i " + esp + " ::/EFI/Microsoft/Boot");
  EXPECT_THAT(listing.out, HasSubstr("bootmgfw.efi")) << listing.err;
  EXPECT_THAT(listing.out, HasSubstr("BCD")) << listing.err;
  EXPECT_TRUE(Sh("MTOOLS_SKIP_CHECK=1 mtype -i " + esp + " ::/EFI/Boot/bootx64.efi").out ==
              ReadFile(efiguest::GuestPath()));
  EXPECT_THAT(GuestRecord(esp), HasSubstr("boots=1\n"));

  // Windows from the WIM, the node's programs and files from the distribution image.
  auto ntfs = [&](const std::string& path) {
    auto c = NTFSCat(win, path);
    EXPECT_EQ(c.exitCode, 0) << path << ": " << c.err;
    return c.out;
  };
  EXPECT_EQ(ntfs("Windows/System32/drivers/etc/hosts"), "127.0.0.1 localhost\r\n");
  EXPECT_EQ(ntfs("k/bin/kubelet.exe"), "stand-in for kubelet.exe\n");
  EXPECT_EQ(ntfs("Program Files/containerd/containerd.exe"), "stand-in for containerd.exe\n");
  EXPECT_EQ(ntfs("gtools.exe"), "MZ stand-in guest tools installer\n");
  EXPECT_THAT(ntfs("UnattendPhase2.xml"), HasSubstr("<ProductKey>ABCDE-12345-FGHIJ-67890-KLMNO</ProductKey>"));
  // The configured phase-1 password only in Windows setup's hidden form:
  // base64 of the UTF-16LE text of "Phase1-E2E" + "Password".
  std::string answer = ntfs("Windows/Panther/unattend.xml");
  EXPECT_THAT(answer, HasSubstr("<Value>UABoAGEAcwBlADEALQBFADIARQBQAGEAcwBzAHcAbwByAGQA</Value>"));
  EXPECT_EQ(answer.find("Phase1-E2E"), std::string::npos);

  // Nothing of the machine is left behind.
  std::error_code ec;
  const fs::path machines = at("state/rudedoziro-devedoz/machines");
  EXPECT_TRUE(!fs::exists(machines) || fs::is_empty(machines, ec));
}

}  // namespace
