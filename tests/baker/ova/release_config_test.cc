// The release configuration update and the custom OVF properties built from it.
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baker/ova/ova.h"
#include "baker/ovayaml/ovayaml.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "tests/baker/ova/release_fixture.h"

namespace {

using namespace ovatest;
using ::testing::HasSubstr;

// Decodes only the first YAML document of the file; on a decode failure it records a non-fatal
// failure naming the path and returns an empty document, so later str() lookups report "<missing>"
// instead of crashing the test.
ovayaml::YAMLDocument firstDoc(const fs::path& p) {
  auto d = ovayaml::DecodeFirstDocument(ReadFile(p));
  EXPECT_TRUE(d) << p;
  return d ? *d : ovayaml::YAMLDocument{};
}

// Walks nested mapping keys in order, e.g. {"spec", "image", "ref", "name"}, and returns
// "<missing>" as soon as a key is absent or an intermediate value is not a mapping, or "<not a
// string>" when the final value is not a string.
std::string str(const ovayaml::YAMLDocument& doc, std::initializer_list<const char*> keys) {
  const ovayaml::YAMLDocument* m = &doc;
  const ovayaml::Value* v = nullptr;
  for (const char* k : keys) {
    if (m == nullptr || !m->count(k)) return "<missing>";
    v = &m->at(k);
    // A non-mapping value makes m null, so any further key in the list returns "<missing>" rather
    // than indexing into a scalar or list.
    m = v->IsMap() ? &v->AsMap() : nullptr;
  }
  return v->IsString() ? v->AsString() : "<not a string>";
}

// Inflates a whole gzip stream in one call into a 1 MiB buffer; window bits 15 + 16 make zlib
// expect a gzip header and trailer rather than a zlib wrapper.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH with a single call needs the whole output to fit in the buffer; larger output would
  // not reach Z_STREAM_END, and the next check would fail.
  int r = inflate(&zs, Z_FINISH);
  EXPECT_EQ(r, Z_STREAM_END);
  // The buffer is cut down to the bytes actually produced, so the result compares equal to the
  // original text.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Reverses the five entities that convertToXML produces; "&amp;" is handled last so that
// "&amp;lt;" becomes "&lt;" rather than "<".
std::string unescapeXML(std::string s) {
  for (auto [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
           {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos;) {
      s.replace(p, std::strlen(from), to);
      // Skipping past the inserted text keeps it from being scanned again, so a replacement that
      // contains part of an entity cannot loop.
      p += std::strlen(to);
    }
  }
  return s;
}

// The cases show the rule: parts are joined with "-" and then "-" plus the suffix is appended, cut
// so the result stays at most 63 characters. A 60-character base leaves 3 characters, giving
// "-su". A 62-character base leaves 1 character, which is too few for "-" and a letter, so the
// suffix is dropped. An empty suffix adds no trailing hyphen.
TEST(FormatName, KeepsNamesWithinSixtyThreeCharacters) {
  const std::string base60(60, 'b');
  struct Case {
    std::string suffix;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"x.2", {"v1.33.1---build.1-tag"}, "v1.33.1---build.1-tag-x.2"},
      {"", {"a", "b"}, "a-b"},
      {"suffix", {base60}, base60 + "-su"},  // cut to 63 characters
      {"suffix", {base60 + "xx"}, base60 + "xx"},  // 62: no room for "-" and a character
      {"s", {std::string(70, 'c')}, std::string(70, 'c')},  // the base is never shortened
      {"x.2", {"windows", "2022", "amd64", "v1.33.1---build.1"}, "windows-2022-amd64-v1.33.1---build.1-x.2"},
  };
  for (const auto& c : cases) {
    std::string got = ova::formatName(c.suffix, c.parts);
    EXPECT_EQ(got, c.want) << c.suffix;
  }
}

// From the cases: the name is split on "---", the second piece is taken, and its last
// "-"-separated part is returned. For example, "a---b-c---d-e" gives the pieces "a", "b-c" and
// "d-e", so the result is "c". A name with no "---", or whose second piece has no "-", is refused.
TEST(DaxSuffix, IsTheLastPieceAfterTheTripleHyphen) {
  struct Case {
    const char* dir;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"artifacts/os-v1.33.1---build.1-tag-x.2", "x.2"},
      {"artifacts/windows-2022-amd64-v1.33.1---build.1-x.2", "x.2"},
      {"out/a---b-c---d-e", "c"},
      {"artifacts/v1.33.1---build", nullptr},
      {"artifacts/plain-name", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ova::getdaxSuffix(c.dir);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.dir;
      // The refusal message quotes the argument exactly as passed, including the folder prefix.
      EXPECT_EQ(got.error().Message(),
                std::string("metadata name ") + c.dir + " is not specified in correct format");
    } else {
      ASSERT_TRUE(got) << c.dir;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The header check is followed by a comparison of two encodings of the same text, and that
// comparison only holds because the header carries no time stamp.
TEST(PropertyEncodings, XMLEscapingAndFixedGzipHeader) {
  EXPECT_EQ(ova::convertToXML(R"({"a":"<b>&'"})"), "{&quot;a&quot;:&quot;&lt;b&gt;&amp;&#39;&quot;}");
  auto enc = ova::compressAndBase64Encode("hello release\n");
  ASSERT_TRUE(enc);
  auto raw = text::Base64Decode(*enc);
  ASSERT_TRUE(raw);
  // gzip magic, deflate, no flags, modification time 0, XFL 0, OS 255.
  EXPECT_EQ(raw->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(gunzip(*raw), "hello release\n");
  EXPECT_EQ(*enc, *ova::compressAndBase64Encode("hello release\n"));  // same bytes every time
}

// Each test gets a fresh temporary tree: the metadata folder from writeReleaseConfig and an empty
// artifacts folder named kImageName, whose name supplies the OS image name and the "x.2" suffix.
class ReleaseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metadata_ = dir_.path() / "metadata";
    artifacts_ = dir_.path() / "artifacts" / kImageName;
    fs::create_directories(artifacts_);
    writeReleaseConfig(metadata_);
  }
  // Runs the metadata update with the fixed suffix "x.2" against the artifacts folder; an error
  // that tests false means success.
  errors::Error update(const std::string& osImageName = "windows-2022-efi") {
    return ova::updateDAXMetadata(osImageName, metadata_.string(), "x.2", artifacts_.string());
  }

  TempDir dir_;
  fs::path metadata_;
  fs::path artifacts_;
};

// Expected results: the OS image takes the artifacts folder name. The release name swaps its old
// suffix, so "v1.33.1---build.1-tag-x.1" becomes "v1.33.1---build.1-tag-x.2", and its version uses
// "+" in place of "---". osImages is replaced by a single entry.
TEST_F(ReleaseConfigTest, RenamesTheReleaseAndEverythingThatRefersToIt) {
  ASSERT_FALSE(update());
  const std::string newName = "v1.33.1---build.1-tag-x.2";

  auto osi = firstDoc(metadata_ / "config/OSImage-windows.yml");
  EXPECT_EQ(str(osi, {"metadata", "name"}), kImageName);
  EXPECT_EQ(str(osi, {"spec", "image", "ref", "name"}), kImageName);

  auto kr = firstDoc(metadata_ / "config/KubernetesRelease.yml");
  EXPECT_EQ(str(kr, {"metadata", "name"}), newName);
  EXPECT_EQ(str(kr, {"spec", "version"}), "v1.33.1+build.1-tag-x.2");
  const auto& images = kr.at("spec").AsMap().at("osImages").AsList();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0], ovayaml::Value(ovayaml::YAMLDocument{{"name", ovayaml::Value(kImageName)}}));

  auto cbt = firstDoc(metadata_ / "config/ClusterBootstrapTemplate.yml");
  EXPECT_EQ(str(cbt, {"metadata", "name"}), newName);
  EXPECT_EQ(str(cbt, {"spec", "cni", "valuesFrom", "providerRef", "name"}), "antrea-" + newName);
  // The cpi and csi provider references are rewritten in the same way but are not checked here.
  EXPECT_EQ(str(cbt, {"spec", "deplo", "valuesFrom", "providerRef", "name"}), "deplo-" + newName);
  const auto& pkgs = cbt.at("spec").AsMap().at("additionalPackages").AsList();
  ASSERT_EQ(pkgs.size(), 2u);
  EXPECT_EQ(pkgs[0].AsMap().at("valuesFrom").AsMap().at("secretRef").AsString(), "metrics-" + newName + "-values");
  // A package with no valuesFrom stays without one; the update adds no reference to it.
  EXPECT_EQ(pkgs[1].AsMap().count("valuesFrom"), 0u);

  // Other documents: only metadata.name changes.
  auto antrea = firstDoc(metadata_ / "config/AntreaConfig.yml");
  EXPECT_EQ(str(antrea, {"metadata", "name"}), newName + "-antrea");
  // Text outside metadata.name keeps the old release string.
  EXPECT_EQ(str(antrea, {"spec", "note"}), "keeps v1.33.1---build.1-tag-x.1 here");

  auto docs = ovayaml::DecodeDocuments(
      ReadFile(metadata_ / "static-resources/ostrel-system.kr.addon.staticresources.yaml"));
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 3u);
  // An add-on name containing "---" is rebuilt from the new version, while spec.version becomes
  // the release version without its leading "v".
  EXPECT_EQ(str((*docs)[0], {"metadata", "name"}), "addon---v1.33.1-build.1-tag-x.2");
  EXPECT_EQ(str((*docs)[0], {"spec", "version"}), "1.33.1+build.1-tag-x.2");
  EXPECT_EQ(str((*docs)[0], {"spec", "kubernetesVersionConstraints"}), "=1.33.1+build.1-tag-x.2");
  EXPECT_EQ(str((*docs)[0], {"spec", "refersTo"}), newName);  // every string value
  // Names without "---" and versions of other add-ons stay as they are, yet
  // kubernetesVersionConstraints is still set on every add-on document.
  EXPECT_EQ(str((*docs)[1], {"metadata", "name"}), "plain-addon");  // no "---": name kept
  EXPECT_EQ(str((*docs)[1], {"spec", "version"}), "2.0.0");
  EXPECT_EQ(str((*docs)[1], {"spec", "kubernetesVersionConstraints"}), "=1.33.1+build.1-tag-x.2");
  EXPECT_EQ(str((*docs)[2], {"metadata", "name"}), "cm-" + newName);

  // The update succeeds even though this file cannot be parsed, and the file is left byte for byte
  // as written, so folders named .git are not read.
  EXPECT_EQ(ReadFile(metadata_ / "config/.git/broken.yml"), "kind: [unclosed\n");
}

// The expected messages reveal the order of the stages: a bad document fails while the config
// folder is read, even with an OS image name of "x", before any OS image, OVA or bootstrap
// template check. A missing OS image document is reported with the same text as a mismatched
// folder name.
TEST_F(ReleaseConfigTest, RefusalsStopTheUpdate) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string osImageName;
    std::string want;
  } cases[] = {
      {"folder name does not carry the OS image name",
       [&] { fs::rename(artifacts_, dir_.path() / "artifacts/other---b-x.2"); artifacts_ = dir_.path() / "artifacts/other---b-x.2"; },
       "windows-2022-efi", "OSImage name does not match the OVA destination folder name"},
      {"no OS image documents",
       [&] { fs::remove(metadata_ / "config/OSImage-windows.yml"); },
       "windows-2022-efi", "OSImage name does not match the OVA destination folder name"},
      {"OVA already there",
       [&] {
         WriteFile(metadata_ / "config/OSImage-windows.yml",
                   "kind: OSImage\nmetadata:\n  name: o\nspec:\n  os:\n    name: windows\n    version: \"2022\"\n"
                   "    arch: efi\n");
         WriteFile(artifacts_ / "windows-2022-efi-v1.33.1---build.1-x.2.ova", "");
       },
       "windows-2022-efi",
       "failed to update OSImage files: OVA windows-2022-efi-v1.33.1---build.1-x.2.ova already exists in the OVA "
       "folder"},
      {"release without spec.kubernetes.version",
       [&] { WriteFile(metadata_ / "config/KubernetesRelease.yml", "kind: KubernetesRelease\nmetadata:\n  name: r\n"); },
       "x", "failed to read config folder: failed to walk config directory: " +
                (metadata_ / "config/KubernetesRelease.yml").string() +
                ": spec.kubernetes.version is missing or not a string"},
      {"document without kind",
       [&] { WriteFile(metadata_ / "config/AntreaConfig.yml", "metadata:\n  name: a\n"); },
       "x", "failed to read config folder: failed to walk config directory: " +
                (metadata_ / "config/AntreaConfig.yml").string() + ": kind is missing or not a string"},
      {"no config folder", [&] { fs::remove_all(metadata_ / "config"); }, "x",
       "failed to read config folder: failed to walk config directory: lstat " + (metadata_ / "config").string() +
           ": no such file or directory"},
      {"OS image without spec.os", [&] { WriteFile(metadata_ / "config/OSImage-windows.yml", "kind: OSImage\n"); },
       "x", "failed to update OSImage files: " + (metadata_ / "config/OSImage-windows.yml").string() +
                ": spec.os is missing or not a mapping"},
      {"no bootstrap template", [&] { fs::remove(metadata_ / "config/ClusterBootstrapTemplate.yml"); }, "x",
       "failed to update CBT file: failed to update CBT file : failed to read YAML file : open : no such file or "
       "directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the whole tree per case stops one case's changes from leaking into the next.
    // SetUp also resets artifacts_, which the first case reassigns.
    fs::remove_all(dir_.path());
    SetUp();
    c.arrange();
    auto err = update(c.osImageName);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

// Runs the update first, so the properties are built from the updated documents. Only the path of
// each constraint file read is printed to stdout.
TEST_F(ReleaseConfigTest, CustomPropertiesCarryTheUpdatedDocuments) {
  ASSERT_FALSE(update());
  const fs::path props = dir_.path() / "custom_ovf_properties.json";
  ::testing::internal::CaptureStdout();
  auto err = ova::CreateOVFProperties((metadata_ / "kubernetes_config.json").string(), metadata_.string(),
                                      props.string());
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(printed, (metadata_ / "daxconstraints/constraint-a.json").string() + "\n");

  auto parsed = json::Parse(ReadFile(props));
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  // The keys come out in sorted order. A constraint file contributes its base name without
  // ".json", and the package folder with the long name contributes no key at all.
  EXPECT_THAT(keys, ::testing::ElementsAre("constraint-a", "ostrel-system.compatibilityoffering",
                                           "ostrel-system.guest.kubernetes.addons.antrea",
                                           "ostrel-system.guest.kubernetes.addons.gc-auth-service",
                                           "ostrel-system.kr.addon.staticresources", "ostrel-system.zev",
                                           "ostrel-system.zev.cbt", "ostrel-system.zev.osi"));

  // The release: an escaped JSON record around the gzip of the updated document.
  std::string zev = (*parsed)["ostrel-system.zev"].get<std::string>();
  // The embedded JSON has no raw double quotes, because every quote is XML-escaped, as in the
  // first test.
  EXPECT_EQ(zev.find('"'), std::string::npos);
  auto inner = json::Parse(unescapeXML(zev));
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)["name"], "v1.33.1---build.1-tag-x.2");
  EXPECT_EQ((*inner)["type"], "inline");
  EXPECT_EQ((*inner)["version"], "v1.33.1+build.1-tag-x.2");
  // The gzip payload is byte-equal to the updated release file on disk, not to the fixture text.
  EXPECT_EQ(gunzip(*text::Base64Decode((*inner)["value"].get<std::string>())),
            ReadFile(metadata_ / "config/KubernetesRelease.yml"));

  // The add-on: its files, then the configuration document whose name holds its search word.
  auto antrea = json::Parse(unescapeXML((*parsed)["ostrel-system.guest.kubernetes.addons.antrea"]));
  ASSERT_TRUE(antrea);
  EXPECT_EQ((*antrea)["version"], "1.13.1+build.1");
  // The value joins the package's metadata.yml, then its package.yml, then the config document
  // whose name contains "antrea". Because metadata.yml has no trailing newline, a newline is added
  // before the second separator.
  EXPECT_EQ(gunzip(*text::Base64Decode((*antrea)["value"].get<std::string>())),
            "---\n" + ReadFile(metadata_ / "packages/antrea.kavina.ostrel.com/metadata.yml") + "\n---\n" +
                ReadFile(metadata_ / "packages/antrea.kavina.ostrel.com/package.yml") + "---\n" +
                ReadFile(metadata_ / "config/AntreaConfig.yml"));
  auto auth = json::Parse(unescapeXML((*parsed)["ostrel-system.guest.kubernetes.addons.gc-auth-service"]));
  // The name is the package folder name without its ".kavina.ostrel.com" ending.
  EXPECT_EQ((*auth)["name"], "guest-cluster-auth-service");

  auto osi = json::Parse(unescapeXML((*parsed)["ostrel-system.zev.osi"]));
  // One array entry per OS image document; the fixture has exactly one.
  ASSERT_TRUE(osi && osi->is_array() && osi->size() == 1);
  EXPECT_EQ((*osi)[0]["name"], kImageName);

  EXPECT_EQ(unescapeXML((*parsed)["ostrel-system.compatibilityoffering"]),
            R"({"cloudInit":"22.4.2","compatible":true,"etcd":"v3.5.12_build.3","version":"v1.33.1+build.1-tag-x.2"})");
  // Constraint files are only gzip- and base64-encoded, with no JSON record or XML escaping around
  // them.
  EXPECT_EQ(gunzip(*text::Base64Decode((*parsed)["constraint-a"].get<std::string>())), R"({"min":"1"})");
}

