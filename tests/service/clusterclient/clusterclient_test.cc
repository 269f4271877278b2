/*
 * Tests the cluster client's poller, its denied-request check, the shared scheme, and client
 * creation against a test API server. The poller runs on a fake clock, so attempt times and sleeps
 * are read back exactly instead of being waited for. Client tests write a kubeconfig into a
 * temporary directory made in SetUp, start a server whose behaviour is chosen by flags, and build
 * the client through newClient with the fake clock's poller. Unreachable servers and certificate
 * failures are retried by that poller, while unknown contexts, missing files and denied requests
 * fail without a single sleep.
 */
#include "service/clusterclient/clusterclient.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/apis/kubernetes/v1alpha1/types.h"
#include "service/apis/run/v1alpha3/types.h"
#include "tests/servers/kube_fixture.h"

using namespace std::chrono_literals;
using kubetest::ReadFile;
using kubetest::WriteFile;

namespace {

// Builds a failed getter result: no value, plus an error with the given text.
std::pair<std::any, errors::Error> fail(const char* text) { return {std::any(), errors::New(text)}; }

// With a 2 s interval and a 5 s timeout, the getter runs at once and then on each tick: at 0, 2
// and 4 s. The tick at 6 s would pass the limit, so polling stops and returns the third attempt's
// own error rather than a timeout message.
TEST(Poller, AttemptsAtZeroTwoAndFourSecondsThenTheLastError) {
  clk::Fake clock;
  auto poller = clusterclient::NewPoller(clock);
  auto start = clock.Now();
  std::vector<clk::Duration> at;
  auto [v, err] = poller->PollImmediateWithGetter(2s, 5s, [&] {
    at.push_back(clock.Now() - start);
    return fail(("attempt " + std::to_string(at.size())).c_str());
  });
  EXPECT_FALSE(v.has_value());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "attempt 3");
  EXPECT_EQ(at, (std::vector<clk::Duration>{0s, 2s, 4s}));
}

