// The installation steps' pure parts: root replacement, template rendering,
// the component versions of the distribution, and the baker's refusal of
// another OS before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "baker/bakery/wmi/install.h"
#include "baker/bakery/wmi_baker.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;

class InTempDir : public ::testing::Test {
 protected:
  testsupport::InTempDir dir_;
};

TEST(ReplaceRoot, EveryOccurrenceBecomesTheSystemDrive) {
  EXPECT_EQ(wmi::replaceRoot("F:\\ProgramData", "F:\\"), "C:\\ProgramData");
  EXPECT_EQ(wmi::replaceRoot("F:\\opt\\cni\\bin", "F:\\"), "C:\\opt\\cni\\bin");
  EXPECT_EQ(wmi::replaceRoot("F:\\a;F:\\b", "F:\\"), "C:\\a;C:\\b");
  EXPECT_EQ(wmi::replaceRoot("G:\\a", "F:\\"), "G:\\a");
  EXPECT_EQ(wmi::targetRoot("F"), "F:\\");
}

TEST(PackagingSuite, FiveProgramsInTheDistributionOrder) {
  EXPECT_EQ(wmi::kPackagingSuitePrograms,
            (std::vector<std::string>{"pkgsuite-bundle.exe", "pkgsuite-deploy.exe", "pkgsuite-render.exe",
                                      "pkgsuite-overlay.exe", "pkgsuite-lock.exe"}));
}

TEST_F(InTempDir, RenderTemplateFillsPlaceholdersAndReportsEachFailure) {
  std::ofstream("t.toml") << "sandbox = 'localhost:5000/release/pause:{{.PauseImage}}'\n";
  ASSERT_FALSE(wmi::renderTemplate({{"PauseImage", ""}}, "t.toml", "out.toml"));
  EXPECT_EQ(testsupport::ReadFile("out.toml"), "sandbox = 'localhost:5000/release/pause:'\n");
  ASSERT_FALSE(wmi::renderTemplate({{"PauseImage", "3.10"}}, "t.toml", "out.toml"));
  EXPECT_EQ(testsupport::ReadFile("out.toml"), "sandbox = 'localhost:5000/release/pause:3.10'\n");

  std::ofstream("bad.toml") << "x = '{{.PauseImage'\n";
  struct Case {
    std::string tmpl, dest, wantPrefix;
  } cases[] = {
      {"missing.toml", "out.toml", "failed to read template file: "},
      {"bad.toml", "out.toml", "failed to parse template: template: bad.toml:1: "},
      {"t.toml", "no/such/dir/out.toml", "failed to create destination file: "},
  };
  for (const auto& c : cases) {
    auto err = wmi::renderTemplate({}, c.tmpl, c.dest);
    ASSERT_TRUE(err) << c.tmpl;
    EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
  }
}

TEST_F(InTempDir, ComponentVersionsAreOneObjectOfStrings) {
  fs::create_directories("cache/kubernetes/metadata");
  const std::string path = "cache/kubernetes/metadata/kubernetes_config.json";
  std::ofstream(path) << R"({"pause": "3.10", "kubernetes": "v1.33.1+build.1", "extra": "ignored"})";
  auto ok = wmi::getKubernetesMetadata();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->at("pause"), "3.10");
  EXPECT_EQ(ok->size(), 3u);

  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"pause": 3.1})",
       "error unmarshaling kubernetes_config.json in map: json: cannot unmarshal number into Go value of type string"},
      {R"(["a"])",
       "error unmarshaling kubernetes_config.json in map: json: cannot unmarshal array into Go value of type "
       "map[string]string"},
      {R"({"pause": )", "error unmarshaling kubernetes_config.json in map: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    auto r = wmi::getKubernetesMetadata();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  fs::remove(path);
  auto missing = wmi::getKubernetesMetadata();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("error parsing kubernetes config: ", 0), 0u) << missing.error().Message();
}

TEST_F(InTempDir, AnotherOSIsRefusedBeforeAnythingIsWritten) {
  bakery::BakeConfig config;
  config.OSName = "Windows";
  config.OSImage = "C:\\iso\\win.iso";
  config.TargetLetter = "F";
  auto err = bakery::NewWMIBaker().Bake(bakery::Context::Background(), config);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported os image by image baker: C:\\iso\\win.iso");
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST(GenerateUnattendPhase2, CopiesKeyAndAccountsOneToOne) {
  bakery::BakeConfig config;
  auto [noKey, none] = bakery::generateUnattendPhase2(config);
  EXPECT_EQ(noKey, "");
  EXPECT_TRUE(none.empty());
  config.WindowsProperties = v1alpha1::WindowsProperties{"KEY", {{"n", "p", "d", "dn", "g"}, {"m", "q", "", "", ""}}};
  auto [key, accounts] = bakery::generateUnattendPhase2(config);
  EXPECT_EQ(key, "KEY");
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].Name, "n");
  EXPECT_EQ(accounts[0].Password, "p");
  EXPECT_EQ(accounts[0].Description, "d");
  EXPECT_EQ(accounts[0].DisplayName, "dn");
  EXPECT_EQ(accounts[0].Group, "g");
  EXPECT_EQ(accounts[1].Group, "");
}

}  // namespace
