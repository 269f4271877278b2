#include "runtime/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "runtime/config/nodeutils/nodeutils.h"
#include "runtime/config/paths.h"
#include "tests/runtime/config/scoped_env.h"
#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace {

using types::DocNode;

// The value of `key` in a mapping (the first such entry); fails the test and
// gives a null node when there is none.
const DocNode& at(const DocNode& m, std::string_view key) {
  static const DocNode kNone;
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    if (m.children[i].value == key) return m.children[i + 1];
  }
  ADD_FAILURE() << "no key " << key;
  return kNone;
}

bool hasKey(const DocNode& m, std::string_view key) {
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) {
    if (m.children[i].value == key) return true;
  }
  return false;
}

constexpr const char* kFullConfig = R"(contexts:
  - name: tkg-mgmt
    contextType: kubernetes
    clusterOpts:
      endpoint: https://10.0.0.1:6443
      path: /home/u/.kube/config
      context: mgmt-admin@mgmt
    additionalMetadata:
      region: eu
      nested: {a: [1, 2]}
    somethingNew: ignored
  - name: cci
    contextType: cloud-consumption-interface
    globalOpts:
      endpoint: https://api.example
      auth:
        issuer: https://issuer
        userName: me
        permissions: [read, write]
        accessToken: tok
        IDToken: id
        refresh_token: r
        expiration: 2026-12-15T10:00:00Z
        type: api-token
currentContext:
  kubernetes: tkg-mgmt
clientOptions:
  features:
    global:
      context-target-v2: "true"
      flag: yes
      off: false
  env:
    FOO: bar
cli:
  ceipOptIn: "false"
  eulaStatus: accepted
  eulaAcceptedVersions: [v1.0.0]
  discoverySources:
    - oci: {name: default, image: "registry/x:latest"}
    - local: {name: l, path: /p}
    - k8s: {name: k, path: /k, context: c, kubeConfigBytes: abc, version: v1}
    - rest: {name: r, endpoint: "https://e", basePath: /b}
  cliId: 1234
  telemetry:
    source: /x
certs:
  - host: h
    caCertData: data
    insecure: "true"
    skipCertVerify: false
futureTopLevel: [1, 2]
)";

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", dir.str());
    env.Set("WOX_CONFIG", configPath);
  }
  void write(const std::string& text) { testsupport::WriteFile(configPath, text); }

  testsupport::TempDir dir;
  std::string configPath = (dir.path() / "config.yaml").string();
  testsupport::ScopedEnv env;
};

// --- locations ---------------------------------------------------------------

TEST(ConfigPaths, HomeAndWoxConfigRules) {
  struct Case {
    const char* name;
    std::optional<std::string> home, woxConfig;
    std::string wantLocal, wantPath, wantErr;
  };
  const std::string homeErr = "could not locate local wox dir: $HOME is not defined";
  std::vector<Case> cases{
      {"default under home", "/home/u", std::nullopt, "/home/u/.config/wox", "/home/u/.config/wox/config.yaml", ""},
      {"home cleaned", "/home/u//", std::nullopt, "/home/u/.config/wox", "/home/u/.config/wox/config.yaml", ""},
      {"WOX_CONFIG wins", "/home/u", "/etc/wox/c.yaml", "/home/u/.config/wox", "/etc/wox/c.yaml", ""},
      {"WOX_CONFIG empty still wins", "/home/u", "", "/home/u/.config/wox", "", ""},
      {"no HOME", std::nullopt, std::nullopt, "", "", homeErr},
      {"empty HOME", "", std::nullopt, "", "", homeErr},
      {"no HOME even with WOX_CONFIG", std::nullopt, "/etc/wox/c.yaml", "", "", homeErr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    env.Set("HOME", c.home);
    env.Set("WOX_CONFIG", c.woxConfig);
    auto local = config::LocalDir();
    auto path = config::ClientConfigPath();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(local);
      ASSERT_FALSE(path);
      EXPECT_EQ(local.error().Message(), c.wantErr);
      EXPECT_EQ(path.error().Message(), c.wantErr);
      auto read = config::GetClientConfigNoLock();
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), "failed getting client config path: " + c.wantErr);
      continue;
    }
    ASSERT_TRUE(local) << local.error().Message();
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*local, c.wantLocal);
    EXPECT_EQ(*path, c.wantPath);
  }
}