// No update() runs here, and the release file exists only under its older kind.
TEST_F(ReleaseConfigTest, OlderReleaseKindAndMissingOptionalFolders) {
  fs::rename(metadata_ / "config/KubernetesRelease.yml", metadata_ / "config/KavinaKubernetesRelease.yml");
  WriteFile(metadata_ / "config/KavinaKubernetesRelease.yml",
            "apiVersion: run.kavina.ostrel.com/v1alpha3\nkind: KavinaKubernetesRelease\nmetadata:\n  name: kkr\n"
            "spec:\n  version: v1.2.3\n");
  fs::remove_all(metadata_ / "daxconstraints");
  fs::remove_all(metadata_ / "static-resources");
  fs::remove_all(metadata_ / "compatibility");
  const fs::path props = dir_.path() / "p.json";
  ::testing::internal::CaptureStdout();
  auto err = ova::CreateOVFProperties((metadata_ / "kubernetes_config.json").string(), metadata_.string(),
                                      props.string());
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  const std::string krMissing = "failed to read KR file: failed to read YAML file " +
                                (metadata_ / "config/KubernetesRelease.yml").string() + ": open " +
                                (metadata_ / "config/KubernetesRelease.yml").string() + ": no such file or directory";
  // Three failed reads of KubernetesRelease.yml are each printed without a newline before the
  // older kind is used. The missing daxconstraints, compatibility and static-resources folders are
  // only reported or skipped, never treated as errors.
  EXPECT_EQ(printed, krMissing + krMissing + krMissing + "not found daxconstraints directory\n" +
                         "Couldn't find/read file: " +
                         (metadata_ / "static-resources/ostrel-system.kr.addon.staticresources.yaml").string() + "\n");
  auto parsed = json::Parse(ReadFile(props));
  ASSERT_TRUE(parsed);
  auto inner = json::Parse(unescapeXML((*parsed)["ostrel-system.zev"]));
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)["name"], "kkr");
  // Without the static resources file, its property is left out rather than written empty.
  EXPECT_FALSE(parsed->contains("ostrel-system.kr.addon.staticresources"));
}

