#include <map>
#include <mutex>

#include "platform/strfmt/strfmt.h"
#include "service/clusterclient/clusterclient.h"
#include "service/log/log.h"

namespace clusterclient {

namespace {

using namespace std::chrono_literals;

// The three default clients of one configuration share one REST client, so
// that discovery and the typed requests reuse one connection.
std::shared_ptr<kube::RESTClient> sharedRESTClient(const kube::RESTConfig& cfg, errors::Error* err) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<kube::RESTClient>> cache;
  std::string key = cfg.host + "\n" + cfg.tls.caData + cfg.tls.caFile + "\n" + cfg.tls.certData + cfg.tls.certFile +
                    "\n" + cfg.tls.keyData + cfg.tls.keyFile + "\n" + cfg.tls.serverName + "\n" +
                    (cfg.tls.insecure ? "1" : "0") + "\n" + cfg.bearerToken + "\n" + cfg.bearerTokenFile + "\n" +
                    cfg.username + "\n" + cfg.password + "\n" + cfg.proxyURL + "\n" + std::to_string(cfg.qps) + "/" +
                    std::to_string(cfg.burst) + "\n" + (cfg.exec ? cfg.exec->command : "") + "\n" +
                    cfg.impersonate.userName;
  if (cfg.exec) {
    for (const auto& a : cfg.exec->args) key += "\x1f" + a;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(key); it != cache.end()) {
    if (auto c = it->second.lock()) return c;
  }
  auto c = kube::RESTClient::New(cfg);
  if (!c) {
    *err = c.error();
    return nullptr;
  }
  cache[key] = *c;
  return *c;
}

class crtClient : public CrtClient {
 public:
  crtClient(std::shared_ptr<kube::RESTClient> rest, const kube::Scheme& scheme) : typed_(std::move(rest), scheme) {}
  errors::Error Get(const kube::ObjectKey& key, kube::Object& obj) override { return typed_.Get(key, obj); }
  errors::Error List(kube::Object& list, const kube::ListOptions& opts) override { return typed_.List(list, opts); }
  const kube::Scheme& Scheme() const override { return typed_.GetScheme(); }
  Result<kube::GroupVersionKind> GroupVersionKindFor(const kube::Object& obj) const override {
    return typed_.GroupVersionKindFor(obj);
  }
  Result<bool> IsObjectNamespaced(const kube::Object& obj) const override { return typed_.IsObjectNamespaced(obj); }

 private:
  kube::TypedClient typed_;
};

class discoveryClient : public DiscoveryClient {
 public:
  explicit discoveryClient(std::shared_ptr<kube::RESTClient> rest) : d_(std::move(rest)) {}
  Result<kube::VersionInfo> ServerVersion() override { return d_.ServerVersion(); }
  Result<std::vector<std::string>> ServerGroups() override { return d_.ServerGroups(); }

 private:
  kube::DiscoveryClient d_;
};

class dynamicClient : public DynamicClient {
 public:
  explicit dynamicClient(std::shared_ptr<kube::RESTClient> rest) : d_(std::move(rest)) {}
  kube::DynamicResource Resource(const kube::GroupVersionResource& gvr) override { return d_.Resource(gvr); }

