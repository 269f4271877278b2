// The release commands: `get [KUBERNETES_RELEASE_NAME]` lists the Kubernetes
// releases of the active context's cluster with their version, type,
// compatibility and activation state (by default only the compatible and
// active ones), and `os get KUBERNETES_RELEASE_NAME` lists the operating
// systems of the OS images one release can use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "platform/errors/result.h"
#include "service/apis/kubernetes/v1alpha1/types.h"
#include "service/apis/run/v1alpha3/types.h"
#include "service/clusterclient/clusterclient.h"

namespace v1alpha3 {

// The commands the entry adds to the plug-in root, in order: `get`, then `os`
// (which holds `os get`). Each call builds new command objects.
std::vector<std::unique_ptr<cli::Command>> Commands();

// ---- The pieces of the commands, for tests ----

// A set of strings.
struct stringSet {
  std::set<std::string> items;
  stringSet& Add(const std::vector<std::string>& values);
  bool Has(const std::string& value) const { return items.count(value) != 0; }
};

// How the commands obtain their cluster client: NewClient with the active
// context's kubeconfig path and context name, interval 2 s and limit 5 s.
// Tests may replace it.
using ClientMaker = std::function<Result<std::unique_ptr<clusterclient::Client>>(const std::string& kubeconfigPath,
                                                                                 const std::string& context)>;
ClientMaker& clientMaker();

Result<std::unique_ptr<clusterclient::Client>> getClusterClient();

Result<std::vector<kubernetesv1alpha1::KubernetesRelease>> listKubernetesReleases(clusterclient::Client& client,
                                                                                 const std::string& prefix);
// Renders the rows of `get` to `out` in `format`. When no row is shown, one
// line on `notes` (when given) says so and how many releases --all would add.
errors::Error runGetKubernetesReleases(clusterclient::Client& client, const std::string& prefix, bool all,
                                       const std::string& format, std::ostream& out, std::ostream* notes = nullptr);
// The line for a listing without rows: `hidden` releases matched the prefix
// but are incompatible or deactivated.
std::string emptyListingNote(const std::string& prefix, size_t hidden);
// The names (with their version as description) of the releases of the active
// context's cluster that start with `prefix`, asked with a 2 s deadline and no
// retries; empty when the cluster cannot be asked.
std::vector<std::string> releaseNamesForCompletion(const std::string& prefix);

using OSSummary = std::map<std::string, runv1alpha3::OSInfo>;
Result<OSSummary> osInfoByKR(clusterclient::Client& client, const std::string& name);
Result<std::vector<runv1alpha3::OSImage>> osImagesByKR(clusterclient::Client& client, const std::string& name);
Result<std::vector<runv1alpha3::OSImage>> getOSImages(clusterclient::Client& client);
Result<std::vector<std::string>> getOSImageNamesInKR(clusterclient::Client& client, const std::string& name);
std::vector<runv1alpha3::OSImage> filterOsImages(const std::vector<runv1alpha3::OSImage>& images,
                                                 const std::function<bool(const runv1alpha3::OSImage&)>& keep);
OSSummary osInfoOfImages(const std::vector<runv1alpha3::OSImage>& images);
std::string OsInfoString(const std::string& type, const std::string& name, const std::string& version,
                         const std::string& arch);
// Renders the rows of `os get` (sorted by name, version and architecture).
errors::Error runGetOS(clusterclient::Client& client, const std::string& name, const std::string& format,
                       std::ostream& out);

}  // namespace v1alpha3
