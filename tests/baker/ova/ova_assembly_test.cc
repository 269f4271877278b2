// The packaging step from a cached raw disk: conversion with qemu-img, the
// release configuration update, the descriptor, manifest, archive and checksum,
// read back with independent tools (Python's tarfile and XML parser, qemu-img).
#include <unistd.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baker/bakery/dax_manifest.h"
#include "baker/ova/ova.h"
#include "platform/json/json.h"
#include "platform/proc/proc.h"
#include "tests/baker/ova/release_fixture.h"

namespace {

using namespace ovatest;
using ::testing::HasSubstr;

const std::string kArtifacts = std::string("artifacts/") + kImageName;
const std::string kVMDK = std::string(kImageName) + "-disk1.vmdk";

std::string runOK(const std::string& program, const std::vector<std::string>& args) {
  auto r = proc::Run(proc::Command{.path = program, .args = args});
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error().Message();
    return "";
  }
  EXPECT_EQ(r->exitCode, 0) << program << ": " << r->err;
  return r->out;
}

class PackagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = std::make_unique<InDir>(dir_.path());
    // A 16 MiB disk with recognisable content at a few places.
    std::string raw(16 << 20, '\0');
    std::mt19937 rng(7);
    for (size_t off : {0u, 1u << 20, 9u << 20}) {
      for (size_t i = 0; i < 65536; ++i) raw[off + i] = static_cast<char>(rng());
    }
    WriteFile("raw.img", raw);
    fs::create_directories("cache");
    runOK("qemu-img", {"convert", "-f", "raw", "-O", "vhdx", "raw.img", "cache/raw-disk.vhdx"});
    writeReleaseConfig("cache/kubernetes/metadata");
    fs::create_directories(kArtifacts);
    ASSERT_FALSE(bakery::bakeMetadataDAXAt(
        {{"kubernetes", "v1.33.1+build.1"}, {"containerd", "v1.7.20"}, {"cni_plugins", "v1.4.0"}}, "windows", "2022",
        "17179869184", kArtifacts, kImageName, "", std::chrono::system_clock::from_time_t(1767225600)));
    image_.metadata.name = kImageName;
    image_.spec.osSpec.name = "windows";
    image_.spec.osSpec.version = "2022";
    image_.spec.customOVFProperties = v1alpha1::CustomOVFProperties{v1alpha1::VMX{21}};
  }
  void TearDown() override { in_.reset(); }

  TempDir dir_;
  std::unique_ptr<InDir> in_;
  v1alpha1::Image image_;
};

