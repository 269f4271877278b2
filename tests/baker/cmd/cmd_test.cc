#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "baker/cmd/cmd.h"
#include "service/kr/internal/bake/bake.h"
#include "tests/support/run_binary.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// Records what the run hands to packaging; optionally fails, or breaks the
// cache so that the clearing after it fails too.
class RecordingPackager : public cmd::Packager {
 public:
  errors::Error Bake(const v1alpha1::Image& config, const std::string& artifactsDir) override {
    ++calls;
    image = config;
    dir = artifactsDir;
    dirExisted = fs::is_directory(artifactsDir);
    if (breakCache) {
      fs::rename("cache", "cache.moved");
      std::ofstream("cache") << "not a folder";
    }
    return failure;
  }
  int calls = 0;
  v1alpha1::Image image;
  std::string dir;
  bool dirExisted = false;
  errors::Error failure;
  bool breakCache = false;
};

// Runs each test in a fresh working directory, with standard output captured.
class BakeRunTest : public ::testing::Test {
 protected:
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // Executes the standalone tree; returns the error text ("" on success) and
  // keeps what went to standard output in out_.
  std::string run(std::vector<std::string> args) {
    auto root = cmd::New(packager_);
    std::ostringstream sink;
    root->SetOut(&sink);
    root->SetErr(&sink);
    root->SetArgs(std::move(args));
    errors::Error err;
    out_ = captureStdout([&] { err = root->Execute(); });
    return err ? err.Message() : "";
  }