// An attempt that sleeps past the whole timeout (6 s against 5 s) leaves no room for another, so
// its own error is returned after one call.
TEST(Poller, HangingAttemptIsTheOnlyOneAndDeniedStopsAtOnce) {
  clk::Fake clock;
  auto poller = clusterclient::NewPoller(clock);
  int calls = 0;
  auto [v, err] = poller->PollImmediateWithGetter(2s, 5s, [&] {
    ++calls;
    clock.Sleep(6s);
    return fail("hung up");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "hung up");

  calls = 0;
  auto [v2, denied] = poller->PollImmediateWithGetter(2s, 5s, [&] {
    ++calls;
    // The mixed-case wording still counts as a denied request, so the poller returns it after the
    // first call instead of retrying.
    return fail("admission webhook \"x\" DENIED The Request: no");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(denied.Message(), "admission webhook \"x\" DENIED The Request: no");

  // A slow attempt delays the next one only until it ends (a missed tick waits).
  calls = 0;
  std::vector<clk::Duration> at;
  auto start = clock.Now();
  // The first attempt takes 3 s, which passes the 2 s tick. The second attempt starts as soon as
  // the first ends, at 3 s, instead of waiting for the 4 s tick, and its value ends the polling.
  auto [value, ok] = poller->PollImmediateWithGetter(2s, 10s, [&]() -> std::pair<std::any, errors::Error> {
    at.push_back(clock.Now() - start);
    if (++calls == 1) {
      clock.Sleep(3s);
      return fail("slow");
    }
    return {std::any(42), {}};
  });
  ASSERT_FALSE(ok);
  EXPECT_EQ(std::any_cast<int>(value), 42);
  EXPECT_EQ(at, (std::vector<clk::Duration>{0s, 3s}));
}

// The condition returns a done flag and an error. While it stays false without an error, polling
// runs until the timeout and then returns the generic wait error.
TEST(Poller, ConditionPollsTimeOutWithTheWaitError) {
  clk::Fake clock;
  auto poller = clusterclient::NewPoller(clock);
  int calls = 0;
  errors::Error err = poller->PollImmediate(1s, 3s, [&] {
    ++calls;
    return std::pair<bool, errors::Error>(false, {});
  });
  EXPECT_EQ(err.Message(), "timed out waiting for the condition");
  EXPECT_EQ(calls, 3);  // at 0, 1 and 2 s; the limit comes with the tick of 3 s

  calls = 0;
  // The infinite variant has no limit. The first three attempts fail without a value and are
  // retried; the fourth returns a value together with an error, which ends polling and becomes the
  // result.
  errors::Error stop = poller->PollImmediateInfiniteWithGetter(1s, [&]() -> std::pair<std::any, errors::Error> {
    if (++calls < 4) return fail("not yet");
    return {std::any(true), errors::New("gave up")};
  });
  EXPECT_EQ(stop.Message(), "gave up");
  EXPECT_EQ(calls, 4);
}

// The phrase "denied the request" matches in any letter case. A null error is not a denial, and
// the same words split by other characters do not match.
TEST(IsDeniedRequestError, MatchesTheWordsInAnyCase) {
  EXPECT_FALSE(clusterclient::IsDeniedRequestError({}));
  EXPECT_TRUE(clusterclient::IsDeniedRequestError(errors::New("webhook Denied The Request")));
  EXPECT_FALSE(clusterclient::IsDeniedRequestError(errors::New("denied: the request")));
}

// The shared scheme holds 26 group versions in a fixed order. The first, the last and two in
// between are pinned by index, so adding or reordering groups changes these numbers.
TEST(Scheme, HoldsTheGroupsInOrderWithTheReleaseKinds) {
  const kube::Scheme& s = clusterclient::Scheme();
  ASSERT_EQ(s.GroupVersions().size(), 26u);
  EXPECT_EQ(s.GroupVersions().front().String(), "cluster.x-k8s.io/v1beta2");
  EXPECT_EQ(s.GroupVersions()[14].String(), "run.kavina.ostrel.com/v1alpha3");
  EXPECT_EQ(s.GroupVersions()[23].String(), "kubernetes.ostrel.com/v1alpha1");
  EXPECT_EQ(s.GroupVersions().back().String(), "vmoperator.ostrel.com/v1alpha2");
  // Lookup returns null for an unknown kind. For a known list kind it gives the plural resource
  // name and whether the resource is namespaced; here the resource is cluster-scoped.
  const kube::KindInfo* kr = s.Lookup({"kubernetes.ostrel.com", "v1alpha1", "KubernetesReleaseList"});
  ASSERT_NE(kr, nullptr);
  EXPECT_EQ(kr->resource, "kubernetesreleases");
  EXPECT_FALSE(kr->namespaced);
  const kube::KindInfo* os = s.Lookup({"run.kavina.ostrel.com", "v1alpha3", "OSImage"});
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->resource, "osimages");
  // The option kinds are registered for the release group as well.
  EXPECT_TRUE(s.Recognizes({"kubernetes.ostrel.com", "v1alpha1", "ListOptions"}));
}

// ---- NewClient against the API server ----

class ClusterClient : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory, so kubeconfig files never leak from one test to
  // the next.
  void SetUp() override {
    dir_ = kubetest::NewTempDir("cc");
    kubeconfig_ = dir_ + "/kubeconfig";
  }
  // Only the clock, path, context, interval and timeout vary between tests.
  // DefaultsAndListsAndGets shows that a zero interval and a zero timeout make the client fall
  // back to its defaults.
  Result<std::unique_ptr<clusterclient::Client>> newClient(const std::string& path, const std::string& context,
                                                          clk::Clock& clock, clk::Duration interval = 2s,
                                                          clk::Duration timeout = 5s) {
    return clusterclient::NewClient(path, context, clusterclient::NewPoller(clock), nullptr, nullptr, nullptr,
                                    interval, timeout, 0s, nullptr);
  }
  std::string dir_, kubeconfig_;
};

TEST_F(ClusterClient, DefaultsAndListsAndGets) {
  // The server generates twenty releases, and the list below must return all of them.
  kubetest::ApiServer s({"--generate-releases", "20"});
  WriteFile(kubeconfig_, kubetest::Kubeconfig(s.URL()));
  clk::Fake clock;
  // A zero interval and timeout select the defaults of 10 s and 300 s, with an operation timeout
  // of 1800 s. An explicit path leaves no loading rules kept.
  auto c = newClient(kubeconfig_, "", clock, 0s, 0s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto d = clusterclient::DurationsOf(**c);
  EXPECT_EQ(d.getClientInterval, clk::Duration(10s));
  EXPECT_EQ(d.getClientTimeout, clk::Duration(300s));
  EXPECT_EQ(d.operationTimeout, clk::Duration(1800s));
  EXPECT_EQ(clusterclient::ConfigLoadingRulesOf(**c), nullptr);
  EXPECT_EQ((*c)->GetKubeConfigPath(), kubeconfig_);

  auto given = newClient(kubeconfig_, "test", clock);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(clusterclient::DurationsOf(**given).getClientInterval, clk::Duration(2s));
  EXPECT_EQ(clusterclient::DurationsOf(**given).getClientTimeout, clk::Duration(5s));

  kubernetesv1alpha1::KubernetesReleaseList list;
  ASSERT_FALSE((*c)->ListResources(list));
  EXPECT_EQ(list.Items.size(), 20u);

  kubernetesv1alpha1::KubernetesRelease kr;
  // A get by name with an empty namespace, no check and no poll options.
  ASSERT_FALSE((*c)->GetResource(kr, list.Items[3].ObjectMeta.name, "", nullptr, nullptr));
  EXPECT_EQ(kr.Spec.Version, list.Items[3].Spec.Version);

  kubernetesv1alpha1::KubernetesRelease missing;
  errors::Error nf = (*c)->GetResource(missing, "nope", "", nullptr, nullptr);
  ASSERT_TRUE(nf);
  // A missing object comes back as an error that kube::IsNotFound recognises, not as a generic
  // failure.
  EXPECT_TRUE(kube::IsNotFound(nf));

  // Not a list / not an object: refused before any request.
  EXPECT_EQ((*c)->ListResources(kr).Message(), "invalid object type");
  EXPECT_EQ((*c)->GetResource(list, "x", "ns", nullptr, nullptr).Message(), "invalid object type");

  // A polled get with a post-verification that passes on the second try.
  int checks = 0;
  // With a 1 s interval and a 10 s timeout, the get repeats until the check passes. The first
  // check fails and the second succeeds, so the call returns no error after exactly two checks.
  clusterclient::PollOptions po{1s, 10s};
  errors::Error polled = (*c)->GetResource(kr, list.Items[0].ObjectMeta.name, "", [&](kube::Object&) {
    return ++checks < 2 ? errors::New("not ready") : errors::Error();
  }, &po);
  EXPECT_FALSE(polled);
  EXPECT_EQ(checks, 2);

  runv1alpha3::OSImageList images;
  ASSERT_FALSE((*c)->ListResources(images));
  EXPECT_EQ(images.Items.size(), 4u);
  // Image references are raw JSON text, so a string value keeps its quotes.
  EXPECT_EQ(images.Items[0].Spec.Image.Ref.at("name").text, R"("ubuntu-node")");
}

// The kubeconfig gets the namespace team-a on its current context. A second context named other,
// without a namespace, is inserted before the current-context line.
TEST_F(ClusterClient, ContextAndNamespaceQueries) {
  kubetest::ApiServer s;
  std::string y = kubetest::Kubeconfig(s.URL(), "", "", "team-a");
  y += "";
  // A second context without a namespace, pointing at the same cluster and user.
  y.replace(y.find("current-context"), 0, "");
  std::string second = "- name: other\n  context:\n    cluster: test-cluster\n    user: test-user\n";
  y.insert(y.find("current-context"), second);
  WriteFile(kubeconfig_, y);
  clk::Fake clock;
  auto c = newClient(kubeconfig_, "", clock);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The namespace, context and cluster name come from the kubeconfig. Asking for the cluster of an
  // unknown context fails with a message naming the file.
  EXPECT_EQ(*(*c)->GetCurrentNamespace(), "team-a");
  EXPECT_EQ(*(*c)->GetCurrentKubeContext(), "test");
  EXPECT_EQ(*(*c)->GetCurrentClusterName(""), "test-cluster");
  EXPECT_EQ((*c)->GetCurrentClusterName("nope").error().Message(),
            "unable to find cluster name from kubeconfig file: \"" + kubeconfig_ + "\"");
  std::string ns;
  // SetNamespace writes the current namespace into the given string.
  ASSERT_FALSE((*c)->SetNamespace(&ns));
  EXPECT_EQ(ns, "team-a");

  auto other = newClient(kubeconfig_, "other", clock);
  ASSERT_TRUE(other.ok());
  // A context without a namespace yields default.
  EXPECT_EQ(*(*other)->GetCurrentNamespace(), "default");
  EXPECT_EQ(*(*other)->GetCurrentKubeContext(), "test") << "the file's value, not the one asked for";
}

// No retry can make the context appear: the first attempt's error, at once.
TEST_F(ClusterClient, UnknownContextFailsAtOnceAndLeavesTheFileAlone) {
  kubetest::ApiServer s;
  WriteFile(kubeconfig_, kubetest::Kubeconfig(s.URL()));
  // The contents and the modification time are saved so the test can show that a failed client
  // creation writes nothing back.
  std::string before = ReadFile(kubeconfig_);
  auto mtime = std::filesystem::last_write_time(kubeconfig_);
  clk::Fake clock;
  auto start = clock.Now();
  auto c = newClient(kubeconfig_, "missing", clock);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "unable to get client: Unable to set up rest config due to : invalid configuration: [context was not "
            "found for specified context: missing, cluster has no server defined]");
  // No clock time passed and no sleep was taken, so the poller never retried.
  EXPECT_EQ(clock.Now() - start, 0s);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(ReadFile(kubeconfig_), before);
  EXPECT_EQ(std::filesystem::last_write_time(kubeconfig_), mtime);
}

TEST_F(ClusterClient, UnreachableServerIsTriedThreeTimes) {
  // A port with no listener makes every connection attempt refused.
  int port = kubetest::ClosedPort();
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  WriteFile(kubeconfig_, kubetest::Kubeconfig(url));
  clk::Fake clock;
  auto c = newClient(kubeconfig_, "test", clock);
  ASSERT_FALSE(c.ok());
  // The error wraps the last refused dial, which includes the version request used to reach the
  // server.
  EXPECT_EQ(c.error().Message(), "unable to get client: Failed to invoke API on cluster : Get \"" + url +
                                     "/version?timeout=32s\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused");
  auto sleeps = clock.Sleeps();
  EXPECT_EQ(sleeps, (std::vector<clk::Duration>{2s, 2s, 1s}));  // attempts at 0, 2 and 4 s, then the limit
}

TEST_F(ClusterClient, DeniedRequestStopsAtOnceAndBadFilesAreNotRetried) {
  // The server answers requests carrying this token with a webhook denial. IsDeniedRequestError
  // matches that message, so creation stops with no sleep.
  kubetest::ApiServer s({"--denied-token", "denied-token"});
  WriteFile(kubeconfig_, kubetest::Kubeconfig(s.URL(), "    token: denied-token\n"));
  clk::Fake clock;
  auto c = newClient(kubeconfig_, "", clock);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "unable to get client: Failed to invoke API on cluster : admission webhook \"policy.test.kr\" denied the "
            "request: this identity may not read the cluster");
  EXPECT_TRUE(clock.Sleeps().empty());

  // A nonexistent kubeconfig path fails while the file is read, before any request, and also
  // without retries.
  auto missing = newClient(dir_ + "/none", "", clock);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "unable to read kube config: open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(clock.Sleeps().empty());
}