// --- reading -----------------------------------------------------------------

TEST_F(ConfigFileTest, ReadsEveryRecordAndIgnoresUnknownKeys) {
  write(kFullConfig);
  auto cfg = config::GetClientConfigNoLock();
  ASSERT_TRUE(cfg) << cfg.error().Message();

  ASSERT_EQ(cfg->KnownContexts.size(), 2u);
  const auto& k8s = cfg->KnownContexts[0];
  EXPECT_EQ(k8s.Name, "tkg-mgmt");
  EXPECT_EQ(k8s.ContextType, types::ContextTypeK8s);
  ASSERT_TRUE(k8s.ClusterOpts);
  EXPECT_EQ(k8s.ClusterOpts->Endpoint, "https://10.0.0.1:6443");
  EXPECT_EQ(k8s.ClusterOpts->Path, "/home/u/.kube/config");
  EXPECT_EQ(k8s.ClusterOpts->Context, "mgmt-admin@mgmt");
  EXPECT_FALSE(k8s.GlobalOpts);
  ASSERT_EQ(k8s.AdditionalMetadata.size(), 2u);
  EXPECT_EQ(k8s.AdditionalMetadata.at("region").value, "eu");
  EXPECT_EQ(at(k8s.AdditionalMetadata.at("nested"), "a").children.at(1).value, "2");

  const auto& cci = cfg->KnownContexts[1];
  EXPECT_FALSE(cci.ClusterOpts);
  ASSERT_TRUE(cci.GlobalOpts && cci.GlobalOpts->Auth);
  const auto& auth = *cci.GlobalOpts->Auth;
  EXPECT_EQ(cci.GlobalOpts->Endpoint, "https://api.example");
  EXPECT_EQ(auth.Issuer, "https://issuer");
  EXPECT_EQ(auth.UserName, "me");
  EXPECT_EQ(auth.Permissions, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(auth.AccessToken, "tok");
  EXPECT_EQ(auth.IDToken, "id");
  EXPECT_EQ(auth.RefreshToken, "r");
  EXPECT_EQ(auth.Expiration, "2026-12-15T10:00:00Z");
  EXPECT_EQ(auth.Type, "api-token");

  EXPECT_EQ(cfg->CurrentContext, (std::map<std::string, std::string>{{"kubernetes", "tkg-mgmt"}}));
  ASSERT_TRUE(cfg->ClientOptions);
  EXPECT_EQ(cfg->ClientOptions->Features.at("global"),
            (types::FeatureMap{{"context-target-v2", "true"}, {"flag", "yes"}, {"off", "false"}}));
  EXPECT_EQ(cfg->GetEnvConfigurations(), (types::EnvMap{{"FOO", "bar"}}));

  ASSERT_TRUE(cfg->CoreCliOptions);
  const auto& cli = *cfg->CoreCliOptions;
  EXPECT_EQ(cli.CEIPOptIn, "false");
  EXPECT_EQ(cli.EULAStatus, "accepted");
  EXPECT_EQ(cli.EULAAcceptedVersions, std::vector<std::string>{"v1.0.0"});
  EXPECT_EQ(cli.CliID, "1234");
  ASSERT_TRUE(cli.TelemetryOptions);
  EXPECT_EQ(cli.TelemetryOptions->Source, "/x");
  ASSERT_EQ(cli.DiscoverySources.size(), 4u);
  ASSERT_TRUE(cli.DiscoverySources[0].OCI);
  EXPECT_EQ(cli.DiscoverySources[0].OCI->Image, "registry/x:latest");
  ASSERT_TRUE(cli.DiscoverySources[1].Local);
  EXPECT_EQ(cli.DiscoverySources[1].Local->Path, "/p");
  ASSERT_TRUE(cli.DiscoverySources[2].Kubernetes);
  EXPECT_EQ(cli.DiscoverySources[2].Kubernetes->KubeConfigBytes, "abc");
  EXPECT_EQ(cli.DiscoverySources[2].Kubernetes->Version, "v1");
  ASSERT_TRUE(cli.DiscoverySources[3].REST);
  EXPECT_EQ(cli.DiscoverySources[3].REST->BasePath, "/b");

  ASSERT_EQ(cfg->Certs.size(), 1u);
  EXPECT_EQ(cfg->Certs[0].Host, "h");
  EXPECT_EQ(cfg->Certs[0].CACertData, "data");
  EXPECT_EQ(cfg->Certs[0].Insecure, "true");
  EXPECT_EQ(cfg->Certs[0].SkipCertVerify, "false");

  // The tree keeps what the typed record does not know.
  auto tree = config::GetClientConfigNodeNoLock();
  ASSERT_TRUE(tree);
  const DocNode& root = *tree;
  EXPECT_TRUE(at(root, "futureTopLevel").IsSequence());
  EXPECT_EQ(at(at(root, "contexts").children.at(0), "somethingNew").value, "ignored");
}

TEST_F(ConfigFileTest, TreeAndTypedReadsAgreeAndEncodingRoundTrips) {
  write(kFullConfig);
  auto cfg = config::GetClientConfigNoLock();
  ASSERT_TRUE(cfg);
  const DocNode first = types::EncodeClientConfig(*cfg);

  auto tree = config::GetClientConfigNodeNoLock();
  ASSERT_TRUE(tree);
  auto fromTree = config::ConvertNodeToClientConfig(*tree);
  ASSERT_TRUE(fromTree) << fromTree.error().Message();
  EXPECT_TRUE(yaml::SameContent(types::EncodeClientConfig(*fromTree), first));

  auto again = types::DecodeClientConfig(first);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(yaml::SameContent(types::EncodeClientConfig(*again), first));
  EXPECT_FALSE(hasKey(first, "futureTopLevel"));
  const DocNode& auth = at(at(at(first, "contexts").children.at(1), "globalOpts"), "auth");
  EXPECT_EQ(at(auth, "refresh_token").value, "r");
  EXPECT_TRUE(types::EncodeClientConfig(types::ClientConfig{}).children.empty()) << "empty fields are left out";
}

TEST_F(ConfigFileTest, AnchorsQuotingAndLaterDocuments) {
  write("base: &cluster {path: /kube/a, context: ctx-a}\n"
        "contexts:\n  - name: a\n    clusterOpts: *cluster\n  - name: \"null\"\n    contextType: ~\n"
        "currentContext: {kubernetes: a}\n---\ncontexts: []\n");
  auto cfg = config::GetClientConfigNoLock();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->KnownContexts.size(), 2u) << "only the first document counts";
  ASSERT_TRUE(cfg->KnownContexts[0].ClusterOpts);
  EXPECT_EQ(cfg->KnownContexts[0].ClusterOpts->Context, "ctx-a");
  EXPECT_EQ(cfg->KnownContexts[1].Name, "null") << "a quoted null is text";
  EXPECT_EQ(cfg->KnownContexts[1].ContextType, "");

  auto tree = config::GetClientConfigNodeNoLock();
  ASSERT_TRUE(tree);
  const DocNode& root = *tree;
  const DocNode& contexts = at(root, "contexts");
  EXPECT_TRUE(at(contexts.children.at(1), "contextType").IsNull());
  EXPECT_FALSE(at(contexts.children.at(1), "name").plain) << "quoted scalars are marked";
  EXPECT_TRUE(at(contexts.children.at(0), "name").plain);
  EXPECT_TRUE(at(root, "currentContext").flow);
}