TEST_F(PackagingTest, BakeWritesAnOVAThatIndependentReadersAccept) {
  const fs::path before = fs::current_path();
  ::testing::internal::CaptureStdout();
  auto err = ova::Bake(image_, kArtifacts);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fs::current_path(), before);

  const std::string b = kImageName;  // the manifest's build name
  const fs::path art = kArtifacts;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(art)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ::testing::UnorderedElementsAre(kVMDK, "manifest.json", b + ".mf", b + ".ova", b + ".ova.sha256",
                                            b + ".ovf"));

  // The disk: a stream-optimised VMDK that holds exactly the raw disk's bytes.
  auto infoDoc = json::Parse(runOK("qemu-img", {"info", "--output=json", (art / kVMDK).string()}));
  ASSERT_TRUE(infoDoc.ok()) << infoDoc.error().Message();
  nlohmann::json& info = *infoDoc;
  EXPECT_EQ(info["format"], "vmdk");
  EXPECT_EQ(info["format-specific"]["data"]["create-type"], "streamOptimized");
  runOK("qemu-img", {"check", (art / kVMDK).string()});
  runOK("qemu-img", {"convert", "-O", "raw", (art / kVMDK).string(), "back.img"});
  EXPECT_TRUE(ReadFile("back.img") == ReadFile("raw.img"));

  auto ovaDoc =
      json::Parse(runOK("python3", {KR_SOURCE_DIR "/tests/baker/ova/read_ova.py", (art / (b + ".ova")).string()}));
  ASSERT_TRUE(ovaDoc.ok()) << ovaDoc.error().Message();
  nlohmann::json& ova = *ovaDoc;
  // Members: descriptor, manifest, disk, bare names, fixed ownership and time.
  const auto& members = ova["members"];
  ASSERT_EQ(members.size(), 3u);
  const std::string names[] = {b + ".ovf", b + ".mf", kVMDK};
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
    EXPECT_TRUE(members[i]["pax"].empty());  // plain USTAR where everything fits
  }
  // .mf: two lines, descriptor then disk, digests of the members as archived.
  EXPECT_EQ(ova["mf"], "SHA256(" + b + ".ovf)= " + ova["digests"][b + ".ovf"].get<std::string>() + "\nSHA256(" +
                           kVMDK + ")= " + ova["digests"][kVMDK].get<std::string>() + "\n");
  EXPECT_EQ(ReadFile(art / (b + ".mf")), ova["mf"]);
  // .sha256: the archive's digest and nothing else.
  EXPECT_EQ(ReadFile(art / (b + ".ova.sha256")), ova["ova_sha256"]);

  const auto& ovf = ova["ovf"];
  EXPECT_EQ(ovf["href"], kVMDK);
  EXPECT_EQ(ovf["size"], std::to_string(fs::file_size(art / kVMDK)));
  EXPECT_EQ(ovf["populatedSize"], ovf["size"]);
  EXPECT_EQ(ovf["capacity"], "17179869184");
  EXPECT_EQ(ovf["format"], "http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized");
  EXPECT_EQ(ovf["id"], "windows-2022-efi-kube-v1.33.1");
  EXPECT_EQ(ovf["osId"], "112");
  EXPECT_EQ(ovf["osType"], "windows2019srvNext_64Guest");
  EXPECT_EQ(ovf["systemType"], "vmx-21");
  EXPECT_EQ(ovf["items"], 10);
  EXPECT_EQ(ovf["eula"], ova::kEULA);  // escaped in the file, the same text once read
  EXPECT_EQ(ovf["version"], "v1.33.1+build.1-x.2");
  const auto& props = ovf["properties"];
  EXPECT_EQ(props["BUILD_TIMESTAMP"], "1767225600");
  EXPECT_EQ(props["ostrel-system.zev.os-type"], "windows");
  EXPECT_EQ(props["KUBERNETES_SEMVER"], "v1.33.1+build.1");
  std::vector<std::string> order = ovf["propertyOrder"];
  ASSERT_GE(order.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 10),
              ::testing::ElementsAre("BUILD_TIMESTAMP", "BUILD_DATE", "ostrel-system.zev.os-type",
                                     "ostrel-system.zev.os-name", "ostrel-system.zev.os-version",
                                     "ostrel-system.zev.os-arch", "CNI_VERSION", "CONTAINERD_VERSION",
                                     "KUBERNETES_SEMVER", "KUBERNETES_SOURCE_TYPE"));
  EXPECT_EQ(order.size(), 10u + 8u);  // and the eight custom properties of the fixture
  // The release documents travel updated.
  EXPECT_EQ(ovf["decoded"]["ostrel-system.zev"], ReadFile("cache/kubernetes/metadata/config/KubernetesRelease.yml"));
  EXPECT_THAT(ovf["decoded"]["ostrel-system.zev"].get<std::string>(), HasSubstr("name: v1.33.1---build.1-tag-x.2"));
  EXPECT_EQ(ovf["decoded"]["ostrel-system.zev.cbt"],
            ReadFile("cache/kubernetes/metadata/config/ClusterBootstrapTemplate.yml"));

  // A second run stops at the existing VMDK, before anything else.
  ::testing::internal::CaptureStdout();
  err = ova::Bake(image_, kArtifacts);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error creating vmdk: vmdk file already exists: " + kArtifacts + "/" + kVMDK);
}