 private:
  kube::DynamicClient d_;
};

class crtClientFactory : public CrtClientFactory {
 public:
  Result<std::shared_ptr<CrtClient>> NewClient(const kube::RESTConfig& cfg, const CrtClientOptions& opts) override {
    errors::Error err;
    auto rest = sharedRESTClient(cfg, &err);
    if (!rest) return err;
    return std::shared_ptr<CrtClient>(std::make_shared<crtClient>(rest, opts.Scheme ? *opts.Scheme : Scheme()));
  }
};

class discoveryClientFactory : public DiscoveryClientFactory {
 public:
  Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientForConfig(const kube::RESTConfig& cfg) override {
    errors::Error err;
    auto rest = sharedRESTClient(cfg, &err);
    if (!rest) return err;
    return std::shared_ptr<DiscoveryClient>(std::make_shared<discoveryClient>(rest));
  }
};

class dynamicClientFactory : public DynamicClientFactory {
 public:
  Result<std::shared_ptr<DynamicClient>> NewDynamicClientForConfig(const kube::RESTConfig& cfg) override {
    errors::Error err;
    auto rest = sharedRESTClient(cfg, &err);
    if (!rest) return err;
    return std::shared_ptr<DynamicClient>(std::make_shared<dynamicClient>(rest));
  }
};

struct k8ClientSet {
  std::shared_ptr<CrtClient> crtClient;
  std::shared_ptr<DiscoveryClient> discoveryClient;
  std::shared_ptr<DynamicClient> dynamicClient;
};

class client : public Client {
 public:
  std::shared_ptr<CrtClient> clientSet;
  std::shared_ptr<DiscoveryClient> discoveryClient;
  std::shared_ptr<DynamicClient> dynamicClient;
  std::string kubeConfigPath;
  std::string currentContext;
  std::shared_ptr<Poller> poller;
  std::shared_ptr<CrtClientFactory> crtFactory;
  std::shared_ptr<DiscoveryClientFactory> discoveryFactory;
  std::shared_ptr<DynamicClientFactory> dynamicFactory;
  std::unique_ptr<kube::LoadingRules> configLoadingRules;
  Duration getClientInterval{0};
  Duration getClientTimeout{0};
  Duration operationTimeout{0};
  std::shared_ptr<VerificationClientFactory> verificationClientFactory;

  errors::Error updateK8sClients(const std::string& context) {
    auto cfg = loadKubeconfigAndEnsureContext(context);
    if (!cfg) return strfmt::Errorf("unable to read kube config: %w", cfg.error());
    // A context, cluster or user that the document does not define (or does
    // not define completely) stays so however long we wait: fail at once
    // with the message the first attempt would have given.
    if (auto rc = kube::ClientConfig(*cfg); !rc) {
      return strfmt::Errorf("unable to get client: %w",
                            strfmt::Errorf("Unable to set up rest config due to : %v", rc.error()));
    }
    auto [value, err] = poller->PollImmediateWithGetter(getClientInterval, getClientTimeout, [&]() {
      auto set = getK8sClients(*cfg);
      if (!set) return std::pair<std::any, errors::Error>(std::any(), set.error());
      return std::pair<std::any, errors::Error>(std::any(*set), errors::Error());
    });
    if (err) return strfmt::Errorf("unable to get client: %w", err);
    const auto* set = std::any_cast<k8ClientSet>(&value);
    if (!set) return errors::New("unable to get client: no clients were created");
    clientSet = set->crtClient;
    discoveryClient = set->discoveryClient;
    dynamicClient = set->dynamicClient;
    currentContext = context;
    return {};
  }

  // One file, read once, no merging; the context is changed in memory only
  // and the file is never written.
  Result<kube::Config> loadKubeconfigAndEnsureContext(const std::string& context) {
    auto cfg = kube::LoadFromFile(kubeConfigPath);
    if (!cfg) return cfg.error();
    if (!context.empty()) cfg->currentContext = context;
    return cfg;
  }

  Result<k8ClientSet> getK8sClients(const kube::Config& cfg) {
    auto rc = kube::ClientConfig(cfg);
    if (!rc) return strfmt::Errorf("Unable to set up rest config due to : %v", rc.error());
    rc->qps = 200;
    rc->burst = 200;
    k8ClientSet set;
    auto crt = crtFactory->NewClient(*rc, CrtClientOptions{&Scheme()});
    if (!crt) return strfmt::Errorf("Error getting controller client due to : %v", crt.error());
    set.crtClient = *crt;
    auto disc = discoveryFactory->NewDiscoveryClientForConfig(*rc);
    if (!disc) return strfmt::Errorf("Error getting discovery client due to : %v", disc.error());
    set.discoveryClient = *disc;
    auto version = set.discoveryClient->ServerVersion();
    if (!version) return strfmt::Errorf("Failed to invoke API on cluster : %v", version.error());
    auto dyn = dynamicFactory->NewDynamicClientForConfig(*rc);
    if (!dyn) return strfmt::Errorf("Error getting dynamic client due to : %v", dyn.error());
    set.dynamicClient = *dyn;
    return set;
  }