// Each failing stage wraps its cause in its own prefix. In the last case, the "v" in the parse
// error is the first character of the substituted etcd version, which shows that substitution
// happens before the JSON is parsed.
TEST_F(ReleaseConfigTest, PropertyRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"no kubernetes_config.json", [&] { fs::remove(metadata_ / "kubernetes_config.json"); },
       "failed to set versions: failed to read kubernetes config: open " +
           (metadata_ / "kubernetes_config.json").string() + ": no such file or directory"},
      {"component versions that are not strings", [&] { WriteFile(metadata_ / "kubernetes_config.json", R"({"a":1})"); },
       "failed to set versions: failed to unmarshal kubernetes config: json: cannot unmarshal number into Go value of "
       "type string"},
      {"no packages folder", [&] { fs::remove_all(metadata_ / "packages"); },
       "failed to create DAX metadata OVF properties: failed to fetch addon packages: failed to read packages "
       "directory: open " + (metadata_ / "packages").string() + ": no such file or directory"},
      {"add-on without spec.version",
       [&] { WriteFile(metadata_ / "packages/antrea.kavina.ostrel.com/package.yml", "kind: Package\n"); },
       "failed to create DAX metadata OVF properties: add-on package " +
           (metadata_ / "packages/antrea.kavina.ostrel.com").string() + ": spec.version is missing or not a string"},
      {"compatibility template that is not JSON",
       [&] { WriteFile(metadata_ / "compatibility/ostrel-system.compatibilityoffering.json", "{${ETCD_VERSION}"); },
       "failed to create non-addon OVF properties: failed to substitute data: failed to unmarshal substituted data: "
       "invalid character 'v' looking for beginning of object key string"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    SetUp();
    c.arrange();
    ::testing::internal::CaptureStdout();
    auto err = ova::CreateOVFProperties((metadata_ / "kubernetes_config.json").string(), metadata_.string(),
                                        (dir_.path() / "p.json").string());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // A failure leaves no output file behind, not even a partial one.
    EXPECT_FALSE(fs::exists(dir_.path() / "p.json"));
  }
}

}  // namespace