  template <typename F>
  static std::string captureStdout(F f) {
    fflush(stdout);
    int saved = dup(1);
    char name[] = "/tmp/kr-stdout-XXXXXX";
    int fd = mkstemp(name);
    dup2(fd, 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text = testsupport::ReadFile(name);
    close(fd);
    unlink(name);
    return text;
  }

  static bool cacheEmpty() { return fs::is_directory("cache") && fs::is_empty("cache"); }

  const char* kImage =
      "metadata: {name: img}\nspec:\n  osSpec: {name: windows, version: '2022', image: x.iso}\n"
      "  kubernetesSpec: {image: k8s}\n  diskSize: 40Gi\n";

  testsupport::InTempDir tmp_;
  std::shared_ptr<RecordingPackager> packager_ = std::make_shared<RecordingPackager>();
  std::string out_;
};

TEST_F(BakeRunTest, SuccessfulRunHandsTheDefaultedDocumentToPackagingAndClearsTheCache) {
  write("image.yaml", kImage);
  fs::create_directories("cache/templates");
  write("cache/raw-disk.vhdx", "x");
  EXPECT_EQ(run({"bake", "-f", "image.yaml", "-o", "out", "--log-format", "plain"}), "");
  ASSERT_EQ(packager_->calls, 1);
  EXPECT_EQ(packager_->dir, "out/img");
  EXPECT_TRUE(packager_->dirExisted);
  EXPECT_EQ(packager_->image.kind, "Image");
  EXPECT_EQ(packager_->image.spec.diskSize->String(), "40Gi");
  EXPECT_TRUE(packager_->image.spec.customOVFProperties.has_value());
  EXPECT_TRUE(cacheEmpty());
  EXPECT_NE(out_.find("level=INFO msg=\"Starting image baking process\" image=img os=windows version=2022\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("level=INFO msg=\"Image baking completed successfully\" image=img output=out/img\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("DEBUG"), std::string::npos) << "debug lines below the default level";

  // A second run reuses the artifacts directory; -s keeps the cache.
  write("out/img/old.ova", "earlier");
  write("cache/keep", "x");
  EXPECT_EQ(run({"bake", "-f", "image.yaml", "-o", "out", "-s"}), "");
  EXPECT_TRUE(fs::exists("out/img/old.ova"));
  EXPECT_TRUE(fs::exists("cache/keep"));
}

TEST_F(BakeRunTest, PackagingFailureClearsTheCacheUnlessKept) {
  write("image.yaml", kImage);
  packager_->failure = errors::New("disk full");
  fs::create_directories("cache");
  write("cache/entry", "x");
  EXPECT_EQ(run({"bake", "-f", "image.yaml", "-s"}), "error creating ova img: disk full");
  EXPECT_TRUE(fs::exists("cache/entry"));
  EXPECT_EQ(run({"bake", "-f", "image.yaml"}), "error creating ova img: disk full");
  EXPECT_TRUE(cacheEmpty());

  packager_->breakCache = true;
  std::string err = run({"bake", "-f", "image.yaml"});
  EXPECT_EQ(err.rfind("error creating ova img: disk full (cleanup failed: error clearing cache: ", 0), 0u) << err;
}

TEST_F(BakeRunTest, FailuresBeforePackagingLeaveTheCacheAlone) {
  write("empty.yaml", "");
  write("pod.yaml", "apiVersion: v1\nkind: Pod\n");
  write("bad.yaml", "spec: {diskSize: lots}\n");
  write("escape.yaml", "metadata: {name: ../outside}\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"bake", "-f", "missing.yaml"}, "error running pre bake checks: config file not found: missing.yaml"},
      {{"bake", "-f", "empty.yaml"}, "the provided image configuration empty.yaml is empty"},
      {{"bake", "-f", "./empty.yaml"}, "the provided image configuration ./empty.yaml is empty"},
      {{"bake", "-f", "pod.yaml"},
       "error decoding provided image configuration: no kind \"Pod\" is registered for version \"v1\" in scheme "
       "\"baker/api/v1alpha1/scheme.cc:NewSchemeAndCodecs\""},
      {{"bake", "-f", "bad.yaml"},
       "error decoding provided image configuration: quantities must match the regular expression "
       "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {{"bake", "-f", "escape.yaml"},
       "invalid metadata.name \"../outside\": the image name must not contain path separators or be . or .."},
      {{"bake", "-f", "empty.yaml", "-o", "no/such/parent"},
       "error running pre bake checks: error creating output directory: mkdir no/such/parent: no such file or directory"},
      {{"--log-format", "PLAIN", "bake"}, "unsupported output format: must be one of [plain json]"},
      {{"--log-level", "verbose", "bake"}, "log level verbose not supported: slog: level string \"verbose\": unknown name"},
  };
  for (const auto& c : cases) {
    fs::create_directories("cache");
    write("cache/entry", "x");
    EXPECT_EQ(run(c.args), c.want);
    EXPECT_TRUE(fs::exists("cache/entry")) << c.want;
  }
  EXPECT_EQ(packager_->calls, 0);
  EXPECT_FALSE(fs::exists("outside"));
}

TEST_F(BakeRunTest, SetupCreatesTheCacheAndNoCacheEmptiesItBeforePackaging) {
  EXPECT_EQ(run({}), "");  // daxctl alone prints its help
  EXPECT_TRUE(cacheEmpty());
  write("cache/entry", "x");
  write("image.yaml", kImage);
  packager_->failure = errors::New("stop");
  EXPECT_EQ(run({"--no-cache", "bake", "-f", "image.yaml", "-s"}), "error creating ova img: stop");
  EXPECT_FALSE(fs::exists("cache/entry"));
  EXPECT_NE(out_.find("\"level\":\"INFO\",\"msg\":\"clearing cache\"}"), std::string::npos) << out_;

  // A file where the cache folder belongs stops the setup.
  fs::remove_all("cache");
  write("cache", "x");
  EXPECT_EQ(run({"bake", "-f", "image.yaml"}), "error creating cache folder: mkdir cache: not a directory");
}

TEST_F(BakeRunTest, LevelsDecideWhatIsLoggedAndWhoReportsErrors) {
  write("image.yaml", kImage);
  packager_->failure = errors::New("stop");
  auto root = cmd::New(packager_);
  root->SetArgs({"bake", "-f", "image.yaml", "--log-level", "debug", "--log-format", "plain"});
  std::ostringstream sink;
  root->SetErr(&sink);
  out_ = captureStdout([&] { root->Execute(); });
  EXPECT_NE(out_.find("level=DEBUG msg=\"Reading configuration file\" path=image.yaml\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("level=DEBUG msg=\"Cache cleared successfully\"\n"), std::string::npos) << out_;
  EXPECT_EQ(sink.str(), "") << "a named level leaves reporting to the caller";

  root = cmd::New(packager_);
  root->SetArgs({"bake", "-f", "image.yaml", "--log-level", "ERROR+1"});
  sink.str("");
  root->SetErr(&sink);
  out_ = captureStdout([&] { root->Execute(); });
  EXPECT_EQ(out_, "");
  EXPECT_EQ(sink.str(), "Error: error creating ova img: stop\n");
}

// A stand-in for the plug-in root: a persistent --log-file and the bake command.
std::unique_ptr<cli::Command> pluginRoot(std::shared_ptr<cmd::Packager> packager) {
  auto root = std::make_unique<cli::Command>();
  root->Use = "rudedoziro-devedoz";
  root->PersistentFlags().String("log-file", "", "Log file path");
  root->AddCommand(bake::GetCommand(std::move(packager)));
  return root;
}

TEST_F(BakeRunTest, PluginFormSharesTheRootFlagsAndLogsToTheLogFile) {
  auto bakeCmd = bake::GetCommand(packager_);
  ASSERT_NE(bakeCmd, nullptr);
  EXPECT_EQ(bakeCmd->Name(), "bake");
  for (const char* name : {"log-format", "log-level", "no-cache"}) {
    EXPECT_NE(bakeCmd->PersistentFlags().Lookup(name), nullptr) << name;
  }
  for (const char* name : {"file", "output", "keepCache"}) EXPECT_NE(bakeCmd->Flags().Lookup(name), nullptr) << name;

  write("image.yaml", kImage);
  write("bake.log", "earlier line\n");
  auto root = pluginRoot(packager_);
  root->SetArgs({"bake", "-f", "image.yaml", "--log-file", "bake.log", "--log-format", "plain"});
  errors::Error err;
  out_ = captureStdout([&] { err = root->Execute(); });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out_, "");
  const std::string log = testsupport::ReadFile("bake.log");
  EXPECT_EQ(log.rfind("earlier line\ntime=", 0), 0u) << log;
  EXPECT_NE(log.find("msg=\"Image baking completed successfully\""), std::string::npos) << log;

  root = pluginRoot(packager_);
  root->SetArgs({"bake", "-f", "image.yaml", "--log-file", "missing/dir/bake.log"});
  std::ostringstream sink;
  root->SetErr(&sink);
  err = root->Execute();
  EXPECT_EQ(err.Message(),
            "error opening log file missing/dir/bake.log: open missing/dir/bake.log: no such file or directory");
}

}  // namespace
