// The built plug-in's `get` and `os get` as a user runs them, against the local
// API server: output, exit status, and the one failure line of every fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/servers/kube_fixture.h"
#include "tests/support/run_binary.h"

using kubetest::WriteFile;

namespace {

const std::string kData = std::string(KR_SOURCE_DIR) + "/tests/servers/testdata/releases.json";

class GetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(KR_PLUGIN_BINARY, X_OK) != 0) GTEST_SKIP() << "the plug-in binary is not built";
    dir_ = kubetest::NewTempDir("e2e-get");
  }
  // A client configuration whose active context uses `kubeconfig` and `context`.
  void useContext(const std::string& kubeconfigPath, const std::string& context) {
    WriteFile(dir_ + "/config.yaml", "contexts:\n  - name: mgmt\n    contextType: kubernetes\n    clusterOpts: {path: " +
                                         kubeconfigPath + ", context: " + context +
                                         "}\ncurrentContext:\n  kubernetes: mgmt\n");
  }
  testsupport::RunResult kr(const std::vector<std::string>& args) {
    testsupport::RunOptions o;
    o.env["WOX_CONFIG"] = dir_ + "/config.yaml";
    o.env["HOME"] = dir_;
    o.env["KUBECONFIG"] = std::nullopt;
    o.env["HTTPS_PROXY"] = std::nullopt;
    return testsupport::Run(KR_PLUGIN_BINARY, args, o);
  }
  std::string dir_;
};

TEST_F(GetE2E, ListsReleasesAndOperatingSystems) {
  kubetest::ApiServer s({"--data", kData});
  WriteFile(dir_ + "/kubeconfig", kubetest::Kubeconfig(s.URL()));
  useContext(dir_ + "/kubeconfig", "test");

  auto all = kr({"get", "-a", "-o", "json"});
  ASSERT_EQ(all.exitCode, 0) << all.out << all.err;
  auto rows = nlohmann::json::parse(all.out);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1], nlohmann::json({{"name", "v1.30.1---kr.1"}, {"version", "v1.30.1+kr.1"}, {"type", ""},
                                     {"compatible", "true"}, {"active", "False"}}));

  auto table = kr({"get"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("NAME"), std::string::npos);
  EXPECT_NE(table.out.find("v1.30.2---kr.1"), std::string::npos);
  EXPECT_EQ(table.out.find("v1.29.1---kr.2"), std::string::npos);

  auto os = kr({"os", "get", "v1.30.2---kr.1", "-o", "json"});
  ASSERT_EQ(os.exitCode, 0) << os.err;
  EXPECT_EQ(nlohmann::json::parse(os.out),
            nlohmann::json::parse(R"([{"name":"photon","version":"5","arch":"amd64"},
                                      {"name":"ubuntu","version":"22.04","arch":"amd64"}])"));

  auto osHelp = kr({"os"});
  EXPECT_EQ(osHelp.exitCode, 0);
  EXPECT_NE(osHelp.out.find("Get the OS information for a Kubernetes Release"), std::string::npos);
}