  errors::Error ListResources(kube::Object& list, const std::vector<ListOption>& opts) override {
    if (!list.GetListMeta()) return errors::New("invalid object type");
    kube::ListOptions o;
    for (const auto& opt : opts) opt(o);
    if (auto err = clientSet->List(list, o)) return strfmt::Errorf("failed to list %v: %w", list.TypeName(), err);
    return {};
  }

  errors::Error get(const std::string& name, const std::string& ns, kube::Object& obj, const PostVerifyrFunc& post) {
    if (auto err = clientSet->Get({ns, name}, obj)) return err;
    return post ? post(obj) : errors::Error();
  }

  errors::Error list(const std::string& clusterName, const std::string& ns, kube::Object& l,
                     const PostVerifyListrFunc& post) {
    kube::ListOptions o;
    o.namespaceName = ns;
    o.labelSelector["cluster.x-k8s.io/cluster-name"] = clusterName;
    if (auto err = clientSet->List(l, o)) return err;
    return post ? post(l) : errors::Error();
  }

  errors::Error GetResource(kube::Object& obj, const std::string& name, const std::string& ns,
                            const PostVerifyrFunc& postVerify, const PollOptions* pollOptions) override {
    auto given = namespaceOrCurrent(ns);
    if (!given) return given.error();
    const std::string& namespaceName = *given;
    if (!obj.GetObjectMeta()) return errors::New("invalid object type");
    if (!pollOptions) return get(name, namespaceName, obj, postVerify);
    svclog::V(4).Info(strfmt::Sprintf("waiting for resource %s of type %s to be up and running", name, obj.TypeName()));
    auto [v, err] = poller->PollImmediateWithGetter(pollOptions->Interval, pollOptions->Timeout, [&]() {
      return std::pair<std::any, errors::Error>(std::any(), get(name, namespaceName, obj, postVerify));
    });
    return err;
  }

  errors::Error GetResourceList(kube::Object& l, const std::string& clusterName, const std::string& ns,
                                const PostVerifyListrFunc& postVerify, const PollOptions* pollOptions) override {
    auto given = namespaceOrCurrent(ns);
    if (!given) return given.error();
    const std::string& namespaceName = *given;
    if (!l.GetListMeta()) return errors::New("invalid object type");
    if (!pollOptions) return list(clusterName, namespaceName, l, postVerify);
    svclog::V(4).Info(strfmt::Sprintf("waiting for resources type %s to be up and running", l.TypeName()));
    auto [v, err] = poller->PollImmediateWithGetter(pollOptions->Interval, pollOptions->Timeout, [&]() {
      return std::pair<std::any, errors::Error>(std::any(), list(clusterName, namespaceName, l, postVerify));
    });
    return err;
  }

  // `ns`, or the current context's namespace when it is empty.
  Result<std::string> namespaceOrCurrent(const std::string& ns) {
    if (!ns.empty()) return ns;
    return GetCurrentNamespace();
  }

  Result<std::string> GetCurrentNamespace() override {
    auto cfg = kube::LoadFromFile(kubeConfigPath);
    if (!cfg) return strfmt::Errorf("failed to load Kubeconfig: %w", cfg.error());
    std::string name = currentContext.empty() ? cfg->currentContext : currentContext;
    auto it = cfg->contexts.find(name);
    if (it == cfg->contexts.end()) return strfmt::Errorf("failed to get context %q from %q", name, kubeConfigPath);
    return it->second.namespaceName.empty() ? std::string("default") : it->second.namespaceName;
  }

  errors::Error SetNamespace(std::string* ns) override {
    if (!ns || !ns->empty()) return {};
    auto cur = GetCurrentNamespace();
    if (!cur) return strfmt::Errorf("failed to get current namespace: %w", cur.error());
    *ns = *cur;
    return {};
  }

  Result<std::string> GetCurrentKubeContext() override {
    auto cfg = kube::LoadFromFile(kubeConfigPath);
    if (!cfg) return strfmt::Errorf("failed to load kubeconfig file from %q: %w", kubeConfigPath, cfg.error());
    return cfg->currentContext;
  }

