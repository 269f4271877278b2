/*
 * Exercises the release commands against an API server loaded from a JSON data file and shared by
 * every test in the suite. SetUpTestSuite writes a kubeconfig and a context config into one
 * temporary directory, and SetUp points WOX_CONFIG and HOME at them before each test. Tests either
 * call the command functions directly with a client from client(), or run the whole command tree
 * through run(), which captures the output and the returned error.
 */
#include "service/kr/v1alpha3/release.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/runtime/config/scoped_env.h"
#include "tests/servers/kube_fixture.h"

using namespace std::chrono_literals;
using kubetest::WriteFile;

namespace {

const std::string kData = std::string(KR_SOURCE_DIR) + "/tests/servers/testdata/releases.json";

class ReleaseCommands : public ::testing::Test {
 protected:
  // The server and the directory are created once per suite and held through static pointers, so
  // they last across all the tests until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    server_ = new kubetest::ApiServer({"--data", kData});
    dir_ = new std::string(kubetest::NewTempDir("krcmd"));
    WriteFile(*dir_ + "/kubeconfig", kubetest::Kubeconfig(server_->URL()));
    // The mgmt context points at the kubeconfig's test context and is current; bare has no cluster
    // options.
    WriteFile(*dir_ + "/config.yaml", "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts: {path: " +
                                          *dir_ + "/kubeconfig, context: test}\n  - name: bare\n    contextType: "
                                          "kubernetes\ncurrentContext:\n  kubernetes: mgmt\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    env_.Set("WOX_CONFIG", *dir_ + "/config.yaml");
    env_.Set("HOME", *dir_);
  }

  // Runs the commands under a root, as the entry adds them.
  struct Outcome {
    std::string out;
    errors::Error err;
  };
  // A fresh root command is built on every call, so flag values never carry over between runs.
  // Only standard output is kept; the error stream is dropped.
  Outcome run(const std::vector<std::string>& args) {
    cli::Command root("kr");
    for (auto& c : v1alpha3::Commands()) root.AddCommand(std::move(c));
    std::ostringstream out, err;
    root.SetOut(&out);
    root.SetErr(&err);
    root.SetArgs(args);
    Outcome o;
    o.err = root.Execute();
    o.out = out.str();
    return o;
  }

  std::unique_ptr<clusterclient::Client> client() {
    // No poller is passed, with a 2 s interval and a 5 s timeout; a failure is recorded by
    // EXPECT_TRUE.
    auto c = clusterclient::NewClient(*dir_ + "/kubeconfig", "test", nullptr, nullptr, nullptr, nullptr, 2s, 5s, 0s,
                                      nullptr);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::move(*c);
  }

  testsupport::ScopedEnv env_;
  static kubetest::ApiServer* server_;
  static std::string* dir_;
};
kubetest::ApiServer* ReleaseCommands::server_ = nullptr;
std::string* ReleaseCommands::dir_ = nullptr;

TEST_F(ReleaseCommands, GetShowsCompatibleActiveReleasesOrAll) {
  auto c = client();
  struct Case {
    std::string prefix;
    bool all;
    std::vector<std::string> wantNames;
  } cases[] = {
      // Compatible in any letter case and the last condition of a type counts; a "deactivated" label of any
      // value hides, as does a missing or false Compatible condition.
      {"", false, {"v1.30.2---kr.1", "V1.28.0---kr.1"}},
      {"", true, {"v1.30.2---kr.1", "v1.30.1---kr.1", "v1.29.0---kr.1", "v1.29.1---kr.2", "V1.28.0---kr.1", "v1.27.0---kr.1"}},
      {"v1.29", true, {"v1.29.0---kr.1", "v1.29.1---kr.2"}},
      {"V1", true, {"V1.28.0---kr.1"}},    // case-sensitive
      {"1.30", true, {}},                  // the beginning of the name only
  };
  // Each case lists the releases as JSON and compares only the names, in the order they are
  // printed.
  for (const auto& tc : cases) {
    std::ostringstream out;
    ASSERT_FALSE(v1alpha3::runGetKubernetesReleases(*c, tc.prefix, tc.all, "json", out));
    nlohmann::json rows = nlohmann::json::parse(out.str());
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r["name"]);
    EXPECT_EQ(names, tc.wantNames) << tc.prefix << " all=" << tc.all;
  }

  std::ostringstream out;
  ASSERT_FALSE(v1alpha3::runGetKubernetesReleases(*c, "", true, "json", out));
  nlohmann::json rows = nlohmann::json::parse(out.str());
  // Each row has a name, version, type, compatible and active field. The compatible field copies
  // the condition status as written, so TRUE stays upper case, and a release without a condition
  // or a type shows empty strings.
  EXPECT_EQ(rows[0], nlohmann::json({{"name", "v1.30.2---kr.1"}, {"version", "v1.30.2+kr.1"}, {"type", "stable"},
                                     {"compatible", "True"}, {"active", "True"}}));
  EXPECT_EQ(rows[1]["active"], "False");
  EXPECT_EQ(rows[4]["compatible"], "TRUE");
  EXPECT_EQ(rows[5], nlohmann::json({{"name", "v1.27.0---kr.1"}, {"version", "v1.27.0+kr.1"}, {"type", ""},
                                     {"compatible", ""}, {"active", "True"}}));
}