TEST_F(ConfigFileTest, AbsentEmptyOrDocumentlessFileIsAnEmptyConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
  };
  for (const auto& c : std::vector<Case>{{"missing", std::nullopt},
                                         {"empty", ""},
                                         {"comments and blanks", "# nothing here\n\n   \n"},
                                         {"explicit null document", "---\n~\n"}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(configPath);
    if (c.content) write(*c.content);
    auto cfg = config::GetClientConfigNoLock();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_TRUE(cfg->KnownContexts.empty());
    EXPECT_FALSE(cfg->ClientOptions);
    auto active = config::GetAllActiveContextsMap();
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->empty());
    auto tree = config::GetClientConfigNodeNoLock();
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->IsMapping());
    EXPECT_TRUE(tree->children.empty());
  }
}

TEST_F(ConfigFileTest, AnEmptyPathOrAFolderUnderTheFileIsAnEmptyConfiguration) {
  testsupport::WriteFile(dir.path() / "plain" / "file", "x");
  for (const std::string& path : {std::string(), (dir.path() / "plain" / "file" / "config.yaml").string()}) {
    SCOPED_TRACE(path);
    env.Set("WOX_CONFIG", path);
    auto cfg = config::GetClientConfigNoLock();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_TRUE(cfg->KnownContexts.empty());
  }
}

