// The cluster client: the one gateway from the plug-in to a Kubernetes
// cluster. It loads the kubeconfig (one file, context changed in memory only),
// creates the typed, discovery and dynamic clients with retries (every
// getClientInterval up to getClientTimeout), and lists and gets resources of
// the package scheme, optionally polled.
//
//   auto c = clusterclient::NewClient(path, context, nullptr, nullptr, nullptr, nullptr,
//                                     2s, 5s, 0s, nullptr);
//   kubernetesv1alpha1::KubernetesReleaseList list;
//   if (auto err = (*c)->ListResources(list)) ...
//
// The cluster-lifecycle operations of the original client (waits, patches,
// upgrades, package checks, kubectl apply) are not part of this program.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/errors/result.h"
#include "platform/kube/client.h"
#include "platform/kube/kubeconfig.h"
#include "platform/kube/object.h"
#include "platform/kube/rest.h"

namespace clusterclient {

using Duration = clk::Duration;

// Polling bounds; a null pointer where one is taken means one attempt.
struct PollOptions {
  Duration Interval{0};
  Duration Timeout{0};
};

using GetterFunc = std::function<std::pair<std::any, errors::Error>()>;
using ConditionFunc = std::function<std::pair<bool, errors::Error>()>;
using PostVerifyrFunc = std::function<errors::Error(kube::Object&)>;
using PostVerifyListrFunc = std::function<errors::Error(kube::Object&)>;

// A list option, applied to the list request.
using ListOption = std::function<void(kube::ListOptions&)>;
ListOption InNamespace(std::string ns);
ListOption MatchingLabels(std::map<std::string, std::string> labels);

// One JSON-patch operation (used by the cluster operations library).
struct JSONPatch {
  std::string Op;     // "op"
  std::string Path;   // "path"
  std::string Value;  // "value"
};

// The retry engine.
class Poller {
 public:
  virtual ~Poller() = default;
  // Runs `condition` at once and on every tick of `interval` until it is done,
  // fails, or `timeout` has passed since the start (checked between attempts):
  // no error, the condition's error, or "timed out waiting for the condition".
  virtual errors::Error PollImmediate(Duration interval, Duration timeout, const ConditionFunc& condition) = 0;
  virtual errors::Error PollImmediateInfinite(Duration interval, const ConditionFunc& condition) = 0;
  // Calls `getter` at once and on every tick until it returns no error; a
  // denied request stops at once. On failure (the time limit included) the
  // result is the error the getter returned last, not a timeout error.
  virtual std::pair<std::any, errors::Error> PollImmediateWithGetter(Duration interval, Duration timeout,
                                                                     const GetterFunc& getter) = 0;
  // The getter's value is a bool: true means a final failure.
  virtual errors::Error PollImmediateInfiniteWithGetter(Duration interval, const GetterFunc& getter) = 0;
};

// The default poller (pollerProxy) on the given clock.
std::shared_ptr<Poller> NewPoller(clk::Clock& clock = clk::Real());

// ---- The three clients and their factories ----

// Typed client (the part of it this program uses).
class CrtClient {
 public:
  virtual ~CrtClient() = default;
  virtual errors::Error Get(const kube::ObjectKey& key, kube::Object& obj) = 0;
  virtual errors::Error List(kube::Object& list, const kube::ListOptions& opts) = 0;
  virtual const kube::Scheme& Scheme() const = 0;
  virtual Result<kube::GroupVersionKind> GroupVersionKindFor(const kube::Object& obj) const = 0;
  virtual Result<bool> IsObjectNamespaced(const kube::Object& obj) const = 0;
};

class DiscoveryClient {
 public:
  virtual ~DiscoveryClient() = default;
  virtual Result<kube::VersionInfo> ServerVersion() = 0;
  virtual Result<std::vector<std::string>> ServerGroups() = 0;
};

class DynamicClient {
 public:
  virtual ~DynamicClient() = default;
  virtual kube::DynamicResource Resource(const kube::GroupVersionResource& gvr) = 0;
};

struct CrtClientOptions {
  const kube::Scheme* Scheme = nullptr;
};

class CrtClientFactory {
 public:
  virtual ~CrtClientFactory() = default;
  virtual Result<std::shared_ptr<CrtClient>> NewClient(const kube::RESTConfig& cfg, const CrtClientOptions& opts) = 0;
};
class DiscoveryClientFactory {
 public:
  virtual ~DiscoveryClientFactory() = default;
  virtual Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientForConfig(const kube::RESTConfig& cfg) = 0;
};
class DynamicClientFactory {
 public:
  virtual ~DynamicClientFactory() = default;
  virtual Result<std::shared_ptr<DynamicClient>> NewDynamicClientForConfig(const kube::RESTConfig& cfg) = 0;
};

// Hooks of the upgrade waits of the cluster operations library (never set by
// the release commands).
struct VerificationClientFactory {
  std::function<errors::Error(const std::string& clusterName, const std::string& version)> VerifyKubernetesUpgradeFunc;
};

// ---- The client ----

class Client {
 public:
  virtual ~Client() = default;
  // Lists into a typed list object ("invalid object type" otherwise); errors
  // read "failed to list <type>: <cause>".
  virtual errors::Error ListResources(kube::Object& list, const std::vector<ListOption>& opts = {}) = 0;
  // Gets one object by name; an empty namespace is the kubeconfig's current one.
  virtual errors::Error GetResource(kube::Object& obj, const std::string& name, const std::string& ns,
                                    const PostVerifyrFunc& postVerify, const PollOptions* pollOptions) = 0;
  // Lists the objects labelled with the workload cluster's name in a namespace.
  virtual errors::Error GetResourceList(kube::Object& list, const std::string& clusterName, const std::string& ns,
                                        const PostVerifyListrFunc& postVerify, const PollOptions* pollOptions) = 0;
  virtual Result<std::string> GetCurrentNamespace() = 0;
  virtual errors::Error SetNamespace(std::string* ns) = 0;
  virtual Result<std::string> GetCurrentKubeContext() = 0;
  virtual Result<std::string> GetCurrentClusterName(const std::string& context) = 0;
  virtual std::string GetKubeConfigPath() const = 0;
  virtual std::string GetCurrentKubeconfigFile() const = 0;
  virtual std::shared_ptr<CrtClient> GetClientSet() const = 0;
  virtual bool IsDeniedRequestError(const errors::Error& err) const = 0;
};

Result<std::unique_ptr<Client>> NewClient(const std::string& kubeConfigPath, const std::string& context,
                                          std::shared_ptr<Poller> poller,
                                          std::shared_ptr<CrtClientFactory> crtClientFactory,
                                          std::shared_ptr<DiscoveryClientFactory> discoveryClientFactory,
                                          std::shared_ptr<DynamicClientFactory> dynamicClientFactory,
                                          Duration getClientInterval, Duration getClientTimeout,
                                          Duration operationTimeout,
                                          std::shared_ptr<VerificationClientFactory> verificationClientFactory);

// One list into `list` from the kubeconfig's cluster (empty path: the default
// kubeconfig; empty context: its current one), without the server probe and
// without retries, every request bounded by `deadline`: for helpers such as
// shell completion that must answer at once or not at all.
errors::Error QuickList(const std::string& kubeConfigPath, const std::string& context, kube::Object& list,
                        std::chrono::milliseconds deadline);

// True when the error's text, lower-cased, contains "denied the request".
bool IsDeniedRequestError(const errors::Error& err);

// The package scheme: the 26 API groups the client knows, filled once.
const kube::Scheme& Scheme();

// The durations a client was made with (for tests of the defaults).
struct Durations {
  Duration getClientInterval, getClientTimeout, operationTimeout;
};
Durations DurationsOf(const Client& c);
// The loading rules kept by a client made without a path (null otherwise).
const kube::LoadingRules* ConfigLoadingRulesOf(const Client& c);

}  // namespace clusterclient