// With an empty path, HOME set to the temporary directory and KUBECONFIG unset, the client finds
// the config under HOME in .kube/config. It then keeps the loading rules it used.
TEST_F(ClusterClient, EmptyPathUsesTheDefaultLocation) {
  kubetest::ApiServer s;
  setenv("HOME", dir_.c_str(), 1);
  unsetenv("KUBECONFIG");
  WriteFile(dir_ + "/.kube/config", kubetest::Kubeconfig(s.URL()));
  clk::Fake clock;
  auto c = newClient("", "", clock);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->GetKubeConfigPath(), dir_ + "/.kube/config");
  ASSERT_NE(clusterclient::ConfigLoadingRulesOf(**c), nullptr);
}

TEST_F(ClusterClient, UntrustedServerCertificateIsReportedAfterTheRetries) {
  kubetest::ApiServer s;
  // The kubeconfig trusts another CA than the one that signed the server.
  std::string y = kubetest::Kubeconfig(s.URL());
  // The server's CA certificate appears base64-encoded in the kubeconfig. Swapping in another CA's
  // certificate makes TLS verification fail.
  std::string good = text::Base64Encode(ReadFile(kubetest::Cert("ca.crt")));
  y.replace(y.find(good), good.size(), text::Base64Encode(ReadFile(kubetest::Cert("other-ca.crt"))));
  WriteFile(kubeconfig_, y);
  clk::Fake clock;
  auto c = newClient(kubeconfig_, "", clock);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "unable to get client: Failed to invoke API on cluster : Get \"" + s.URL() +
                                     "/version?timeout=32s\": tls: failed to verify certificate: x509: certificate "
                                     "signed by unknown authority");
  // A certificate failure is retried like an unreachable server, giving the same three sleeps.
  EXPECT_EQ(clock.Sleeps().size(), 3u);
}

TEST_F(ClusterClient, FailedListsNameTheListType) {
  // The fault flags make the server answer 500 on the release path, so listing fails while client
  // creation still succeeds.
  kubetest::ApiServer s({"--generate-releases", "2", "--fault", "500", "--fault-path", "kubernetesreleases"});
  WriteFile(kubeconfig_, kubetest::Kubeconfig(s.URL()));
  clk::Fake clock;
  auto c = newClient(kubeconfig_, "", clock);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  kubernetesv1alpha1::KubernetesReleaseList list;
  // The list error names the list's type before the server's message.
  EXPECT_EQ((*c)->ListResources(list).Message(),
            "failed to list *v1alpha1.KubernetesReleaseList: Internal error occurred: etcd cluster is unavailable");
}

}  // namespace
