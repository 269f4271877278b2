/*
 * Tests the DAX manifest writer and reader. bakeMetadataDAXAt takes the version map, OS name and
 * version, disk size, output directory, metadata name, snapshot number and an instant, and writes
 * manifest.json. openManifestFile parses that file back into fields. The fixture sets TZ to UTC
 * before each test and puts back the caller's value afterwards. The cases cover the exact compact
 * output, the guest fields for each OS, refusals that write nothing, the local offset in the date,
 * the rewriting of names into versions, and reader errors worded as Go's JSON decoder words them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "baker/bakery/dax_manifest.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-03-05T07:08:09Z
const system_clock::time_point kInstant = system_clock::from_time_t(1709622489) + std::chrono::milliseconds(750);

class DAXManifest : public ::testing::Test {
 protected:
  // UTC0 is a POSIX TZ string with a zero offset, so the expected dates in most tests carry a Z
  // suffix.
  void SetUp() override { setZone("UTC0"); }
  void TearDown() override { setZone(oldTZ_.empty() ? "" : oldTZ_.c_str()); }
  // tzset has to follow every change so that later local-time conversions in the writer see the
  // new zone.
  void setZone(const char* tz) {
    if (*tz) setenv("TZ", tz, 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string dir() const { return dir_.str(); }
  // Member initialisers run before SetUp, so this captures the caller's TZ before the fixture
  // overrides it.
  std::string oldTZ_ = std::getenv("TZ") ? std::getenv("TZ") : "";
  testsupport::TempDir dir_;
  // The kubernetes, containerd and cni_plugins entries show up as kubernetes_semver,
  // containerd_version and kubernetes_cni_semver; pause appears nowhere in the expected output.
  std::map<std::string, std::string> versions_ = {
      {"kubernetes", "v1.33.1+build.1"}, {"containerd", "v2.0.4"}, {"cni_plugins", "v1.6.2"}, {"pause", "3.10"}};
};

TEST_F(DAXManifest, WritesTheWholeDocumentCompactlyInKeyOrder) {
  auto err = bakery::bakeMetadataDAXAt(versions_, "windows", "2022", "42949672960", dir(),
                                       "v1.33.1---build.1-windows<2022>", "", kInstant);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testsupport::ReadFile(fs::path(dir()) / "manifest.json"),
            R"({"build_date":"2024-03-05T07:08:09Z","artifact_id":"windows-2022-efi-kube-v1.33.1",)"
            R"("build_name":"v1.33.1---build.1-windows\u003c2022\u003e","build_timestamp":1709622489,)"
            R"("os_name":"windows","os_id":"112","os_type":"windows2019srvNext_64Guest","os_version":"2022",)"
            R"("disk_size":"42949672960","distro_name":"windows","distro_version":"2022","distro_arch":"amd64",)"
            R"("firmware":"efi","distro_type":"windows","containerd_version":"v2.0.4",)"
            R"("kubernetes_cni_semver":"v1.6.2","kubernetes_semver":"v1.33.1+build.1",)"
            R"("kubernetes_source_type":"http","kubernetes_typed_version":"v1.33.1+build.1-windows\u003c2022\u003e"})");
  struct stat st{};
  ASSERT_EQ(stat((fs::path(dir()) / "manifest.json").c_str(), &st), 0);
  // A process can read its umask only by setting it, so the mask is set to 0, then put back at
  // once, and the file mode is checked against 0777 with the umask bits cleared.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(DAXManifest, GuestTableVersionsAndArtifactIds) {
  struct Case {
    std::string os, version, snapshot;
    std::map<std::string, std::string> versions;
    std::string artifact, osID, guest, osVersion, distroType;
  };
  // The artifact id is os-version-efi-kube- followed by the kubernetes semver cut at '+'. For the
  // version part, rhel 9.4.1 loses only its first dot (94.1) and ubuntu 22.04 becomes 2204. quarra
  // 5.0 is cut to 5 both here and in os_version. An empty version map leaves the id ending in
  // kube-.
  const Case cases[] = {
      {"quarra", "5.0", "789", versions_, "quarra-5-efi-kube-v1.33.1", "36", "ostrelQuarra64Guest", "5", "linux"},
      {"quarra", "5", "", versions_, "quarra-5-efi-kube-v1.33.1", "36", "ostrelQuarra64Guest", "5", "linux"},
      {"rhel", "9.4.1", "", versions_, "rhel-94.1-efi-kube-v1.33.1", "170", "rhel9_64Guest", "9.4.1", "linux"},
      {"ubuntu", "22.04", "", {{"kubernetes", "v1.30.0"}}, "ubuntu-2204-efi-kube-v1.30.0", "94", "ubuntu64Guest",
       "22.04", "linux"},
      {"windows", "2019", "", {}, "windows-2019-efi-kube-", "112", "windows2019srvNext_64Guest", "2019", "windows"},
  };
  for (const auto& c : cases) {
    // Every case writes to the same directory, so each run overwrites the previous manifest.json
    // before it is read back.
    auto err = bakery::bakeMetadataDAXAt(c.versions, c.os, c.version, "1", dir(), "plain-name", c.snapshot, kInstant);
    ASSERT_FALSE(err) << err.Message();
    auto m = bakery::openManifestFile(dir() + "/manifest.json");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->ArtifactID, c.artifact) << c.os << " " << c.version;
    EXPECT_EQ(m->OSID, c.osID);
    EXPECT_EQ(m->OSType, c.guest);
    EXPECT_EQ(m->OSVersion, c.osVersion);
    EXPECT_EQ(m->DistroVersion, c.osVersion);
    EXPECT_EQ(m->OSName, c.os);
    // The typed version comes from the metadata name, not from the version map; plain-name has no
    // three hyphens, so it passes through unchanged.
    EXPECT_EQ(m->KubernetesTypedVersion, "plain-name");
    EXPECT_EQ(m->KubernetesSemver, c.versions.count("kubernetes") ? c.versions.at("kubernetes") : "");
    std::string text = testsupport::ReadFile(fs::path(dir()) / "manifest.json");
    EXPECT_NE(text.find("\"distro_type\":\"" + c.distroType + "\""), std::string::npos);
    // The closing brace in the search string means the snapshot number must be the last key, and
    // it may appear only when the snapshot argument is non-empty.
    bool hasSnapshot = text.find("\"snapshot_update_number\":\"789\"}") != std::string::npos;
    EXPECT_EQ(hasSnapshot, !c.snapshot.empty()) << text;
  }
}

TEST_F(DAXManifest, RefusesEmptyNamesAndUnknownSystemsWithoutWriting) {
  // The empty metadata name is refused before the OS is looked at, even though the OS name is also
  // invalid here.
  auto err = bakery::bakeMetadataDAXAt(versions_, "Windows", "2022", "1", dir(), "", "", kInstant);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "metadataName is required for generating DAX metadata");
  err = bakery::bakeMetadataDAXAt(versions_, "Windows", "2022", "1", dir(), "name", "", kInstant);
  ASSERT_TRUE(err);
  // OS names are case-sensitive: Windows is refused where windows is accepted.
  EXPECT_EQ(err.Message(), "unsupported OS type: Windows");
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "manifest.json"));

  // The public entry point uses the real clock. When the directory is missing it fails at open,
  // and the message follows Go's os error wording.
  err = bakery::BakeMetadataDAX(versions_, "windows", "2022", "1", dir() + "/missing", "name", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + dir() + "/missing/manifest.json: no such file or directory");
}

TEST_F(DAXManifest, DateCarriesTheLocalOffsetAndMatchesTheTimestamp) {
  setZone("XST-2");  // two hours east of UTC
  // build_date is written as local time with its offset, while build_timestamp stays in epoch
  // seconds and does not change with the zone: 09:08 local at +02:00 is the same second as 07:08
  // UTC.
  auto err = bakery::bakeMetadataDAXAt(versions_, "windows", "2022", "1", dir(), "n", "", kInstant);
  ASSERT_FALSE(err) << err.Message();
  auto m = bakery::openManifestFile(dir() + "/manifest.json");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->BuildDate, "2024-03-05T09:08:09+02:00");
  EXPECT_EQ(m->BuildTimestamp, 1709622489);

  // The real clock: both values come from one instant.
  err = bakery::BakeMetadataDAX(versions_, "windows", "2022", "1", dir(), "n", "");
  ASSERT_FALSE(err);
  m = bakery::openManifestFile(dir() + "/manifest.json");
  ASSERT_TRUE(m);
  std::tm tm{};
  // strptime reads only the wall-clock part and ignores the +02:00 suffix. timegm treats that part
  // as UTC, so subtracting two hours must give the timestamp exactly, which fails if the two
  // fields came from separate clock reads.
  ASSERT_NE(strptime(m->BuildDate.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  EXPECT_EQ(timegm(&tm) - 2 * 3600, m->BuildTimestamp);
}

TEST(ExtractVersionFromMetadataName, TurnsThreeHyphensIntoPlus) {
  // The shown cases rewrite "---" to '+' only after a three-part version, dropping a prefix such
  // as ubuntu- before the v. Two hyphens, or a two-part version, leave the name untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"v1.33.1---build.1-tag", "v1.33.1+build.1-tag"},
      {"v1.33.1-rc.1---vmware.1", "v1.33.1-rc.1+vmware.1"},
      {"ubuntu-v1.30.2---build.3", "v1.30.2+build.3"},
      {"windows-2022-image", "windows-2022-image"},
      {"v1.33.1--build", "v1.33.1--build"},
      {"v1.33---x", "v1.33---x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(bakery::extractVersionFromMetadataName(in), want) << in;
  // Only the exact lowercase windows maps to windows; every other name, including Windows and
  // rhel, maps to linux.
  EXPECT_EQ(bakery::getDistroType("windows"), "windows");
  EXPECT_EQ(bakery::getDistroType("Windows"), "linux");
  EXPECT_EQ(bakery::getDistroType("rhel"), "linux");
}

TEST_F(DAXManifest, ReaderToleratesExtraAndMissingKeysAndReportsBadDocuments) {
  fs::path p = fs::path(dir()) / "manifest.json";
  // The unknown key extra, with its nested value, is skipped, and OS_Name still fills the os_name
  // field.
  std::ofstream(p) << R"({"build_name":"n","build_timestamp":17,"extra":{"a":[1]},"distro_type":"windows",)"
                      R"("snapshot_update_number":"789","OS_Name":"rhel"})";
  auto m = bakery::openManifestFile(p.string());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->BuildName, "n");
  EXPECT_EQ(m->BuildTimestamp, 17);
  EXPECT_EQ(m->OSName, "rhel");  // keys match regardless of case, like Go's decoder
  // A key absent from the document leaves its field empty.
  EXPECT_EQ(m->ArtifactID, "");

  auto missing = bakery::openManifestFile(dir() + "/nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed to read manifest file: open " + dir() + "/nope.json: no such file or directory");

  // A truncated document fails with Go's end-of-input wording, behind the unmarshal prefix.
  std::ofstream(p, std::ios::trunc) << R"({"build_name":"n",)";
  m = bakery::openManifestFile(p.string());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "failed to unmarshal manifest: unexpected end of JSON input");

  // Both fields have the wrong type, but os_name is the one reported because it comes first in the
  // document.
  std::ofstream(p, std::ios::trunc) << R"({"os_name":5,"build_timestamp":"x"})";
  m = bakery::openManifestFile(p.string());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "failed to unmarshal manifest: json: cannot unmarshal number into Go struct field ManifestFile.os_name "
            "of type string");
}

// Go's decoder texts for what the writer never produces: documents that are
// not objects, numbers that do not fit, keys in another case, texts simdjson
// alone would refuse.
TEST_F(DAXManifest, ReaderWordsMismatchesLikeGo) {
  const std::string field = "failed to unmarshal manifest: json: cannot unmarshal ";
  // A top-level value that is not an object names the whole target type. Numbers that do not fit
  // int64 are reprinted as Go formats them: 1e3 becomes 1000.0, -2.5e-7 becomes -2.5e-07, and a
  // twenty-one-digit integer becomes 1e+20, while 2^63 stays literal. An unknown key still fails
  // when its number overflows float64.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", field + "array into Go value of type bakery.ManifestFile"},
      {R"("x")", field + "string into Go value of type bakery.ManifestFile"},
      {"7", field + "number into Go value of type bakery.ManifestFile"},
      {R"({"build_timestamp":1.5})", field + "number 1.5 into Go struct field ManifestFile.build_timestamp of type int64"},
      {R"({"build_timestamp":1e3})", field + "number 1000.0 into Go struct field ManifestFile.build_timestamp of type int64"},
      {R"({"build_timestamp":-2.5e-7})",
       field + "number -2.5e-07 into Go struct field ManifestFile.build_timestamp of type int64"},
      {R"({"build_timestamp":9223372036854775808})",
       field + "number 9223372036854775808 into Go struct field ManifestFile.build_timestamp of type int64"},
      {R"({"build_timestamp":100000000000000000000})",
       field + "number 1e+20 into Go struct field ManifestFile.build_timestamp of type int64"},
      {R"({"Build_TimeStamp":true})", field + "bool into Go struct field ManifestFile.build_timestamp of type int64"},
      {R"({"os_name":null,"OS_ID":{"a":1}})", field + "object into Go struct field ManifestFile.os_id of type string"},
      {R"({"firmware":[],"build_timestamp":1.5})", field + "array into Go struct field ManifestFile.firmware of type string"},
      // Each occurrence of a repeated key is decoded, as Go does.
      {R"({"os_name":5,"os_name":"x"})", field + "number into Go struct field ManifestFile.os_name of type string"},
      {R"({"extra":1e400})", "failed to unmarshal manifest: json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"{} x", "failed to unmarshal manifest: invalid character 'x' after top-level value"},
  };
  fs::path p = fs::path(dir()) / "manifest.json";
  for (const auto& [text, want] : cases) {
    // The file is truncated before each write, so each case is read alone.
    std::ofstream(p, std::ios::trunc) << text;
    auto m = bakery::openManifestFile(p.string());
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().Message(), want) << text;
  }

  // null is no value: the document and each field keep their zero values;
  // invalid UTF-8 reads as U+FFFD; the later of two spellings of a key wins.
  std::ofstream(p, std::ios::trunc) << "null";
  auto m = bakery::openManifestFile(p.string());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->BuildName, "");
  std::ofstream(p, std::ios::trunc) << "{\"build_name\":\"a\xff\",\"build_timestamp\":null,\"OS_NAME\":\"x\","
                                       "\"os_name\":\"y\",\"big\":123456789012345678901234}";
  m = bakery::openManifestFile(p.string());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->BuildName, "a\xef\xbf\xbd");
  EXPECT_EQ(m->BuildTimestamp, 0);
  // Both spellings match os_name, and the later one, y, overwrites x.
  EXPECT_EQ(m->OSName, "y");
}

}  // namespace
