// The bake front end as a user meets it: daxctl and the plug-in's bake command
// run from a fresh working directory, checking output, exit status, the log
// lines and what happens to the work cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/run_binary.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

const char* const kImage = R"(apiVersion: imageconfiguration.ostrel.com/v1alpha1
kind: Image
metadata:
  name: win2022
spec:
  osSpec:
    name: windows
    version: "2022"
    image: C:\isos\server2022.iso
  kubernetesSpec:
    image: registry.local/k8s/distro:v1.31.1
  diskSize: 40Gi
)";

class BakeE2ETest : public ::testing::Test {
 protected:
  RunResult daxctl(const std::vector<std::string>& args) {
    testsupport::RunOptions opts;
    opts.env["KR_WINDOWS_PRODUCT_KEY"] = std::nullopt;
    opts.cwd = dir_.str();
    return testsupport::Run(KR_DAXCTL_BINARY, args, opts);
  }
  RunResult plugin(const std::vector<std::string>& args) {
    testsupport::RunOptions opts;
    opts.cwd = dir_.str();
    return testsupport::Run(KR_PLUGIN_BINARY, args, opts);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_.path() / rel).parent_path());
    std::ofstream(dir_.path() / rel) << text;
  }
  fs::path at(const std::string& rel) const { return dir_.path() / rel; }
  bool cacheEmpty() const { return fs::is_directory(at("cache")) && fs::is_empty(at("cache")); }

  testsupport::TempDir dir_;
};