TEST_F(ConfigFileTest, SomethingOtherThanAFileInItsPlaceIsAnErrorNamingIt) {
  // Checked without waiting: a FIFO with no writer and an endless device.
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path to use
    std::string want;
  };
  const std::string pre = "failed reading client config file: read ";
  std::vector<Case> cases = {
      {"folder", [&] { std::filesystem::create_directories(configPath); return configPath; },
       pre + configPath + ": is a directory"},
      {"FIFO", [&] { mkfifo(configPath.c_str(), 0600); return configPath; }, pre + configPath + ": not a regular file"},
      {"endless device", [] { return std::string("/dev/zero"); }, pre + "/dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(configPath);
    env.Set("WOX_CONFIG", c.make());
    auto cfg = config::GetClientConfigNoLock();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.want);
    auto tree = config::GetClientConfigNodeNoLock();
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().Message(), c.want);
  }
}

TEST_F(ConfigFileTest, MalformedOrMistypedFilesGiveTheReadingErrors) {
  struct Case {
    std::string content;
    std::string want;
  };
  const std::string construct = "failed to construct struct from config data: ";
  const std::string convert = "failed to convert node to ClientConfig: yaml: unmarshal errors:\n";
  std::vector<Case> cases{
      {"contexts: [a, b\n", construct + "yaml: line 2: did not find expected ',' or ']'"},
      {"currentContext: a: b\n", construct + "yaml: line 1: mapping values are not allowed in this context"},
      {"- a\n- b\n", construct + "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into types.ClientConfig"},
      {"just text\n", construct + "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into types.ClientConfig"},
      {"a: " + std::string(10001, '[') + "\n", construct + "yaml: line 1: exceeded max depth of 10000"},
      {"contexts: *nowhere\n", construct + "yaml: line 1: unknown anchor 'nowhere' referenced"},
      {"contexts:\n  a: 1\n", convert + "  line 2: cannot unmarshal !!map into []types.Context"},
      {"contexts:\n  - name: [x]\n    clusterOpts: 5\ncerts: {}\n",
       convert + "  line 2: cannot unmarshal !!seq into string\n"
                 "  line 3: cannot unmarshal !!int `5` into types.ClusterServer\n"
                 "  line 4: cannot unmarshal !!map into []types.Cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write(c.content);
    auto cfg = config::GetClientConfigNoLock();
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.want);
    auto active = config::GetAllActiveContextsMap();
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().Message(), c.want);
  }
}

