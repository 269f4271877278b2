// What users trip over, end to end on the built plug-in, as one table: each row
// is a command line, its environment and files, and what it must print and
// return. Every row runs under `timeout`, so a command that waits for the
// configuration lock fails with status 124 instead of hanging the suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/lock/lock.h"
#include "tests/servers/kube_fixture.h"
#include "tests/servers/registry/registry_fixture.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using kubetest::WriteFile;

// Placeholders in arguments, variables and paths: @DIR@ the suite's folder
// (configurations, kubeconfigs, the lock), @CWD@ the row's working folder
// (@WCWD@ the same with backslashes, for C:\ paths), @REG@ the registry's
// host:port.
struct Row {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;           // on top of WOX_CONFIG=@DIR@/good.yaml, HOME=@CWD@
  std::vector<std::pair<std::string, std::string>> files;  // created in @CWD@ first
  bool holdLock = false;                            // another process holds the configuration lock
  std::string stdoutTo;                             // "", "/dev/full" or "closed-pipe"
  int exit = 0;
  std::vector<std::string> out;                     // "=text" exact, "!text" absent, "text" contained
  std::vector<std::string> err;
  std::vector<std::string> exists;                  // paths that must exist afterwards ("!path": must not)
  std::vector<std::pair<std::string, std::string>> fileHas;  // path, text it contains afterwards
};

const std::string kCross = "\xE2\x9C\x96  ";

const char* kWindowsImage = R"(apiVersion: imageconfiguration.ostrel.com/v1alpha1
kind: Image
metadata:
  name: win2022
spec:
  osSpec:
    name: windows
    version: "2022"
    image: C:@WCWD@\server2022.iso
    gtoolsPath: C:@WCWD@\tools.exe
  kubernetesSpec:
    image: @REG@/dist/k8s:v1.33.1
  diskSize: 40Gi
)";

