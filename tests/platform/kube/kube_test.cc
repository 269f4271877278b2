/*
 * Exercises the Kubernetes client layer: kubeconfig loading and its error texts, conversion to a
 * REST config with validation, every credential kind against a test API server, typed list and get
 * through a scheme, status error mapping, exec plugin caching, expiry and limits, refusal of
 * control characters, a rate limiter on a fake clock, and byte-for-byte agreement with kubectl.
 * The KubeAPI fixture starts one ApiServer per suite, seeded by dataFile and configured with a
 * basic-auth user and a denied token. Tests write kubeconfigs with kubetest::Kubeconfig and read
 * the server's request log to see which credential arrived. Some tests change HOME, KUBECONFIG,
 * PATH, the exec timeout variable and the working directory for the whole process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/kube/client.h"
#include "platform/kube/exec_credential.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/rest.h"
#include "tests/servers/kube_fixture.h"

using kubetest::Cert;
using kubetest::ReadFile;
using kubetest::WriteFile;

namespace {

namespace fs = std::filesystem;

// A typed record with only metadata, enough to exercise the typed client.
class Release : public kube::Object {
 public:
  // Filled from the JSON key "metadata" through the Describe table below. GetObjectMeta hands out
  // its address, which is how the typed client reads the name and labels.
  kube::ObjectMeta Meta;
  // The scheme must register this group, version and kind, or the typed client refuses the object.
  kube::GroupVersionKind GVK() const override { return {"kubernetes.ostrel.com", "v1alpha1", "KubernetesRelease"}; }
  std::string TypeName() const override { return "*test.Release"; }
  kube::ObjectMeta* GetObjectMeta() override { return &Meta; }
  // The stored objects also carry "spec", and one carries an extra "unknownKey". TypedListAndGet
  // expects decoding to succeed anyway, so keys missing from the table must not fail decoding.
  errors::Error DecodeJSON(simdjson::dom::element json) override { return kube::DecodeObject(json, "Release", *this); }
};

}  // namespace

// The specialization is written at global scope with a qualified name. It sits outside the
// anonymous namespace, which is therefore closed above and reopened below.
template <>
struct fields::Describe<Release> {
  static const fields::Struct& Table() {
    // Built once as a function-local static. Its only field maps Release::Meta to "metadata".
    static const fields::Struct t("Release", "struct", {fields::Field<&Release::Meta>("metadata")});
    return t;
  }
};

namespace {

// The CRTP base provides the Items vector and the ListMeta that the tests read.
class ReleaseList : public kube::TypedList<ReleaseList, Release> {
 public:
  static constexpr std::string_view kListKind = "ReleaseList";
  // The list kind is "KubernetesReleaseList", not kListKind. The error from an empty scheme in
  // TypedListAndGet names this GVK kind.
  kube::GroupVersionKind GVK() const override { return {"kubernetes.ostrel.com", "v1alpha1", "KubernetesReleaseList"}; }
  std::string TypeName() const override { return "*test.ReleaseList"; }
};

// Registers the release kind with its plural resource name "kubernetesreleases". That name appears
// in request paths and in the not-found text "kubernetesreleases.<group> "v9" not found".
// TypedListAndGet shows that without these registrations, List fails before any request.
kube::Scheme testScheme() {
  kube::Scheme s;
  s.AddKnownType({"kubernetes.ostrel.com", "v1alpha1"}, "KubernetesRelease", false, "kubernetesreleases");
  s.AddMetaTypes({"kubernetes.ostrel.com", "v1alpha1"});
  return s;
}

// Seed data for the suite's server, keyed by resource name. The first object has label a=b and
// resourceVersion 7. The second has an unknown key holding a nested array with a null.
std::string dataFile(const std::string& dir) {
  std::string p = dir + "/objects.json";
  WriteFile(p, R"({"kubernetesreleases": [
    {"metadata": {"name": "v1.30.2---kr.1", "labels": {"a": "b"}, "resourceVersion": "7"}, "spec": {"version": "v1.30.2+kr.1"}},
    {"metadata": {"name": "v1.29.5---kr.2"}, "spec": {"version": "v1.29.5+kr.2"}, "unknownKey": [1, 2, {"x": null}]}
  ]})");
  return p;
}

// ---- Kubeconfig ----

TEST(Kubeconfig, LoadResolvesRelativePathsAndDecodesData) {
  // The config sits one folder down in "sub", so relative paths must resolve against that folder
  // and not against the working directory.
  std::string dir = kubetest::NewTempDir("kc");
  WriteFile(dir + "/sub/config", R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster:
    server: https://example:6443
    certificate-authority: ca.crt
    proxy-url: http://proxy:3128
    tls-server-name: api.example
users:
- name: u
  user:
    client-certificate: ../certs/u.crt
    client-key: /abs/u.key
    token: t0k
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./bin/plugin
      args: [a, b]
      env: [{name: K, value: V}]
- name: d
  user:
    client-certificate-data: aGVsbG8=
contexts:
- name: x
  context: {cluster: c, user: u, namespace: ns1}
current-context: x
)");
  // Traced results: "ca.crt" becomes dir/sub/ca.crt, "../certs/u.crt" collapses to
  // dir/certs/u.crt, and "/abs/u.key" stays as written.
  auto cfg = kube::LoadFromFile(dir + "/sub/config");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->currentContext, "x");
  EXPECT_EQ(cfg->clusters["c"].certificateAuthority, dir + "/sub/ca.crt");
  EXPECT_EQ(cfg->clusters["c"].proxyURL, "http://proxy:3128");
  EXPECT_EQ(cfg->clusters["c"].tlsServerName, "api.example");
  EXPECT_EQ(cfg->authInfos["u"].clientCertificate, dir + "/certs/u.crt");
  EXPECT_EQ(cfg->authInfos["u"].clientKey, "/abs/u.key");
  ASSERT_TRUE(cfg->authInfos["u"].exec.has_value());
  // The exec command "./bin/plugin" is resolved like a file path, against the config's folder.
  EXPECT_EQ(cfg->authInfos["u"].exec->command, dir + "/sub/bin/plugin");
  EXPECT_EQ(cfg->authInfos["u"].exec->args, (std::vector<std::string>{"a", "b"}));
  // A "-data" field is base64-decoded on load, so the stored value is the decoded text and not the
  // encoded form.
  EXPECT_EQ(cfg->authInfos["d"].clientCertificateData, "hello");
  EXPECT_EQ(cfg->contexts["x"].namespaceName, "ns1");
  EXPECT_EQ(cfg->authInfos["u"].exec->env[0].value, "V");
}

TEST(Kubeconfig, LoadErrors) {
  std::string dir = kubetest::NewTempDir("kc");
  // The message has the form "open <path>: no such file or directory".
  auto missing = kube::LoadFromFile(dir + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + dir + "/nope: no such file or directory");

  // The flow mapping is never closed, so parsing fails. Only the prefix is compared because a line
  // number follows "yaml: line ".
  WriteFile(dir + "/bad", "clusters: [\n  - name: a\n  cluster: {server: x\n");
  auto bad = kube::LoadFromFile(dir + "/bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("error loading config file \"" + dir + "/bad\": yaml: line ", 0), 0u)
      << bad.error().Message();

  // The text '!!!' is not base64, so decoding the data field fails at load time rather than later.
  WriteFile(dir + "/b64", "users:\n- name: u\n  user:\n    client-key-data: '!!!'\n");
  auto b64 = kube::LoadFromFile(dir + "/b64");
  ASSERT_FALSE(b64.ok());
  EXPECT_NE(b64.error().Message().find("illegal base64 data"), std::string::npos);
}

// Each expected text names where the bad value sits, either as a dotted key or as "cluster
// c"/"user u" plus the key, and states the shape that was expected.
TEST(Kubeconfig, ValuesOfTheWrongKindNameTheirField) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"- a\n", "the document is not a kubeconfig mapping"},
      {"current-context: [a]\n", "cannot read current-context: expected a text value"},
      {"clusters: 5\n", "cannot read clusters: expected a list"},
      {"users: [5]\n", "cannot read users: expected a list of named entries"},
      {"clusters: [{name: [a]}]\n", "cannot read clusters.name: expected a text value"},
      {"clusters: [{name: c, cluster: {server: [x]}}]\n", "cannot read cluster c server: expected a text value"},
      {"clusters: [{cluster: {disable-compression: yes}, name: c}]\n",
       "cannot read cluster c disable-compression: expected true or false, got \"yes\""},
      {"users: [{name: u, user: {client-key-data: '!!!'}}]\n",
       "cannot read user u client-key-data: illegal base64 data at input byte 0"},
      {"users: [{name: u, user: {exec: {command: x, args: x}}}]\n", "cannot read user u exec args: expected a list"},
      {"users: [{name: u, user: {exec: {env: [{name: [1]}]}}}]\n", "cannot read user u exec env: expected a text value"},
      {"users: [{name: u, user: {as-user-extra: {k: [[x]]}}}]\n",
       "cannot read user u as-user-extra: expected a text value"},
      {"contexts: [{name: x, context: {namespace: {a: b}}}]\n", "cannot read context x namespace: expected a text value"},
  };
  for (const auto& c : cases) {
    // Load parses YAML text directly, so no file paths are resolved here.
    auto cfg = kube::Load(c.yaml);
    ASSERT_FALSE(cfg.ok()) << c.yaml;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.yaml;
  }

  // Bodies and optional records of another kind are left empty.
  auto lenient = kube::Load(
      "clusters: [{name: c, cluster: 5}]\nusers: [{name: u, user: {exec: 5, auth-provider: [x], token: t, "
      "as-user-extra: 3, insecure: {}}}]\ncontexts: [{name: x, context: {cluster: c, user: u}}]\n");
  // This contrasts with the strict cases. A wrong-kind cluster body, exec, auth-provider,
  // as-user-extra or insecure value is left empty instead of failing, and sibling values such as
  // the token are still read. An as-user-extra that is a map with a nested list fails, while the
  // number 3 is ignored.
  ASSERT_TRUE(lenient.ok()) << lenient.error().Message();
  EXPECT_EQ(lenient->clusters.at("c").server, "");
  EXPECT_FALSE(lenient->authInfos.at("u").exec);
  EXPECT_FALSE(lenient->authInfos.at("u").authProvider);
  EXPECT_EQ(lenient->authInfos.at("u").token, "t");
  EXPECT_EQ(lenient->contexts.at("x").authInfo, "u");
}

TEST(Kubeconfig, DefaultLocation) {
  std::string dir = kubetest::NewTempDir("home");
  // HOME is pointed at a fresh folder and never restored. KUBECONFIG is unset at the end.
  setenv("HOME", dir.c_str(), 1);
  unsetenv("KUBECONFIG");
  auto rules = kube::NewDefaultLoadingRules();
  EXPECT_FALSE(rules.fromEnvironment);
  // With no KUBECONFIG, the default is HOME/.kube/config and fromEnvironment is false.
  EXPECT_EQ(kube::DefaultFilename(rules), dir + "/.kube/config");

  // Only "second" exists. From the list "first:second", DefaultFilename returns the first entry
  // that exists.
  WriteFile(dir + "/second", "");
  setenv("KUBECONFIG", (dir + "/first:" + dir + "/second").c_str(), 1);
  rules = kube::NewDefaultLoadingRules();
  EXPECT_TRUE(rules.fromEnvironment);
  EXPECT_EQ(kube::DefaultFilename(rules), dir + "/second");  // the first one that exists
  // When no entry exists, the first entry ("none1") is returned anyway.
  setenv("KUBECONFIG", (dir + "/none1:" + dir + "/none2").c_str(), 1);
  EXPECT_EQ(kube::DefaultFilename(kube::NewDefaultLoadingRules()), dir + "/none1");
  unsetenv("KUBECONFIG");
}

TEST(RESTConfig, ValidationMessages) {
  // Defines cluster c with a server and context x using c and user u. Each case appends its own
  // users and, except the first, a current-context.
  const std::string head = "clusters:\n- name: c\n  cluster: {server: 'https://h:1'}\ncontexts:\n- name: x\n  context: {cluster: c, user: u}\n";
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {head + "users: [{name: u, user: {}}]\n",
       "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable"},
      {head + "users: [{name: u, user: {}}]\ncurrent-context: nope\n",
       "invalid configuration: [context was not found for specified context: nope, cluster has no server defined]"},
      {head + "users: [{name: u, user: {client-certificate-data: aGk=}}]\ncurrent-context: x\n",
       "invalid configuration: client-key-data or client-key must be specified for u to use the clientCert "
       "authentication method."},
      {head + "users: [{name: u, user: {token: t, username: a, password: b}}]\ncurrent-context: x\n",
       "invalid configuration: more than one authentication method found for u; found [token basicAuth], only one is "
       "allowed"},
      {head + "users: [{name: u, user: {exec: {command: x}}}]\ncurrent-context: x\n",
       "invalid configuration: apiVersion must be specified for u to use exec authentication plugin"},
  };
  // Traced cases: no current-context gives the empty-config text; an unknown context yields two
  // errors joined in brackets; a certificate without a key is rejected; a token plus
  // username/password lists both methods; exec without apiVersion is rejected.
  for (const auto& c : cases) {
    auto rc = kube::RESTConfigFromKubeConfig(c.yaml);
    ASSERT_FALSE(rc.ok()) << c.yaml;
    EXPECT_EQ(rc.error().Message(), c.want);
  }
  // With a single token method the config converts, and the server URL and token are copied into
  // host and bearerToken.
  auto ok = kube::RESTConfigFromKubeConfig(head + "users: [{name: u, user: {token: secret-token}}]\ncurrent-context: x\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->host, "https://h:1");
  EXPECT_EQ(ok->bearerToken, "secret-token");
}

// ---- Against the API server ----

class KubeAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Server and folder live for the whole suite as heap objects so they can be created and
    // destroyed in the suite hooks. The flags load the seed objects, add a basic-auth user, and
    // mark one token that the server refuses as forbidden.
    dir_ = new std::string(kubetest::NewTempDir("kubeapi"));
    server_ = new kubetest::ApiServer({"--data", dataFile(*dir_), "--basic", "alice:s3cret", "--denied-token",
                                       "denied-token"});
  }
  static void TearDownTestSuite() {
    // The server is destroyed before the folder path it was started with.
    delete server_;
    delete dir_;
  }
  // Errors from converting the kubeconfig are returned as they are. A caller therefore sees either
  // a conversion error or, later, a request error.
  static Result<std::shared_ptr<kube::RESTClient>> clientFor(const std::string& kubeconfig) {
    auto rc = kube::RESTConfigFromKubeConfig(kubeconfig);
    if (!rc) return rc.error();
    return kube::RESTClient::New(*rc);
  }
  static kubetest::ApiServer* server_;
  static std::string* dir_;
};
kubetest::ApiServer* KubeAPI::server_ = nullptr;
std::string* KubeAPI::dir_ = nullptr;

TEST_F(KubeAPI, EveryKindOfCredentialReachesTheServer) {
  // Kubeconfigs are written into dir_, and their relative certificate paths resolve against that
  // folder, so the path is made relative to it.
  std::string certs = fs::relative(kubetest::CertsDir(), *dir_).string();
  // The token file ends in a newline. It still authenticates, unlike the embedded line break
  // refused in CredentialsWithControlCharactersAreRefusedUnseen.
  WriteFile(*dir_ + "/token", "good-token\n");
  struct Case {
    const char* name;
    std::string user;
    std::string wantAuth;
  } cases[] = {
      {"certificate data", "", "auth=cert:kr-test-user"},
      {"certificate files (relative)", "    client-certificate: " + certs + "/client.crt\n    client-key: " + certs +
                                           "/client.key\n", "auth=cert:kr-test-user"},
      {"token", "    token: good-token\n", "auth=token"},
      {"token file", "    tokenFile: token\n", "auth=token"},
      {"basic", "    username: alice\n    password: s3cret\n", "auth=basic"},
  };
  for (const auto& c : cases) {
    // Subtracting the array start from the element address gives the case index, so each case
    // writes its own kubeconfig file.
    std::string path = *dir_ + "/kubeconfig-" + std::to_string(&c - cases);
    WriteFile(path, kubetest::Kubeconfig(server_->URL(), c.user));
    auto cfg = kube::LoadFromFile(path);
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().Message();
    // ClientConfig works on the loaded config, so file-relative paths such as "token" and the
    // certificate files are already resolved.
    auto rc = kube::ClientConfig(*cfg);
    ASSERT_TRUE(rc.ok()) << c.name << ": " << rc.error().Message();
    auto rest = kube::RESTClient::New(*rc);
    ASSERT_TRUE(rest.ok());
    kube::DiscoveryClient disc(*rest);
    auto v = disc.ServerVersion();
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->gitVersion, "v1.30.2");
    // The server logs each request as "GET /version auth=<kind>". This checks which credential the
    // request carried.
    EXPECT_NE(server_->Log().rfind("GET /version " + c.wantAuth), std::string::npos) << c.name;
  }
}

TEST_F(KubeAPI, TypedListAndGet) {
  auto rest = clientFor(kubetest::Kubeconfig(server_->URL()));
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  kube::Scheme scheme = testScheme();
  kube::TypedClient c(*rest, scheme);
  ReleaseList list;
  // An errors::Error converts to false on success. On failure, List is called again only to print
  // its message.
  ASSERT_FALSE(c.List(list)) << c.List(list).Message();
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_EQ(list.Items[0].Meta.name, "v1.30.2---kr.1");
  EXPECT_EQ(list.Items[0].Meta.labels.at("a"), "b");
  // The list's resourceVersion comes from the server's list answer, not from the stored object's
  // "7".
  EXPECT_EQ(list.ListMeta.resourceVersion, "300000");

  Release one;
  // Get takes a namespace and a name. The namespace here is ignored because the kind is
  // cluster-scoped.
  ASSERT_FALSE(c.Get({"ignored-for-cluster-scoped", "v1.29.5---kr.2"}, one));
  EXPECT_EQ(one.Meta.name, "v1.29.5---kr.2");

  Release missing;
  // A missing object comes back as a 404 Status error that IsNotFound and StatusCode both
  // recognise.
  errors::Error err = c.Get({"", "v9"}, missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "kubernetesreleases.kubernetes.ostrel.com \"v9\" not found");
  EXPECT_TRUE(kube::IsNotFound(err));
  EXPECT_EQ(kube::StatusCode(err), 404);

  kube::Scheme empty;
  // The empty scheme knows no kinds, so List fails on the lookup before anything is sent.
  kube::TypedClient unregistered(*rest, empty);
  errors::Error ue = unregistered.List(list);
  ASSERT_TRUE(ue);
  EXPECT_EQ(ue.Message(), "no kind \"KubernetesReleaseList\" is registered for version \"kubernetes.ostrel.com/v1alpha1\" in scheme");
}

// One token is unknown to the server (401, plain "Unauthorized"). The other is refused by a
// webhook, so its message comes from the server's Status and IsForbidden is true.
TEST_F(KubeAPI, RefusedCredentialsBecomeStatusErrors) {
  struct Case {
    std::string user, want;
    bool forbidden;
  } cases[] = {
      {"    token: wrong-token\n", "Unauthorized", false},
      {"    token: denied-token\n",
       "admission webhook \"policy.test.kr\" denied the request: this identity may not read the cluster", true},
  };
  for (const auto& c : cases) {
    auto rest = clientFor(kubetest::Kubeconfig(server_->URL(), c.user));
    ASSERT_TRUE(rest.ok());
    kube::DiscoveryClient disc(*rest);
    auto v = disc.ServerVersion();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), c.want);
    EXPECT_EQ(kube::IsForbidden(v.error()), c.forbidden);
    // No credential shows up in an error text.
    EXPECT_EQ(v.error().Message().find("token"), std::string::npos);
  }
}

TEST(KubeFaults, ServerErrorsAndMalformedAnswers) {
  kube::Scheme scheme = testScheme();
  {
    // Each block starts its own server with three generated releases and a fault injected on the
    // release path. The server stops at the end of the block.
    kubetest::ApiServer s({"--generate-releases", "3", "--fault", "500", "--fault-path", "kubernetesreleases"});
    auto rc = kube::RESTConfigFromKubeConfig(kubetest::Kubeconfig(s.URL()));
    auto rest = kube::RESTClient::New(*rc);
    kube::TypedClient c(*rest, scheme);
    ReleaseList list;
    errors::Error err = c.List(list);
    ASSERT_TRUE(err);
    // A 500 answer with a Status body keeps both the server's message and its code.
    EXPECT_EQ(err.Message(), "Internal error occurred: etcd cluster is unavailable");
    EXPECT_EQ(kube::StatusCode(err), 500);
  }
  {
    // With the "malformed" fault the body is not JSON, so only the decode-error prefix is
    // compared.
    kubetest::ApiServer s({"--generate-releases", "3", "--fault", "malformed", "--fault-path", "kubernetesreleases"});
    auto rc = kube::RESTConfigFromKubeConfig(kubetest::Kubeconfig(s.URL()));
    auto rest = kube::RESTClient::New(*rc);
    kube::TypedClient c(*rest, scheme);
    ReleaseList list;
    errors::Error err = c.List(list);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("unable to decode the server's answer as JSON: ", 0), 0u) << err.Message();
  }
  // Answers without a Status body get the usual generic texts.
  EXPECT_EQ(kube::ErrorFromResponse(503, "", "get x").Message(),
            "the server is currently unable to handle the request (get x)");
  EXPECT_EQ(kube::ErrorFromResponse(502, "<html>bad gateway</html>", "").Message(),
            "an error on the server (\"<html>bad gateway</html>\") has prevented the request from succeeding");
  EXPECT_TRUE(kube::IsNotFound(kube::ErrorFromResponse(404, "", "")));
}

// An exec plugin that counts its runs and prints the credential named by its
// first argument: "token" or "cert".
std::string writePlugin(const std::string& dir, const std::string& apiVersion, const std::string& expiry) {
  // Each run appends one line to this file, which runs() counts.
  std::string counter = dir + "/runs";
  // The script exits 4 unless KUBERNETES_EXEC_INFO mentions the expected apiVersion. The "token"
  // branch prints PLUGIN_TOKEN, plus an expiry when one is given. The other branch uses awk to end
  // each PEM line with a literal backslash-n, so the certificate and key fit in JSON strings.
  std::string script = "#!/bin/sh\necho run >> '" + counter + "'\n"
      "case \"$KUBERNETES_EXEC_INFO\" in *'\"apiVersion\":\"" + apiVersion + "\"'*) ;; *) echo bad-info >&2; exit 4;; esac\n"
      "if [ \"$1\" = token ]; then\n"
      "  printf '{\"apiVersion\":\"" + apiVersion + "\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s\"" +
      (expiry.empty() ? "" : ",\"expirationTimestamp\":\"" + expiry + "\"") + "}}' \"$PLUGIN_TOKEN\"\n"
      "else\n"
      "  printf '{\"apiVersion\":\"" + apiVersion + "\",\"kind\":\"ExecCredential\",\"status\":{\"clientCertificateData\":\"%s\",\"clientKeyData\":\"%s\"}}' "
      "\"$(awk '{printf \"%s\\\\n\", $0}' '" + Cert("client.crt") + "')\" \"$(awk '{printf \"%s\\\\n\", $0}' '" + Cert("client.key") + "')\"\n"
      "fi\n";
  std::string path = dir + "/plugin.sh";
  WriteFile(path, script);
  // The mode 0755 makes the script runnable as a command.
  chmod(path.c_str(), 0755);
  return path;
}

int runs(const std::string& dir) {
  std::string s = ReadFile(dir + "/runs");
  // Counts lines, one per plugin run.
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

TEST_F(KubeAPI, ExecPluginsForTokensAndCertificates) {
  // Both API versions and both credential kinds are covered. Each combination gets a fresh folder
  // so the run counter starts at zero.
  for (const std::string api : {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
    for (const std::string kind : {"token", "cert"}) {
      std::string dir = kubetest::NewTempDir("exec");
      std::string plugin = writePlugin(dir, api, "");
      std::string user = "    exec:\n      apiVersion: " + api + "\n      command: " + plugin + "\n      args: [" + kind +
                         "]\n      env: [{name: PLUGIN_TOKEN, value: good-token}]\n";
      auto rest = clientFor(kubetest::Kubeconfig(server_->URL(), user));
      ASSERT_TRUE(rest.ok()) << rest.error().Message();
      kube::DiscoveryClient disc(*rest);
      // Two requests, but the plugin must run once. A credential without an expiry is reused for
      // the life of the process.
      for (int i = 0; i < 2; ++i) {
        auto v = disc.ServerVersion();
        ASSERT_TRUE(v.ok()) << api << " " << kind << ": " << v.error().Message();
      }
      EXPECT_EQ(runs(dir), 1) << "the credential is kept for the process";
      EXPECT_NE(server_->Log().rfind(kind == "token" ? "auth=token" : "auth=cert:kr-test-user"), std::string::npos);
    }
  }
}

TEST(ExecCredential, ExpiryAndFailures) {
  std::string dir = kubetest::NewTempDir("exec");
  // Per the clock comment below, the plugin's expiry is ten minutes after the fake clock's start.
  std::string plugin = writePlugin(dir, "client.authentication.k8s.io/v1", "2026-01-01T00:10:00Z");
  kube::ExecConfig cfg{plugin, {"token"}, {{"PLUGIN_TOKEN", "t1"}}, "client.authentication.k8s.io/v1", "", false, ""};
  clk::Fake clock;  // 2026-01-01T00:00:00Z
  // The fake clock is passed in so that expiry is judged on test time.
  auto a = kube::GetExecCredential(cfg, {}, false, clock);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->token, "t1");
  ASSERT_TRUE(kube::GetExecCredential(cfg, {}, false, clock).ok());
  EXPECT_EQ(runs(dir), 1);
  // After ten minutes the clock sits exactly at the expiry, and the credential is already treated
  // as expired. Runs go from 1 to 2.
  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(kube::GetExecCredential(cfg, {}, false, clock).ok());
  EXPECT_EQ(runs(dir), 2) << "an expired credential is fetched again";

  // The fifth field is text appended to the not-found error.
  kube::ExecConfig missing{"kr-no-such-plugin", {}, {}, "client.authentication.k8s.io/v1", "install it from the portal", false, ""};
  auto m = kube::GetExecCredential(missing, {}, false, clock);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "exec: executable kr-no-such-plugin not found: install it from the portal");

  // A plugin that exits non-zero is reported with its exit code.
  kube::ExecConfig failing{"sh", {"-c", "exit 3"}, {}, "client.authentication.k8s.io/v1", "", false, ""};
  auto f = kube::GetExecCredential(failing, {}, false, clock);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "exec: executable sh failed with exit code 3");

  // The error names the apiVersion, not the exit code 4 this plugin gives for a version it does
  // not expect.
  kube::ExecConfig wrongVersion{plugin, {"token"}, {}, "client.authentication.k8s.io/v1alpha1", "", false, ""};
  EXPECT_EQ(kube::GetExecCredential(wrongVersion, {}, false, clock).error().Message(),
            "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\"");

  // A valid envelope whose status holds neither a token nor a certificate and key pair is an
  // error.
  kube::ExecConfig noCred{"sh", {"-c", "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{}}'"},
                          {}, "client.authentication.k8s.io/v1", "", false, ""};
  EXPECT_EQ(kube::GetExecCredential(noCred, {}, false, clock).error().Message(),
            "exec plugin didn't return a token or cert/key pair");
}

// A credential or impersonation value with a line break would add header lines
// of the caller's choosing: refused, without printing it, and nothing is sent.
TEST_F(KubeAPI, CredentialsWithControlCharactersAreRefusedUnseen) {
  // The file holds a token followed by CR LF and a header-shaped line.
  WriteFile(*dir_ + "/crlf-token", "good-token\r\nX-Injected: yes\n");
  std::string plugin = *dir_ + "/crlf-plugin.sh";
  // The doubled escapes reach printf as \\r\\n. Printf prints them as \r\n, which JSON then
  // decodes into a real CR LF inside the token.
  WriteFile(plugin, "#!/bin/sh\nprintf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                    "\"status\":{\"token\":\"good-token\\\\r\\\\nX-Injected: yes\"}}'\n");
  chmod(plugin.c_str(), 0755);
  struct Case {
    const char* name;
    std::string user;
    std::string want;
  } cases[] = {
      {"token", "    token: \"good-token\\r\\nX-Injected: yes\"\n", "invalid token: it holds a control character (not shown)"},
      {"password", "    username: alice\n    password: \"s3cret\\nX-Injected: yes\"\n",
       "invalid password: it holds a control character (not shown)"},
      {"as", "    token: good-token\n    as: \"bob\\r\\nX-Injected: yes\"\n",
       "invalid impersonated user (as): it holds a control character (not shown)"},
      {"as-groups", "    token: good-token\n    as-groups: [\"g\\nX-Injected: yes\"]\n",
       "invalid impersonated group (as-groups): it holds a control character (not shown)"},
      {"as-user-extra", "    token: good-token\n    as: bob\n    as-user-extra: {scopes: [\"s\\rX-Injected: yes\"]}\n",
       "invalid impersonated extra value (as-user-extra): it holds a control character (not shown)"},
      {"token file", "    tokenFile: " + *dir_ + "/crlf-token\n",
       "invalid token in " + *dir_ + "/crlf-token: it holds a control character (not shown)"},
      {"exec plugin token", "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " + plugin + "\n",
       "invalid token from the exec plugin: it holds a control character (not shown)"},
  };
  // The request log's size is taken first so the check can tell whether any request was sent. A
  // refusal may come from building the client or from the first request.
  for (const auto& c : cases) {
    size_t requestsBefore = server_->Log().size();
    auto rest = clientFor(kubetest::Kubeconfig(server_->URL(), c.user));
    std::string got;
    if (!rest) {
      got = rest.error().Message();
    } else {
      auto v = kube::DiscoveryClient(*rest).ServerVersion();
      ASSERT_FALSE(v.ok()) << c.name;
      got = v.error().Message();
    }
    EXPECT_EQ(got, c.want) << c.name;
    // Neither path may echo the injected text.
    EXPECT_EQ(got.find("Injected"), std::string::npos) << c.name;
    EXPECT_EQ(server_->Log().size(), requestsBefore) << c.name << ": nothing may reach the server";
  }
}

// An exec plugin gets a deadline and an output cap; on either it is killed with
// the processes it started, and a child that keeps its output open does not
// hold the caller once the plugin itself has finished.
TEST(ExecCredential, PluginsAreBoundedInTimeAndOutput) {
  std::string dir = kubetest::NewTempDir("exec-limits");
  const std::string api = "client.authentication.k8s.io/v1";
  const std::string cred = "{\"apiVersion\":\"" + api + "\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"t\"}}";
  // A 1s deadline keeps every timeout case short. The variable is unset after the loop.
  setenv(kube::kExecTimeoutVariable, "1s", 1);
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // "" = success
    // Every case must end well under the 30s its script would otherwise take, which shows the
    // plugin is stopped and not waited out.
    double maxSeconds;
  } cases[] = {
      {"sleeps", "sleep 30", "exec: executable sh did not finish within 1s", 5},
      {"closes its output and keeps running", "printf '%s' '" + cred + "'; exec >&-; sleep 30",
       "exec: executable sh did not finish within 1s", 5},
      {"prints forever", "yes", "exec: executable sh printed more than 1048576 bytes", 5},
      {"prints a 2 MiB token", "head -c 2097152 /dev/zero | tr '\\0' a", "exec: executable sh printed more than 1048576 bytes", 5},
      {"leaves a child holding its output", "(sleep 30 &); printf '%s' '" + cred + "'", "", 5},
  };
  for (const auto& c : cases) {
    kube::ExecConfig cfg{"sh", {"-c", c.script}, {}, api, "", false, ""};
    auto start = std::chrono::steady_clock::now();
    auto r = kube::GetExecCredential(cfg, {}, true);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
    EXPECT_LT(took, c.maxSeconds) << c.name;
  }
  unsetenv(kube::kExecTimeoutVariable);

  // A name without a path is never found in the current folder through an empty PATH entry.
  std::string cwd = fs::current_path().string();
  WriteFile(dir + "/kr-local-plugin", "#!/bin/sh\nprintf '%s' '" + cred + "'\n");
  chmod((dir + "/kr-local-plugin").c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (oldPath + ":").c_str(), 1);
  fs::current_path(dir);
  kube::ExecConfig local{"kr-local-plugin", {}, {}, api, "", false, ""};
  auto l = kube::GetExecCredential(local, {}, true);
  // The folder and PATH are restored before the assertions, so a failing assert does not leave
  // them changed for later tests.
  fs::current_path(cwd);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "exec: \"kr-local-plugin\": cannot run executable found relative to current directory");
}

TEST(RateLimiter, BurstThenSteadyRate) {
  clk::Fake clock;
  // Both numbers are 200, so their order does not affect this test.
  kube::RateLimiter limiter(200, 200, clock);
  auto start = clock.Now();
  for (int i = 0; i < 200; ++i) limiter.Accept();
  // The burst is free. The next 100 accepts at 200 per second must wait 100/200 = 0.5s, which
  // Accept spends on the fake clock.
  EXPECT_EQ(clock.Now(), start) << "the burst costs no time";
  for (int i = 0; i < 100; ++i) limiter.Accept();
  auto waited = std::chrono::duration<double>(clock.Now() - start).count();
  EXPECT_NEAR(waited, 0.5, 0.01);
}

TEST(Kubectl, SameKubeconfigAndContextWorkForBoth) {
  // Skipped when kubectl is missing from /usr/bin.
  if (access("/usr/bin/kubectl", X_OK) != 0) GTEST_SKIP() << "kubectl is not installed";
  std::string dir = kubetest::NewTempDir("kubectl");
  kubetest::ApiServer s({"--generate-releases", "50"});
  std::string kc = dir + "/kubeconfig";
  // Certificate files with paths relative to the kubeconfig's folder.
  fs::copy_file(Cert("client.crt"), dir + "/client.crt");
  fs::copy_file(Cert("client.key"), dir + "/client.key");
  WriteFile(kc, kubetest::Kubeconfig(s.URL(), "    client-certificate: client.crt\n    client-key: client.key\n"));
  std::string path = "/apis/kubernetes.ostrel.com/v1alpha1/kubernetesreleases";
  // HOME points at the temp folder so kubectl reads no user config. "--raw" gives the body as the
  // server sent it.
  std::string cmd = "HOME='" + dir + "' /usr/bin/kubectl --kubeconfig '" + kc + "' --context test get --raw " + path +
                    " > '" + dir + "/out.json' 2> '" + dir + "/err.txt'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir + "/err.txt");

  auto cfg = kube::LoadFromFile(kc);
  ASSERT_TRUE(cfg.ok());
  // Mirrors kubectl's --context flag, which names the fixture's "test" context.
  cfg->currentContext = "test";
  auto rc = kube::ClientConfig(*cfg);
  ASSERT_TRUE(rc.ok()) << rc.error().Message();
  auto rest = kube::RESTClient::New(*rc);
  auto body = (*rest)->Get(path);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  // Both clients must get the same bytes for the same path.
  EXPECT_EQ(*body, ReadFile(dir + "/out.json"));

  kube::Scheme scheme = testScheme();
  kube::TypedClient c(*rest, scheme);
  ReleaseList list;
  ASSERT_FALSE(c.List(list));
  // The typed list decodes all 50 generated releases.
  EXPECT_EQ(list.Items.size(), 50u);
}

}  // namespace