// --- contexts ----------------------------------------------------------------

types::ClientConfig twoContexts() {
  types::ClientConfig cfg;
  types::Context k;
  k.Name = "k";
  k.ContextType = types::ContextTypeK8s;
  types::Context c;
  c.Name = "c";
  c.ContextType = types::ContextTypeCCI;
  cfg.KnownContexts = {k, c, k};
  cfg.KnownContexts[2].ContextType = "duplicate";
  return cfg;
}

TEST(ClientConfigContexts, ActiveContextLookups) {
  auto cfg = twoContexts();
  auto missing = cfg.GetActiveContext(types::ContextTypeK8s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no current context set for type \"kubernetes\"");

  cfg.CurrentContext[types::ContextTypeK8s] = "";
  EXPECT_EQ(cfg.GetActiveContext(types::ContextTypeK8s).error().Message(),
            "no current context set for type \"kubernetes\"");

  cfg.CurrentContext[types::ContextTypeK8s] = "gone";
  EXPECT_EQ(cfg.GetActiveContext(types::ContextTypeK8s).error().Message(),
            "unable to get current context: could not find context \"gone\"");
  EXPECT_TRUE(cfg.GetAllActiveContextsMap()->empty()) << "an unknown name leaves the type out";

  cfg.CurrentContext[types::ContextTypeK8s] = "k";
  auto k = cfg.GetActiveContext(types::ContextTypeK8s);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->ContextType, types::ContextTypeK8s) << "the first context of that name";

  cfg.CurrentContext[types::ContextTypeCCI] = "c";
  cfg.CurrentContext["other-type"] = "k";
  auto all = cfg.GetAllActiveContextsMap();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u) << "only the known types";
  EXPECT_EQ(all->at(types::ContextTypeCCI).Name, "c");
  auto names = cfg.GetAllActiveContextsList();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);

  EXPECT_TRUE(cfg.HasContext("c"));
  EXPECT_FALSE(cfg.HasContext("C"));
}

TEST(ClientConfigContexts, SetActiveContextKeepsTheEntryEvenWhenUnknown) {
  auto cfg = twoContexts();
  EXPECT_FALSE(cfg.SetActiveContext(types::ContextTypeCCI, "c"));
  EXPECT_EQ(cfg.CurrentContext.at(types::ContextTypeCCI), "c");
  auto err = cfg.SetActiveContext(types::ContextTypeK8s, "nope");
  EXPECT_EQ(err.Message(), "could not find context \"nope\"");
  EXPECT_EQ(cfg.CurrentContext.at(types::ContextTypeK8s), "nope");
}

// --- feature flags -----------------------------------------------------------