TEST_F(BakeE2ETest, DaxctlAlonePrintsItsHelp) {
  RunResult r = daxctl({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("DAx image baker\n\nUsage:\n  daxctl [flags]\n  daxctl [command]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("      --log-format string   Output format of the log entries: plain or json (default \"json\")\n"),
            std::string::npos);
  EXPECT_TRUE(cacheEmpty());

  r = daxctl({"bake", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("  -o, --output string   Output directory for baked Kubernetes Release Image (default \"artifacts\")\n"),
            std::string::npos)
      << r.out;
}

TEST_F(BakeE2ETest, FrontEndFailuresAreReportedAndKeepTheCache) {
  write("empty.yaml", "");
  write("pod.yaml", "apiVersion: v1\nkind: Pod\nmetadata: {name: p}\n");
  write("size.yaml", "metadata: {name: s}\nspec: {diskSize: 40K}\n");
  write("type.yaml", "metadata: {name: t}\nspec: {osSpec: {version: 2022}}\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--log-format", "PLAIN", "bake", "-f", "empty.yaml"},
       "Error: unsupported output format: must be one of [plain json]\n"},
      {{"--log-level", "verbose", "bake", "-f", "empty.yaml"},
       "Error: log level verbose not supported: slog: level string \"verbose\": unknown name\n"},
      {{"--log-level", "INFO+", "bake", "-f", "empty.yaml"},
       "Error: log level INFO+ not supported: slog: level string \"INFO+\": strconv.Atoi: parsing \"+\": invalid syntax\n"},
      {{"bake", "-f", "nothing.yaml"}, "Error: error running pre bake checks: config file not found: nothing.yaml\n"},
      {{"bake"}, "Error: error running pre bake checks: config file not found: \n"},
      {{"bake", "-f", "cache"},
       "Error: error running pre bake checks: error checking existence of config file: given file path is a directory: cache\n"},
      {{"bake", "-f", "empty.yaml"}, "Error: the provided image configuration empty.yaml is empty\n"},
      {{"bake", "-f", "pod.yaml"},
       "Error: error decoding provided image configuration: no kind \"Pod\" is registered for version \"v1\" in scheme "
       "\"baker/api/v1alpha1/scheme.cc:NewSchemeAndCodecs\"\n"},
      {{"bake", "-f", "size.yaml"},
       "Error: error decoding provided image configuration: unable to parse quantity's suffix\n"},
      {{"bake", "-f", "type.yaml"},
       "Error: error decoding provided image configuration: json: cannot unmarshal number into Go struct field "
       "OSSpec.spec.osSpec.version of type string\n"},
  };
  for (const auto& c : cases) {
    write("cache/kept", "x");
    RunResult r = daxctl(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs::exists(at("cache/kept"))) << c.err;
  }
  EXPECT_FALSE(fs::exists(at("artifacts/p")));
}

TEST_F(BakeE2ETest, RunReachesPackagingThenClearsTheCacheUnlessKept) {
  write("image.yaml", kImage);
  // A cached raw disk that is not a disk: packaging reuses it and the
  // converter refuses it.
  write("cache/raw-disk.vhdx", "stale");
  RunResult r = daxctl({"bake", "-f", "image.yaml", "-s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: error creating ova win2022: error creating vmdk: exit status 1\n");
  EXPECT_TRUE(fs::exists(at("cache/raw-disk.vhdx")));
  EXPECT_TRUE(fs::is_directory(at("artifacts/win2022")));
  // JSON lines by default, one object per line.
  EXPECT_NE(r.out.find(R"("level":"INFO","msg":"Starting image baking process","image":"win2022","os":"windows","version":"2022"})"),
            std::string::npos)
      << r.out;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t nl = r.out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.out.substr(pos, 9), "{\"time\":\"") << r.out.substr(pos, nl - pos);
    EXPECT_EQ(r.out[nl - 1], '}');
    pos = nl + 1;
  }

  r = daxctl({"bake", "-f", "image.yaml", "--log-format", "plain", "--log-level", "debug", "-o", "out"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(cacheEmpty());
  EXPECT_NE(r.out.find(" level=DEBUG msg=\"Creating artifacts directory\" path=out/win2022\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" level=DEBUG msg=\"Cache cleared successfully\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("time=", 0), 0u);

  // --no-cache empties the cache once the document has passed its checks, and
  // leaves it alone when the bake cannot start.
  write("cache/old", "x");
  r = daxctl({"--no-cache", "bake", "-f", "empty.yaml", "-s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(fs::exists(at("cache/old")));
  EXPECT_EQ(r.out.find("clearing cache"), std::string::npos) << r.out;
  r = daxctl({"--no-cache", "bake", "-f", "image.yaml", "-s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fs::exists(at("cache/old")));
  EXPECT_NE(r.out.find(R"("level":"INFO","msg":"clearing cache"})"), std::string::npos) << r.out;
}

// The plug-in binary carries the same bake command plus the root's --log-file.
class PluginBakeE2ETest : public BakeE2ETest {
 protected:
  void SetUp() override {
    if (!fs::exists(KR_PLUGIN_BINARY) || plugin({"bake", "--help"}).exitCode != 0) {
      GTEST_SKIP() << "the plug-in binary does not carry the bake command in this build";
    }
  }
};

TEST_F(PluginBakeE2ETest, LogFileReceivesTheLogLines) {
  write("image.yaml", kImage);
  write("bake.log", "earlier\n");
  RunResult r = plugin({"bake", "-f", "image.yaml", "--log-file", "bake.log", "--log-format", "plain"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.find("level="), std::string::npos) << "no log line on standard output: " << r.out;
  EXPECT_NE(r.out.find("error creating ova win2022: error creating vmdk: error creating disk image: "), std::string::npos)
      << r.out;
  const std::string log = testsupport::ReadFile(at("bake.log"));
  EXPECT_EQ(log.rfind("earlier\ntime=", 0), 0u) << log;
  EXPECT_NE(log.find("msg=\"Starting image baking process\" image=win2022"), std::string::npos) << log;
  EXPECT_TRUE(cacheEmpty());

  r = plugin({"bake", "-f", "image.yaml", "--log-file", "no/such/dir/bake.log"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("error opening log file no/such/dir/bake.log: open no/such/dir/bake.log: no such file or directory"),
            std::string::npos)
      << r.out << r.err;

  r = plugin({"bake", "--log-format", "PLAIN", "-f", "image.yaml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE((r.out + r.err).find("unsupported output format: must be one of [plain json]"), std::string::npos);
}

}  // namespace