// Every fault ends in one line after the cross on standard output, status 1,
// and no secret anywhere.
TEST_F(GetE2E, FaultsEndInOneFailureLine) {
  kubetest::ApiServer good({"--data", kData, "--denied-token", "denied-secret-token"});
  kubetest::ApiServer broken({"--data", kData, "--fault", "500", "--fault-path", "kubernetesreleases"});
  kubetest::ApiServer garbled({"--data", kData, "--fault", "malformed", "--fault-path", "kubernetesreleases"});
  WriteFile(dir_ + "/good", kubetest::Kubeconfig(good.URL()));
  WriteFile(dir_ + "/denied", kubetest::Kubeconfig(good.URL(), "    token: denied-secret-token\n"));
  WriteFile(dir_ + "/broken", kubetest::Kubeconfig(broken.URL()));
  WriteFile(dir_ + "/garbled", kubetest::Kubeconfig(garbled.URL()));
  WriteFile(dir_ + "/malformed", "clusters: [\n  {name: a\n");
  struct Case {
    std::string name, kubeconfig, context;
    std::vector<std::string> args;
    std::string want;  // the failure line's text (a prefix where the rest varies)
    bool prefixOnly = false;
  };
  std::vector<Case> cases = {
      {"missing kubeconfig", dir_ + "/absent", "test", {"get"},
       "unable to read kube config: open " + dir_ + "/absent: no such file or directory"},
      {"malformed kubeconfig", dir_ + "/malformed", "test", {"get"},
       "unable to read kube config: error loading config file \"" + dir_ + "/malformed\": yaml: line ", true},
      {"denied request", dir_ + "/denied", "test", {"get"},
       "unable to get client: Failed to invoke API on cluster : admission webhook \"policy.test.kr\" denied the "
       "request: this identity may not read the cluster"},
      {"release not found", dir_ + "/good", "test", {"os", "get", "v0.0.0"},
       "failed to get KR : kubernetesreleases.kubernetes.ostrel.com \"v0.0.0\" not found"},
      {"server error", dir_ + "/broken", "test", {"get"},
       "failed to list Kr's: failed to list *v1alpha1.KubernetesReleaseList: Internal error occurred: etcd cluster "
       "is unavailable"},
      {"malformed JSON", dir_ + "/garbled", "test", {"get", "-o", "json"},
       "failed to list Kr's: failed to list *v1alpha1.KubernetesReleaseList: unable to decode the server's answer as "
       "JSON: ", true},
  };
  for (const auto& c : cases) {
    useContext(c.kubeconfig, c.context);
    auto r = kr(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    std::string line = "\xE2\x9C\x96  " + c.want;
    if (c.prefixOnly) {
      EXPECT_EQ(r.out.rfind(line, 0), 0u) << c.name << ": " << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, line + " \n") << c.name;
    }
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << c.name;
  }

  WriteFile(dir_ + "/config.yaml", "contexts:\n  - name: bare\n    contextType: kubernetes\ncurrentContext:\n  kubernetes: bare\n");
  auto bare = kr({"get"});
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.out, "\xE2\x9C\x96  context \"bare\" has no cluster options: it names no kubeconfig file and context "
                      "to connect to \n");
}

// These wait out the client-creation limit (5 s of real time) once each.
TEST_F(GetE2E, UnreachableServerAndUnknownContextAreRetriedThenReported) {
  int port = kubetest::ClosedPort();
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  WriteFile(dir_ + "/kubeconfig", kubetest::Kubeconfig(url));
  useContext(dir_ + "/kubeconfig", "test");
  auto start = std::chrono::steady_clock::now();
  auto r = kr({"get"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "\xE2\x9C\x96  unable to get client: Failed to invoke API on cluster : Get \"" + url +
                       "/version?timeout=32s\": dial tcp 127.0.0.1:" + std::to_string(port) +
                       ": connect: connection refused \n");
  // Three attempts (0, 2 and 4 s), each logged with ", retrying".
  size_t retries = 0;
  for (size_t p = r.err.find(", retrying"); p != std::string::npos; p = r.err.find(", retrying", p + 1)) ++retries;
  EXPECT_EQ(retries, 3u) << r.err;
  EXPECT_GE(took, std::chrono::milliseconds(4900));

  kubetest::ApiServer s({"--data", kData});
  WriteFile(dir_ + "/kubeconfig", kubetest::Kubeconfig(s.URL()));
  std::string before = kubetest::ReadFile(dir_ + "/kubeconfig");
  useContext(dir_ + "/kubeconfig", "no-such-context");
  auto u = kr({"get"});
  EXPECT_EQ(u.exitCode, 1);
  EXPECT_EQ(u.out, "\xE2\x9C\x96  unable to get client: Unable to set up rest config due to : invalid configuration: "
                   "[context was not found for specified context: no-such-context, cluster has no server defined] \n");
  EXPECT_EQ(kubetest::ReadFile(dir_ + "/kubeconfig"), before);
}

}  // namespace