TEST_F(ReleaseCommands, OSInfoOfARelease) {
  auto c = client();
  auto images = v1alpha3::osImagesByKR(*c, "v1.30.2---kr.1");
  ASSERT_TRUE(images.ok()) << images.error().Message();
  // Listed by the release and present in the cluster, in the cluster's order.
  std::vector<std::string> names;
  for (const auto& i : *images) names.push_back(i.ObjectMeta.name);
  EXPECT_EQ(names, (std::vector<std::string>{"os-ubuntu-amd64", "os-photon", "os-ubuntu-amd64-typed"}));

  // Images are keyed by the name-version-arch string, so two images with the same OS collapse into
  // one entry, and the later image's type remains.
  auto summary = v1alpha3::osInfoOfImages(*images);
  EXPECT_EQ(summary.size(), 2u);  // the two ubuntu images differ only in type
  EXPECT_EQ(summary.at("ubuntu-22.04-amd64").Type, "other") << "the later image wins";

  std::ostringstream out;
  // The type field is not printed, and the rows follow the key order, so photon comes before
  // ubuntu.
  ASSERT_FALSE(v1alpha3::runGetOS(*c, "v1.30.2---kr.1", "json", out));
  EXPECT_EQ(nlohmann::json::parse(out.str()),
            nlohmann::json::parse(R"([{"name":"photon","version":"5","arch":"amd64"},
                                      {"name":"ubuntu","version":"22.04","arch":"amd64"}])"));

  std::ostringstream none;
  // A release with no matching images prints an empty JSON array rather than failing.
  ASSERT_FALSE(v1alpha3::runGetOS(*c, "v1.30.1---kr.1", "json", none));
  EXPECT_EQ(nlohmann::json::parse(none.str()), nlohmann::json::array());

  std::ostringstream missing;
  // A missing release fails before anything is written, and the error wraps the server's not-found
  // message.
  errors::Error err = v1alpha3::runGetOS(*c, "v9.9.9", "", missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to get KR : kubernetesreleases.kubernetes.ostrel.com \"v9.9.9\" not found");
  EXPECT_EQ(missing.str(), "");

  // The key joins name, version and arch with hyphens; the first argument, the OS type, is left
  // out.
  EXPECT_EQ(v1alpha3::OsInfoString("linux", "ubuntu", "22.04", "amd64"), "ubuntu-22.04-amd64");
}

TEST_F(ReleaseCommands, CommandLineBehaviour) {
  // Two arguments: only the first is the prefix.
  auto two = run({"get", "v1.29", "ignored", "-a", "-o", "json"});
  ASSERT_FALSE(two.err) << two.err.Message();
  EXPECT_EQ(nlohmann::json::parse(two.out).size(), 2u);

  // -o on os get sets the same value; an unknown format is a table.
  auto csv = run({"os", "get", "v1.29.0---kr.1", "-o", "csv"});
  ASSERT_FALSE(csv.err) << csv.err.Message();
  // csv is not a known format, so the table with its NAME header is printed.
  EXPECT_NE(csv.out.find("NAME"), std::string::npos);
  EXPECT_NE(csv.out.find("windows"), std::string::npos);
  auto yaml = run({"os", "get", "v1.29.0---kr.1", "-o", "yaml"});
  EXPECT_NE(yaml.out.find("name: windows"), std::string::npos) << yaml.out;

  // os get takes exactly one argument, and the message states how many were received.
  auto noArg = run({"os", "get"});
  ASSERT_TRUE(noArg.err);
  EXPECT_EQ(noArg.err.Message(), "accepts 1 arg(s), received 0");
  auto twoArgs = run({"os", "get", "a", "b"});
  EXPECT_EQ(twoArgs.err.Message(), "accepts 1 arg(s), received 2");

  // The os group on its own prints its help and succeeds.
  auto help = run({"os"});
  ASSERT_FALSE(help.err);
  EXPECT_NE(help.out.find("Get the OS information for a Kubernetes Release"), std::string::npos);

  // A prefix that matches nothing still prints a valid empty JSON array.
  auto empty = run({"get", "nothing-matches", "-o", "json"});
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::array());
}

TEST_F(ReleaseCommands, ContextProblemsAreClearErrors) {
  // A current context without clusterOpts is refused with an error that says what is missing.
  WriteFile(*dir_ + "/bare.yaml", "contexts:\n  - name: bare\n    contextType: kubernetes\ncurrentContext:\n  kubernetes: bare\n");
  env_.Set("WOX_CONFIG", *dir_ + "/bare.yaml");
  auto bare = run({"get"});
  ASSERT_TRUE(bare.err);
  EXPECT_EQ(bare.err.Message(),
            "context \"bare\" has no cluster options: it names no kubeconfig file and context to connect to");

  // An empty context list leaves nothing current.
  WriteFile(*dir_ + "/none.yaml", "contexts: []\n");
  env_.Set("WOX_CONFIG", *dir_ + "/none.yaml");
  EXPECT_EQ(run({"get"}).err.Message(), "no current context set");
}

}  // namespace