TEST_F(PackagingTest, FailuresReportTheirStepAndRestoreTheWorkingDirectory) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string artifacts;
    std::string want;
  } cases[] = {
      {"artifacts folder without a suffix", [] { fs::create_directories("artifacts/plain"); }, "artifacts/plain",
       "error generating ova: error getting dax suffix: metadata name artifacts/plain is not specified in correct "
       "format"},
      {"OS image name not in the folder name", [] { fs::create_directories("artifacts/x---y-x.2"); }, "artifacts/x---y-x.2",
       "error generating ova: error updating metadata before OVA creation: OSImage name does not match the OVA "
       "destination folder name"},
      {"no manifest.json", [] { fs::remove(kArtifacts + "/manifest.json"); }, kArtifacts,
       "error generating ova: error generating OVA: failed to load manifest: failed to read manifest file: open " +
           kArtifacts + "/manifest.json: no such file or directory"},
      {"raw disk path is a folder", [] { fs::remove("cache/raw-disk.vhdx"); fs::create_directory("cache/raw-disk.vhdx"); },
       kArtifacts,
       "error creating vmdk: error checking for file cache/raw-disk.vhdx: given file path is a directory: "
       "cache/raw-disk.vhdx"},
      {"raw disk that is not a VHDX", [] { WriteFile("cache/raw-disk.vhdx", "not a disk"); }, kArtifacts,
       "error creating vmdk: exit status 1"},
      {"no custom properties: the release configuration is missing", [] { fs::remove_all("cache/kubernetes"); },
       kArtifacts,
       "error generating ova: error updating metadata before OVA creation: failed to read config folder: failed to "
       "walk config directory: lstat cache/kubernetes/metadata/config: no such file or directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SetUp();
    c.arrange();
    const fs::path before = fs::current_path();
    ::testing::internal::CaptureStdout();
    auto err = ova::Bake(image_, c.artifacts);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(fs::current_path(), before);
    for (const auto& e : fs::recursive_directory_iterator("artifacts")) {
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
  }
}

TEST_F(PackagingTest, BuildOVAFailuresAfterTheDirectoryChangeRestoreIt) {
  WriteFile("props.json", R"({"k":"v"})");
  const fs::path before = fs::current_path();
  struct Case {
    std::string vmdk;
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"", "x", "failed to process VMDK file: VMDK file not specified"},
      {"missing.vmdk", "x",
       "failed to process VMDK file: failed to stat VMDK file: stat missing.vmdk: no such file or directory"},
      {"manifest.json", "{{.NOPE}}",
       "failed to create OVF: failed to execute OVF template: template: ovf:1:2: executing \"ovf\" at <.NOPE>: can't "
       "evaluate field NOPE in type ova.OVFTemplateData"},
      {"manifest.json", "{{if}}", "failed to create OVF: failed to parse OVF template: template: ovf:1: missing value for if"},
  };
  for (const auto& c : cases) {
    auto err = ova::buildOVA("21", "eula", c.tmpl, c.vmdk, "props.json", kArtifacts + "/manifest.json", kArtifacts);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(fs::current_path(), before);
  }
  auto err = ova::buildOVA("21", "eula", "x", "v.vmdk", "props.json", kArtifacts + "/manifest.json", "no/such/dir");
  EXPECT_EQ(err.Message(), "failed to change directory to no/such/dir: chdir no/such/dir: no such file or directory");
  WriteFile("props.json", R"({"k":1})");
  err = ova::buildOVA("21", "eula", "x", "v.vmdk", "props.json", kArtifacts + "/manifest.json", kArtifacts);
  EXPECT_THAT(err.Message(), HasSubstr("failed to load custom properties: failed to unmarshal custom properties: "));
}

TEST_F(PackagingTest, SetPathAppendsTheBinFolder) {
  const char* saved = std::getenv("PATH");
  std::string savedPath = saved ? saved : "";
  const std::string bin = (fs::current_path() / "bin").string();
  ::setenv("PATH", "", 1);
  ASSERT_FALSE(ova::setPath());
  EXPECT_EQ(std::string(std::getenv("PATH")), bin);
  ::setenv("PATH", "/usr/bin", 1);
  ASSERT_FALSE(ova::setPath());
  EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:" + bin);
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