class UsageE2E : public ::testing::TestWithParam<Row> {
 public:
  static void SetUpTestSuite() {
    dir_ = new std::string(kubetest::NewTempDir("e2e-usage"));
    server_ = new kubetest::ApiServer({"--data", std::string(KR_SOURCE_DIR) + "/tests/servers/testdata/releases.json"});
    registry_ = registrytest::Registry::Start().release();
    if (registry_ != nullptr && !registry_->Push("dist", "dist/k8s:v1.33.1")) {
      delete registry_;
      registry_ = nullptr;
    }
    const std::string& d = *dir_;
    WriteFile(d + "/kubeconfig", kubetest::Kubeconfig(server_->URL()));
    WriteFile(d + "/down.kubeconfig", kubetest::Kubeconfig("https://127.0.0.1:" + std::to_string(kubetest::ClosedPort())));
    auto config = [&](const std::string& name, const std::string& kubeconfig, const std::string& context) {
      WriteFile(d + "/" + name, "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts: {path: " +
                                    d + "/" + kubeconfig + ", context: " + context +
                                    "}\ncurrentContext:\n  kubernetes: mgmt\n");
    };
    config("good.yaml", "kubeconfig", "test");
    config("down.yaml", "down.kubeconfig", "test");
    config("nosuchctx.yaml", "kubeconfig", "nosuchctx");
    WriteFile(d + "/malformed.yaml", "contexts: [\n  - name: broken\n");
    WriteFile(d + "/docker/config.json", "{}");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete registry_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

 protected:
  std::string expand(std::string s) const {
    auto replace = [&](const std::string& from, const std::string& to) {
      for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    };
    replace("@DIR@", *dir_);
    std::string windowsCwd = cwd_.str();
    for (char& c : windowsCwd) {
      if (c == '/') c = '\\';
    }
    replace("@WCWD@", windowsCwd);
    replace("@CWD@", cwd_.str());
    replace("@REG@", registry_ ? registry_->Host() : "127.0.0.1:1");
    return s;
  }

  testsupport::TempDir cwd_;
  static std::string* dir_;
  static kubetest::ApiServer* server_;
  static registrytest::Registry* registry_;
};

std::string* UsageE2E::dir_ = nullptr;
kubetest::ApiServer* UsageE2E::server_ = nullptr;
registrytest::Registry* UsageE2E::registry_ = nullptr;

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void expectText(const std::string& stream, const std::string& actual, const std::vector<std::string>& checks) {
  for (const auto& c : checks) {
    if (!c.empty() && c[0] == '=') {
      EXPECT_EQ(actual, c.substr(1)) << stream;
    } else if (!c.empty() && c[0] == '!') {
      EXPECT_EQ(actual.find(c.substr(1)), std::string::npos) << stream << " must not hold: " << c.substr(1) << "\n" << actual;
    } else {
      EXPECT_NE(actual.find(c), std::string::npos) << stream << " lacks: " << c << "\n" << actual;
    }
  }
}

TEST_P(UsageE2E, Behaves) {
  if (access(KR_PLUGIN_BINARY, X_OK) != 0) GTEST_SKIP() << "the plug-in binary is not built";
  const Row& row = GetParam();
  for (const auto& [path, text] : row.files) WriteFile(cwd_.str() + "/" + expand(path), expand(text));

  std::optional<lock::FileLock> held;
  if (row.holdLock) {
    auto l = lock::Acquire(*dir_ + "/.wox.lock");
    ASSERT_TRUE(l) << l.error().Message();
    held = std::move(*l);
  }

  testsupport::RunOptions o;
  o.cwd = cwd_.str();
  o.env = {{"HOME", cwd_.str()},
           {"WOX_CONFIG", *dir_ + "/good.yaml"},
           {"DOCKER_CONFIG", *dir_ + "/docker"},
           {"NO_COLOR", "1"},
           {"KUBECONFIG", std::nullopt},
           {"HTTPS_PROXY", std::nullopt},
           {"WOX_CLI_INVOKED_GROUP", std::nullopt},
           {"WOX_CLI_INVOKED_COMMAND", std::nullopt},
           {"WOX_CLI_COMMAND_MAPPED_FROM", std::nullopt}};
  for (const auto& [k, v] : row.env) o.env[k] = expand(v);

  std::vector<std::string> argv{"60"};
  if (row.stdoutTo == "/dev/full") {
    argv.insert(argv.end(), {"/bin/bash", "-c", "exec \"$0\" \"$@\" >/dev/full"});
  } else if (row.stdoutTo == "closed-pipe") {
    // The reader is gone before the program writes.
    argv.insert(argv.end(), {"/bin/bash", "-c", "(sleep 0.3; exec \"$0\" \"$@\") | true; exit ${PIPESTATUS[0]}"});
  }
  argv.push_back(KR_PLUGIN_BINARY);
  for (const auto& a : row.args) argv.push_back(expand(a));
  testsupport::RunResult r = testsupport::Run("/usr/bin/timeout", argv, o);

  EXPECT_EQ(r.exitCode, row.exit) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  auto expandAll = [&](std::vector<std::string> v) {
    for (auto& s : v) s = expand(s);
    return v;
  };
  expectText("stdout", r.out, expandAll(row.out));
  expectText("stderr", r.err, expandAll(row.err));
  for (const auto& p : row.exists) {
    bool negate = !p.empty() && p[0] == '!';
    std::string path = expand(negate ? p.substr(1) : p);
    EXPECT_EQ(fs::exists(path), !negate) << path;
  }
  for (const auto& [path, text] : row.fileHas) {
    std::string content = kubetest::ReadFile(expand(path));
    EXPECT_NE(content.find(text), std::string::npos) << path << " lacks " << text << ":\n" << content;
  }
}

const Row kRows[] = {
    // Commands that need no configuration neither wait for the lock nor create it.
    {.name = "VersionWhileLockHeld", .args = {"version"}, .holdLock = true, .out = {"v"}},
    {.name = "HelpWhileLockHeld", .args = {"--help"}, .holdLock = true, .out = {"Usage:"}},
    {.name = "CompleteWhileLockHeld", .args = {"__complete", ""}, .holdLock = true, .out = {"get\t", ":4\n"}},
    {.name = "InfoWhileLockHeld", .args = {"info"}, .holdLock = true, .out = {"\"name\":\"rudedoziro-devedoz\""}},
    {.name = "GetStillTakesTheLock",
     .args = {"get"},
     .env = {{"WOX_CONFIG", "@CWD@/sub/config.yaml"}},
     .exit = 1,
     .out = {kCross + "no current context set"},
     .exists = {"@CWD@/sub/.wox.lock"}},
    {.name = "NoLockFileForHelpVersionOrCompletion",
     .args = {"version"},
     .env = {{"WOX_CONFIG", ""}},
     .exists = {"!@CWD@/.wox.lock", "!@CWD@/.config"}},
    {.name = "NoLockFileForHelp", .args = {"get", "--help"}, .env = {{"WOX_CONFIG", ""}}, .out = {"Usage:"},
     .exists = {"!@CWD@/.wox.lock"}},
    {.name = "MalformedConfigurationSparesHelp", .args = {"describe"}, .env = {{"WOX_CONFIG", "@DIR@/malformed.yaml"}},
     .out = {"=Kubernetes release operations\n"}},
    {.name = "MalformedConfigurationFailsGetInOneLine",
     .args = {"get"},
     .env = {{"WOX_CONFIG", "@DIR@/malformed.yaml"}},
     .exit = 1,
     .out = {kCross + "failed to construct struct from config data", "!Usage:"},
     .err = {"="}},

    // Failed writes of the output and log files that cannot be opened.
    {.name = "VersionToFullDisk", .args = {"version"}, .stdoutTo = "/dev/full", .exit = 1,
     .err = {"=" + kCross + "write /dev/stdout: no space left on device \n"}},
    {.name = "InfoToFullDisk", .args = {"info"}, .stdoutTo = "/dev/full", .exit = 1, .err = {"no space left on device"}},
    {.name = "BakeLogToFullDisk", .args = {"bake", "-f", "nope.yaml"}, .stdoutTo = "/dev/full", .exit = 1,
     .err = {"=" + kCross + "error running pre bake checks: config file not found: nope.yaml \n"}},
    {.name = "DryRunLogToFullDisk", .args = {"bake", "-f", "image.yaml", "--dry-run", "--log-level", "ERROR"},
     .files = {{"image.yaml", kWindowsImage}, {"server2022.iso", "iso"}, {"tools.exe", "tools"}},
     .stdoutTo = "/dev/full", .exit = 1, .err = {"=" + kCross + "write /dev/stdout: no space left on device \n"}},
    {.name = "ClosedPipeStaysQuiet", .args = {"completion", "bash"}, .stdoutTo = "closed-pipe", .err = {"="}},
    {.name = "GetWithUnopenableLogFile",
     .args = {"get", "--log-file", "@CWD@/no/such/dir/x.log"},
     .exit = 1,
     .out = {kCross + "error opening log file @CWD@/no/such/dir/x.log: open @CWD@/no/such/dir/x.log: no such file or directory"},
     .err = {"!Usage:"}},
    {.name = "LogFileOfAnyCommandIsOpened", .args = {"describe", "--log-file", "@CWD@/x.log"},
     .exists = {"@CWD@/x.log"}},

    // The cache survives a bake that cannot start; every failure reaches the bake log.
    {.name = "NoCacheWithMissingFileKeepsTheCache",
     .args = {"bake", "-f", "nope.yaml", "--no-cache"},
     .files = {{"cache/raw-disk.vhdx", "half an hour of work"}},
     .exit = 1,
     .out = {kCross + "error running pre bake checks: config file not found: nope.yaml", "!clearing cache"},
     .exists = {"@CWD@/cache/raw-disk.vhdx"}},
    {.name = "BakeFailureReachesTheBakeLog",
     .args = {"bake", "-f", "nope.yaml", "--log-file", "@CWD@/bake.log"},
     .exit = 1,
     .fileHas = {{"@CWD@/bake.log", R"("level":"ERROR","msg":"Image baking failed","error":"error running pre bake checks: config file not found: nope.yaml")"}}},

    // Completion of flag values and release names; aliases registered.
    {.name = "CompleteOutputFormat", .args = {"__complete", "get", "-o", ""}, .out = {"=table\njson\nyaml\n:4\n"}},
    {.name = "CompleteOSGetOutputFormat", .args = {"__complete", "os", "get", "x", "-o", "j"}, .out = {"=json\n:4\n"}},
    {.name = "CompleteLogFormat", .args = {"__complete", "bake", "--log-format", ""}, .out = {"=plain\njson\n:4\n"}},
    {.name = "CompleteLogLevel", .args = {"__complete", "bake", "--log-level", "W"}, .out = {"=WARN\n:4\n"}},
    {.name = "CompleteReleaseNamesOfOSGet", .args = {"__complete", "os", "get", "v1.30"},
     .out = {"=v1.30.2---kr.1\tv1.30.2+kr.1\nv1.30.1---kr.1\tv1.30.1+kr.1\n:4\n"}},
    {.name = "CompleteReleaseNamesOfGet", .args = {"__completeNoDesc", "get", "v1.2"},
     .out = {"=v1.29.0---kr.1\nv1.29.1---kr.2\nv1.27.0---kr.1\n:4\n"}},
    {.name = "CompleteNothingWhenClusterIsDown", .args = {"__complete", "os", "get", ""},
     .env = {{"WOX_CONFIG", "@DIR@/down.yaml"}}, .out = {"=:4\n"}},
    {.name = "CompletionScriptsRegisterEveryAlias", .args = {"completion", "bash"},
     .out = {"complete -F __start_rudedoziro_devedoz rudedoziro-devedoz kr rudedoziro-devedozs\n"}},
    {.name = "ZshScriptRegistersEveryAlias", .args = {"completion", "zsh"},
     .out = {"compdef _rudedoziro_devedoz rudedoziro-devedoz kr rudedoziro-devedozs\n"}},

    // An empty listing says why.
    {.name = "GetOfInactiveRelease", .args = {"get", "v1.30.1"},
     .out = {"NAME", "!v1.30"},
     .err = {"=no compatible and active Kubernetes release name starts with \"v1.30.1\"; --all adds 1 incompatible "
             "or deactivated one\n"}},
    {.name = "GetOfUnknownRelease", .args = {"get", "v9"}, .out = {"NAME"},
     .err = {"=no Kubernetes release name starts with \"v9\"\n"}},
    {.name = "GetWithRowsSaysNothing", .args = {"get", "v1.30.2"}, .out = {"v1.30.2---kr.1"}, .err = {"="}},

    // A kubeconfig error no retry can change fails at once.
    {.name = "UndefinedContextFailsWithoutRetries",
     .args = {"get"},
     .env = {{"WOX_CONFIG", "@DIR@/nosuchctx.yaml"}},
     .exit = 1,
     .out = {kCross + "unable to get client: Unable to set up rest config due to : invalid configuration: ",
             "context was not found for specified context: nosuchctx"},
     .err = {"!retrying"}},

    // Dry runs: checks, plan, nothing changed.
    {.name = "DryRunOfInvalidDocument",
     .args = {"bake", "-f", "image.yaml", "--dry-run"},
     .files = {{"image.yaml", "apiVersion: imageconfiguration.ostrel.com/v1alpha1\nkind: Image\nmetadata: {name: w}\n"
                              "spec:\n  osSpec: {name: windows, version: \"2022\", image: C:/x.iso}\n"
                              "  kubernetesSpec: {image: r/k:v1}\n  diskSize: 20Gi\n"}},
     .exit = 1,
     .out = {kCross + "invalid configuration: ", "!This process may take several minutes"},
     .exists = {"!@CWD@/cache", "!@CWD@/artifacts"}},
    {.name = "InvalidDocumentFailsBeforeTheLongWork",
     .args = {"bake", "-f", "image.yaml"},
     .files = {{"image.yaml", "apiVersion: imageconfiguration.ostrel.com/v1alpha1\nkind: Image\nmetadata: {name: w}\n"
                              "spec:\n  osSpec: {name: windows, version: \"2022\", image: C:/x.iso}\n"
                              "  kubernetesSpec: {image: r/k:v1}\n  diskSize: 20Gi\n"}},
     .exit = 1,
     .out = {kCross + "invalid configuration: ", "!This process may take several minutes"},
     .exists = {"!@CWD@/artifacts/w"}},
    {.name = "DryRunWithMissingInputs",
     .args = {"bake", "-f", "image.yaml", "--dry-run"},
     .files = {{"image.yaml", kWindowsImage}},
     .exit = 1,
     .out = {"installation ISO C:@WCWD@\\server2022.iso: open @CWD@/server2022.iso: no such file or directory",
             "guest tools installer C:@WCWD@\\tools.exe: open @CWD@/tools.exe: no such file or directory"},
     .exists = {"!@CWD@/cache", "!@CWD@/artifacts"}},
    {.name = "DryRunPrintsThePlan",
     .args = {"bake", "-f", "image.yaml", "--dry-run", "--log-level", "ERROR"},
     .files = {{"image.yaml", kWindowsImage}, {"server2022.iso", "iso"}, {"tools.exe", "tools"}},
     .out = {"Nothing was changed.", "Disk size: 40Gi (42949672960 bytes)", "artifacts/win2022/win2022.ova\n",
             "artifacts/win2022/win2022-disk1.vmdk\n", "Pull @REG@/dist/k8s:v1.33.1 (@REG@/dist/k8s@sha256:"},
     .exists = {"!@CWD@/cache", "!@CWD@/artifacts"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, UsageE2E, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