TEST(ClientConfigFeatures, SplitFeaturePath) {
  struct Case {
    const char* path;
    std::string plugin, feature, err;
  };
  for (const auto& c : std::vector<Case>{
           {"features.global.x", "global", "x", ""},
           {"features.a", "", "", "unable to parse feature name config parameter into three parts [features.a]  (was expecting features.<plugin>.<feature>)"},
           {"features.a.b.c", "", "", "unable to parse feature name config parameter into three parts [features.a.b.c]  (was expecting features.<plugin>.<feature>)"},
           {"flags.a.b", "", "", "unsupported feature config path parameter [flags] (was expecting 'features.<plugin>.<feature>')"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = types::ClientConfig::SplitFeaturePath(c.path);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Plugin, c.plugin);
    EXPECT_EQ(r->Feature, c.feature);
  }
}

TEST(ClientConfigFeatures, FlagLookups) {
  types::ClientConfig cfg;
  EXPECT_EQ(cfg.GetAllFeatureFlags().error().Message(), "not found");
  EXPECT_FALSE(cfg.IsFeatureFlagSet("p", "on"));
  EXPECT_EQ(cfg.IsConfigFeatureActivated("features.p.on").value_or(true), false);

  cfg.ClientOptions.emplace();
  cfg.ClientOptions->Features["p"] = {{"on", "True"}, {"off", "0"}, {"empty", ""}, {"yes", "yes"}};
  ASSERT_TRUE(cfg.GetAllFeatureFlags());
  EXPECT_TRUE(cfg.IsFeatureFlagSet("p", "on"));
  EXPECT_FALSE(cfg.IsFeatureFlagSet("p", "empty"));
  EXPECT_FALSE(cfg.IsFeatureFlagSet("q", "on"));

  EXPECT_EQ(*cfg.IsConfigFeatureActivated("features.p.on"), true);
  EXPECT_EQ(*cfg.IsConfigFeatureActivated("features.p.off"), false);
  EXPECT_EQ(*cfg.IsConfigFeatureActivated("features.p.absent"), false);
  EXPECT_EQ(*cfg.IsConfigFeatureActivated("features.q.on"), false);
  auto bad = cfg.IsConfigFeatureActivated("features.p.yes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "error converting features.p.yes entry 'yes' to boolean value: strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_FALSE(cfg.IsConfigFeatureActivated("flags.p.on"));
}

// --- node tree ----------------------------------------------------------------

DocNode load(std::string_view text) {
  auto doc = yaml::ReadFirst(text);
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc ? *doc : DocNode{};
}

TEST(NodeUtils, FindNodeFollowsCreatesAndRefuses) {
  using nodeutils::Key;
  constexpr auto kMap = DocNode::Kind::Mapping;
  const std::vector<Key> path{{"a", "", kMap}, {"b", "", kMap}};

  DocNode root = load("a: {x: 1}\nz: 2\n");
  const DocNode before = root;
  auto missing = nodeutils::FindNode(root, {nodeutils::WithKeys(path)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "node not found");
  EXPECT_TRUE(yaml::SameContent(root, before)) << "a failed search changes nothing";

  auto made = nodeutils::FindNode(root, {nodeutils::WithForceCreate(), nodeutils::WithKeys(path)});
  ASSERT_TRUE(made) << made.error().Message();
  (*made)->children.push_back(load("k"));
  (*made)->children.push_back(load("v"));
  EXPECT_TRUE(yaml::SameContent(root, load("a:\n  x: 1\n  b:\n    k: v\nz: 2\n")))
      << "the new step is appended and the mappings on the path become block style";

  auto found = nodeutils::FindNode(root, {nodeutils::WithKeys(path)});
  ASSERT_TRUE(found);
  EXPECT_TRUE(yaml::SameContent(**found, load("k: v\n")));

  // A scalar step is created with its value; null values are filled in place.
  DocNode withNull = load("a:\n");
  auto scalar = nodeutils::FindNode(withNull, {nodeutils::WithForceCreate(),
                                               nodeutils::WithKeys({{"a", "", kMap},
                                                                    {"s", "text", DocNode::Kind::Scalar}})});
  ASSERT_TRUE(scalar);
  EXPECT_TRUE(yaml::SameContent(withNull, load("a:\n  s: text\n")));

  // Paths through or onto a node of another kind are refused, even when creating.
  for (const char* doc : {"a: 5\n", "a: [1]\n", "a:\n  b: [1]\n"}) {
    SCOPED_TRACE(doc);
    DocNode r = load(doc);
    auto res = nodeutils::FindNode(r, {nodeutils::WithForceCreate(), nodeutils::WithKeys(path)});
    ASSERT_FALSE(res);
    EXPECT_TRUE(errors::Is(res.error(), nodeutils::ErrNodeNotFound));
  }
}

TEST(DefaultFeatureFlags, AddedToTheTreeWithoutOverridingExistingValues) {
  auto root = config::ParseClientConfigNode(
      "contexts: []\nclientOptions:\n  features:\n    kr:\n      features.global.keep: \"false\"\n");
  ASSERT_TRUE(root);
  auto err = config::AddDefaultFeatureFlags(*root, "kr", {{"features.global.keep", true}, {"features.global.new", true}});
  ASSERT_FALSE(err) << err.Message();
  const DocNode& tree = *root;
  const DocNode& kr = at(at(at(tree, "clientOptions"), "features"), "kr");
  ASSERT_EQ(kr.children.size(), 4u);
  EXPECT_EQ(at(kr, "features.global.keep").value, "false") << "the existing value wins";
  EXPECT_EQ(kr.children[2].value, "features.global.new");
  EXPECT_EQ(kr.children[2].tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(kr.children[3].value, "true");
  EXPECT_EQ(kr.children[3].tag, "tag:yaml.org,2002:str");
  EXPECT_TRUE(at(tree, "contexts").IsSequence()) << "the rest of the tree is kept";

  auto empty = config::ParseClientConfigNode("");
  ASSERT_TRUE(empty);
  ASSERT_FALSE(config::AddDefaultFeatureFlags(*empty, "kr", {{"features.global.zev", false}}));
  auto decoded = config::ConvertNodeToClientConfig(*empty);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->ClientOptions->Features.at("kr").at("features.global.zev"), "false");

  auto blocked = config::ParseClientConfigNode("clientOptions: [1]\n");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(config::AddDefaultFeatureFlags(*blocked, "kr", {{"features.global.zev", true}}).Message(),
            "node not found");
}

// The flags are added to a tree that holds only the top-level entry they go
// in; the rest of the file is read for its errors alone. Both trees must give
// the same verdict as the whole one.
TEST(DefaultFeatureFlags, TheEntryAloneGivesTheWholeTreesVerdict) {
  struct Case {
    std::string name, doc, wantRead, wantAdd;
  };
  const std::string construct = "failed to construct struct from config data: ";
  const std::vector<Case> cases = {
      {"flags beside", "contexts: [{name: a}]\nclientOptions:\n  features:\n    kr: {a: \"true\"}\ncli: {x: 1}\n", "",
       ""},
      {"no entry", "contexts: []\n", "", ""},
      {"entry of another kind", "contexts: []\nclientOptions: 5\n", "", "node not found"},
      {"entry by alias", "base: &o {features: {kr: [1]}}\nclientOptions: *o\n", "", "node not found"},
      {"first of two keys", "\"clientOptions\": {}\nclientOptions: [1]\n", "", ""},
      {"collection key and null entry", "? [x]\n: 1\nclientOptions: ~\n", "", ""},
      {"root of another kind", "- a\n",
       construct + "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into types.ClientConfig", ""},
      {"syntax error after the entry", "clientOptions: {}\ncontexts: [a\n",
       construct + "yaml: line 3: did not find expected ',' or ']'", ""},
      {"unknown anchor in another entry", "clientOptions: {}\ncontexts: *x\n",
       construct + "yaml: line 2: unknown anchor 'x' referenced", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = config::ParseClientConfigNode(c.doc);
    auto part = config::internal::ParseClientConfigNodePart(c.doc, "clientOptions");
    EXPECT_EQ(whole ? "" : whole.error().Message(), c.wantRead);
    EXPECT_EQ(part ? "" : part.error().Message(), c.wantRead);
    if (!whole || !part) continue;
    const std::map<std::string, bool> flags{{"features.global.new", true}};
    EXPECT_EQ(config::AddDefaultFeatureFlags(*whole, "kr", flags).Message(), c.wantAdd);
    EXPECT_EQ(config::AddDefaultFeatureFlags(*part, "kr", flags).Message(), c.wantAdd);
    if (c.wantAdd.empty()) {
      EXPECT_TRUE(yaml::SameContent(at(*part, "clientOptions"), at(*whole, "clientOptions")));
      EXPECT_EQ(at(at(at(at(*part, "clientOptions"), "features"), "kr"), "features.global.new").value, "true");
    }
  }
}

}  // namespace