  Result<std::string> GetCurrentClusterName(const std::string& context) override {
    auto cfg = kube::LoadFromFile(kubeConfigPath);
    if (!cfg) return strfmt::Errorf("failed to load kubeconfig file from %q: %w", kubeConfigPath, cfg.error());
    std::string name = context.empty() ? cfg->currentContext : context;
    auto it = cfg->contexts.find(name);
    if (it == cfg->contexts.end() || it->second.cluster.empty())
      return strfmt::Errorf("unable to find cluster name from kubeconfig file: %q", kubeConfigPath);
    return it->second.cluster;
  }

  std::string GetKubeConfigPath() const override { return kubeConfigPath; }
  std::string GetCurrentKubeconfigFile() const override { return kubeConfigPath; }
  std::shared_ptr<CrtClient> GetClientSet() const override { return clientSet; }
  bool IsDeniedRequestError(const errors::Error& err) const override { return clusterclient::IsDeniedRequestError(err); }
};

}  // namespace

ListOption InNamespace(std::string ns) {
  return [ns = std::move(ns)](kube::ListOptions& o) { o.namespaceName = ns; };
}

ListOption MatchingLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](kube::ListOptions& o) {
    for (const auto& [k, v] : labels) o.labelSelector[k] = v;
  };
}

errors::Error QuickList(const std::string& kubeConfigPath, const std::string& context, kube::Object& list,
                        std::chrono::milliseconds deadline) {
  std::string path = kubeConfigPath;
  if (path.empty()) path = kube::DefaultFilename(kube::NewDefaultLoadingRules());
  auto cfg = kube::LoadFromFile(path);
  if (!cfg) return cfg.error();
  if (!context.empty()) cfg->currentContext = context;
  auto rc = kube::ClientConfig(*cfg);
  if (!rc) return rc.error();
  rc->timeout = deadline;
  auto rest = kube::RESTClient::New(*rc);
  if (!rest) return rest.error();
  kube::TypedClient typed(*rest, Scheme());
  return typed.List(list);
}

Result<std::unique_ptr<Client>> NewClient(const std::string& kubeConfigPath, const std::string& context,
                                          std::shared_ptr<Poller> poller,
                                          std::shared_ptr<CrtClientFactory> crtClientFactory,
                                          std::shared_ptr<DiscoveryClientFactory> discoveryClientFactory,
                                          std::shared_ptr<DynamicClientFactory> dynamicClientFactory,
                                          Duration getClientInterval, Duration getClientTimeout,
                                          Duration operationTimeout,
                                          std::shared_ptr<VerificationClientFactory> verificationClientFactory) {
  auto c = std::make_unique<client>();
  c->kubeConfigPath = kubeConfigPath;
  if (kubeConfigPath.empty()) {
    c->configLoadingRules = std::make_unique<kube::LoadingRules>(kube::NewDefaultLoadingRules());
    c->kubeConfigPath = kube::DefaultFilename(*c->configLoadingRules);
  }
  c->poller = poller ? std::move(poller) : NewPoller();
  c->crtFactory = crtClientFactory ? std::move(crtClientFactory) : std::make_shared<clusterclient::crtClientFactory>();
  c->discoveryFactory =
      discoveryClientFactory ? std::move(discoveryClientFactory) : std::make_shared<clusterclient::discoveryClientFactory>();
  c->dynamicFactory = dynamicClientFactory ? std::move(dynamicClientFactory) : std::make_shared<clusterclient::dynamicClientFactory>();
  c->getClientInterval = getClientInterval == Duration::zero() ? Duration(10s) : getClientInterval;
  c->getClientTimeout = getClientTimeout == Duration::zero() ? Duration(300s) : getClientTimeout;
  c->operationTimeout = operationTimeout == Duration::zero() ? Duration(1800s) : operationTimeout;
  c->verificationClientFactory = std::move(verificationClientFactory);
  if (auto err = c->updateK8sClients(context)) return err;
  return std::unique_ptr<Client>(std::move(c));
}

Durations DurationsOf(const Client& c) {
  const auto* impl = dynamic_cast<const client*>(&c);
  if (!impl) return {};
  return {impl->getClientInterval, impl->getClientTimeout, impl->operationTimeout};
}

const kube::LoadingRules* ConfigLoadingRulesOf(const Client& c) {
  const auto* impl = dynamic_cast<const client*>(&c);
  return impl ? impl->configLoadingRules.get() : nullptr;
}

}  // namespace clusterclient
