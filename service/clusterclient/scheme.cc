// The package scheme: every API group the cluster client knows, registered
// once in a fixed order. Only kubernetes.ostrel.com/v1alpha1 and
// run.kavina.ostrel.com/v1alpha3 have typed records in this program; the other
// groups are registered as data (kind, resource, scope) for the cluster
// operations library and the resource catalogue.
#include <mutex>

#include "service/apis/kubernetes/v1alpha1/types.h"
#include "service/apis/run/v1alpha3/types.h"
#include "service/clusterclient/clusterclient.h"

namespace clusterclient {

namespace {

struct KindData {
  const char* kind;
  bool namespaced;
  const char* resource;  // nullptr: derived from the kind
};

struct GroupData {
  const char* group;
  const char* version;
  std::vector<KindData> kinds;
};

errors::Error addGroup(kube::Scheme& s, const GroupData& g) {
  kube::GroupVersion gv{g.group, g.version};
  for (const auto& k : g.kinds) s.AddKnownType(gv, k.kind, k.namespaced, k.resource ? k.resource : "");
  s.AddMetaTypes(gv);
  return {};
}

void fill(kube::Scheme& s) {
  using Register = std::function<errors::Error(kube::Scheme&)>;
  auto data = [](GroupData g) -> Register { return [g](kube::Scheme& sc) { return addGroup(sc, g); }; };
  const std::vector<Register> registrations = {
      data({"cluster.x-k8s.io", "v1beta2",
            {{"Cluster", true, nullptr}, {"ClusterClass", true, nullptr}, {"Machine", true, nullptr},
             {"MachineSet", true, nullptr}, {"MachineDeployment", true, nullptr}, {"MachinePool", true, nullptr},
             {"MachineHealthCheck", true, nullptr}}}),
      data({"", "v1",
            {{"Secret", true, nullptr}, {"ConfigMap", true, nullptr}, {"Namespace", false, nullptr},
             {"Pod", true, nullptr}, {"Service", true, nullptr}, {"ServiceAccount", true, nullptr},
             {"Node", false, nullptr}, {"Event", true, nullptr}, {"Endpoints", true, "endpoints"},
             {"PersistentVolume", false, nullptr}, {"PersistentVolumeClaim", true, nullptr}}}),
      data({"apps", "v1",
            {{"Deployment", true, nullptr}, {"DaemonSet", true, nullptr}, {"StatefulSet", true, nullptr},
             {"ReplicaSet", true, nullptr}}}),
      data({"clusterctl.cluster.x-k8s.io", "v1alpha3", {{"Provider", true, nullptr}}}),
      data({"controlplane.cluster.x-k8s.io", "v1beta2",
            {{"KubeadmControlPlane", true, nullptr}, {"KubeadmControlPlaneTemplate", true, nullptr}}}),
      data({"run.kavina.ostrel.com", "v1alpha2",
            {{"KavinaKubernetesCluster", true, nullptr}, {"KavinaKubernetesRelease", false, nullptr}}}),
      data({"infrastructure.cluster.x-k8s.io", "v1beta1",
            {{"VPlatformCluster", true, nullptr}, {"VPlatformMachine", true, nullptr},
             {"VPlatformMachineTemplate", true, nullptr}}}),
      data({"bootstrap.cluster.x-k8s.io", "v1beta2",
            {{"KubeadmConfig", true, nullptr}, {"KubeadmConfigTemplate", true, nullptr}}}),
      data({"run.kavina.ostrel.com", "v1alpha1",
            {{"KavinaKubernetesRelease", false, nullptr}, {"Capability", true, nullptr}}}),
      data({"batch", "v1", {{"Job", true, nullptr}, {"CronJob", true, nullptr}}}),
      data({"clusters.xqm.cloud.ostrel.com", "v1alpha1", {{"ClusterExtension", true, nullptr}}}),
      data({"apiextensions.k8s.io", "v1", {{"CustomResourceDefinition", false, nullptr}}}),
      data({"rbac.authorization.k8s.io", "v1",
            {{"Role", true, nullptr}, {"RoleBinding", true, nullptr}, {"ClusterRole", false, nullptr},
             {"ClusterRoleBinding", false, nullptr}}}),
      data({"addons.cluster.x-k8s.io", "v1beta2",
            {{"ClusterResourceSet", true, nullptr}, {"ClusterResourceSetBinding", true, nullptr}}}),
      runv1alpha3::AddToScheme,
      data({"packaging.deplo.ostrel.com", "v1alpha1",
            {{"PackageInstall", true, nullptr}, {"PackageRepository", true, nullptr}}}),
      data({"cli.kavina.ostrel.com", "v1alpha1", {{"CLIPlugin", false, nullptr}}}),
      data({"config.kavina.ostrel.com", "v1alpha1", {{"Feature", false, nullptr}, {"FeatureGate", false, nullptr}}}),
      data({"data.packaging.deplo.ostrel.com", "v1alpha1",
            {{"Package", true, nullptr}, {"PackageMetadata", true, nullptr}}}),
      data({"apps.deplo.ostrel.com", "v1alpha1", {{"App", true, nullptr}}}),
      data({"csi.kavina.ostrel.com", "v1alpha1", {{"VPlatformCSIConfig", true, nullptr}}}),
      data({"cpi.kavina.ostrel.com", "v1alpha1", {{"VPlatformCPIConfig", true, nullptr}}}),
      data({"cni.kavina.ostrel.com", "v1alpha1", {{"AntreaConfig", true, nullptr}, {"CalicoConfig", true, nullptr}}}),
      kubernetesv1alpha1::AddToScheme,
      data({"addons.kubernetes.ostrel.com", "v1alpha1", {{"AddonRelease", false, nullptr}}}),
      data({"vmoperator.ostrel.com", "v1alpha2",
            {{"VirtualMachineClass", false, nullptr}, {"VirtualMachine", true, nullptr},
             {"VirtualMachineImage", false, nullptr}}}),
  };
  for (const auto& r : registrations) (void)r(s);  // registration errors are ignored
}

}  // namespace

const kube::Scheme& Scheme() {
  static kube::Scheme scheme;
  static std::once_flag once;
  std::call_once(once, [] { fill(scheme); });
  return scheme;
}

}  // namespace clusterclient
