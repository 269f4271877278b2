// The embedded node templates: the set, its extraction into the work cache,
// that each file parses as what it is, and the secrets written into them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "baker/bakery/wmi/settings.h"
#include "baker/bakery/wmi/templates.h"
#include "platform/yaml/yaml.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;

// Runs the test in a fresh working directory.
class InTempDir : public ::testing::Test {
 protected:
  testsupport::InTempDir dir_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string kSourceDir = std::string(KR_SOURCE_DIR) + "/baker/bakery/wmi/";

TEST(EmbeddedTemplates, SixteenEntriesInWalkOrderWithTheSourceBytes) {
  const std::vector<std::string> want = {
      "templates/",
      "templates/README.md",
      "templates/UnattendPhase1.xml",
      "templates/cloudbase-init/",
      "templates/cloudbase-init/cloudbase-init-unattend.conf",
      "templates/cloudbase-init/cloudbase-init.conf",
      "templates/containerd/",
      "templates/containerd/config.toml",
      "templates/gtools/",
      "templates/gtools/tools.conf",
      "templates/kubernetes/",
      "templates/kubernetes/StartKubelet.ps1",
      "templates/logonPhase1.ps1",
      "templates/logonPhase2.ps1",
      "templates/registry/",
      "templates/registry/config.yaml",
  };
  std::vector<std::string> got;
  for (const auto& e : wmi::EmbeddedTemplates()) {
    got.push_back(e.path + (e.isDir ? "/" : ""));
    if (!e.isDir) {
      EXPECT_EQ(e.data, testsupport::ReadFile(kSourceDir + e.path)) << e.path;
    }
  }
  EXPECT_EQ(got, want);
}

TEST_F(InTempDir, ExtractionReplacesTemplatesAndKeepsOtherFiles) {
  fs::create_directories("cache/templates/registry");
  std::ofstream("cache/templates/registry/config.yaml") << "stale";
  std::ofstream("cache/templates/mine.txt") << "keep me";

  ASSERT_FALSE(wmi::ExtractEmbeddedTemplatesToCache());

  int files = 0;
  for (const auto& e : wmi::EmbeddedTemplates()) {
    if (e.isDir) continue;
    ++files;
    EXPECT_EQ(testsupport::ReadFile("cache/" + e.path), e.data) << e.path;
  }
  EXPECT_EQ(files, 10);
  EXPECT_EQ(testsupport::ReadFile("cache/templates/mine.txt"), "keep me");
}

TEST_F(InTempDir, ExtractionFailureIsWrapped) {
  fs::create_directories("cache");
  std::ofstream("cache/templates") << "a file where the folder should be";
  auto err = wmi::ExtractEmbeddedTemplatesToCache();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to write script template to file: ", 0), 0u) << err.Message();
}

// Each file parses as its format: checked with Python's own parsers, which
// know nothing of our code.
TEST(EmbeddedTemplates, FilesParseAsTheirFormats) {
  const std::string script = R"PY(
import configparser, sys, tomllib, xml.etree.ElementTree as ET, yaml
d = sys.argv[1]
ns = {"u": "urn:schemas-microsoft-com:unattend"}
root = ET.parse(d + "/UnattendPhase1.xml").getroot()
assert [s.get("pass") for s in root.findall("u:settings", ns)] == ["windowsPE", "oobeSystem", "specialize"]
for c in root.iter("{urn:schemas-microsoft-com:unattend}component"):
    assert (c.get("processorArchitecture"), c.get("publicKeyToken"), c.get("language"), c.get("versionScope")) == \
        ("amd64", "31bf3856ad364e35", "neutral", "nonSxS"), c.get("name")
cmd = root.find(".//u:FirstLogonCommands/u:SynchronousCommand/u:CommandLine", ns).text
assert cmd == r"powershell.exe -ExecutionPolicy Bypass -File C:\k\logonPhase1.ps1", cmd
assert root.find(".//u:AutoLogon/u:LogonCount", ns).text == "50"
toml = open(d + "/containerd/config.toml").read()
for k, v in {"AllUserProfile": r"C:\ProgramData", "PauseImage": "3.10", "PluginBinDir": r"C:\opt\cni\bin",
             "PluginConfDir": r"C:\etc\cni\net.d"}.items():
    toml = toml.replace("{{." + k + "}}", v)
t = tomllib.loads(toml)
assert t["version"] == 3 and t["root"] == r"C:\ProgramData\containerd\root", t
assert t["grpc"]["address"] == r"\\.\pipe\containerd-containerd"
assert t["plugins"]["io.containerd.cri.v1.images"]["pinned_images"]["sandbox"].endswith("/pause:3.10")
assert t["plugins"]["io.containerd.cri.v1.runtime"]["cni"]["conf_dir"] == r"C:\etc\cni\net.d"
r = yaml.safe_load(open(d + "/registry/config.yaml"))
assert r["version"] == 0.1 and r["http"]["addr"] == ":5000" and r["http"]["debug"]["addr"] == "localhost:5001"
assert r["storage"]["filesystem"]["rootdirectory"] == r"C:\storage\container-registry"
for name, logfile, first in [("cloudbase-init.conf", "cloudbase-init.log", "no"),
                             ("cloudbase-init-unattend.conf", "cloudbase-init-unattend.log", "always")]:
    c = configparser.RawConfigParser()
    c.read(d + "/cloudbase-init/" + name)
    assert c["DEFAULT"]["logfile"] == logfile and c["DEFAULT"]["first_logon_behaviour"] == first, name
    assert c["DEFAULT"]["username"] == "capi" and c["DEFAULT"]["user_password_length"] == "123"
g = configparser.RawConfigParser()
g.read(d + "/gtools/tools.conf")
assert g["guestinfo"]["exclude-nics"].split(",")[-1] == "????????-??????"
)PY";
  auto r = testsupport::Run("/usr/bin/python3", {"-c", script, kSourceDir + "templates"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(HiddenPassword, IsBase64OfUTF16LEWithTheSuffix) {
  // Values computed independently: base64.b64encode((pw + suffix).encode("utf-16-le")).
  EXPECT_EQ(wmi::HiddenPassword("Winbake7", "AdministratorPassword"),
            "VwBpAG4AYgBhAGsAZQA3AEEAZABtAGkAbgBpAHMAdAByAGEAdABvAHIAUABhAHMAcwB3AG8AcgBkAA==");
  EXPECT_EQ(wmi::HiddenPassword("Winbake7", "Password"), "VwBpAG4AYgBhAGsAZQA3AFAAYQBzAHMAdwBvAHIAZAA=");
  // A character outside the BMP takes a surrogate pair.
  EXPECT_EQ(wmi::HiddenPassword("p\xc3\xa9\xf0\x9f\x94\x91", "Password"), "cADpAD3YEd1QAGEAcwBzAHcAbwByAGQA");
}

TEST(Settings, DefaultsAndEmptyCountAsUnset) {
  ScopedEnv a(wmi::kPhase1AdminPasswordEnv, "");
  unsetenv(wmi::kPhase2AdminPasswordEnv);
  EXPECT_EQ(wmi::Phase1AdminPassword(), "Winbake7");
  EXPECT_EQ(wmi::Phase2AdminPassword(), "Winnode9");
  EXPECT_EQ(wmi::RegistryHTTPSecret(), "localsecret");
}

TEST(Settings, Phase1PasswordReplacesBothHiddenValues) {
  std::string tmpl(wmi::EmbeddedTemplates()[2].data);
  {
    unsetenv(wmi::kPhase1AdminPasswordEnv);
    auto same = wmi::WithPhase1Password(tmpl);
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_EQ(*same, tmpl);
  }
  ScopedEnv pw(wmi::kPhase1AdminPasswordEnv, "S3cret<&>");
  auto out = wmi::WithPhase1Password(tmpl);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->find("<Value>" + wmi::HiddenPassword("S3cret<&>", "AdministratorPassword") + "</Value>"),
            std::string::npos);
  EXPECT_NE(out->find("<Value>" + wmi::HiddenPassword("S3cret<&>", "Password") + "</Value>"), std::string::npos);
  EXPECT_EQ(out->find(wmi::HiddenPassword("Winbake7", "Password")), std::string::npos);
  EXPECT_EQ(out->find("S3cret"), std::string::npos) << "never in plain text";

  auto missing = wmi::WithPhase1Password("<unattend></unattend>");
  EXPECT_FALSE(missing);
}

TEST(Settings, RegistrySecretIsWrittenAsOneYAMLScalar) {
  std::string tmpl(wmi::EmbeddedTemplates().back().data);
  ScopedEnv s(wmi::kRegistryHTTPSecretEnv, "a: b #c 'd\"");
  auto out = wmi::WithRegistrySecret(tmpl);
  ASSERT_TRUE(out) << out.error().Message();
  auto doc = yaml::Unmarshal(*out);
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->IsMap() && doc->AsMap().count("http"));
  const generic::Value& http = doc->AsMap().at("http");
  ASSERT_TRUE(http.IsMap() && http.AsMap().count("secret"));
  EXPECT_EQ(http.AsMap().at("secret"), generic::Value("a: b #c 'd\""));
  EXPECT_EQ(http.AsMap().at("debug").AsMap().at("addr"), generic::Value("localhost:5001"));

  ScopedEnv bad(wmi::kRegistryHTTPSecretEnv, "two\nlines");
  auto refused = wmi::WithRegistrySecret(tmpl);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "KR_REGISTRY_HTTP_SECRET must be one line without control characters");
}

}  // namespace
