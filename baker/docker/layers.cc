// The layers every Linux node image gets: system settings, Kubernetes
// settings, and the preparation for cloning.
#include "baker/docker/docker.h"

namespace docker {

namespace {
const buildkit::Owner kRoot{};
}  // namespace

State CommonSysTasks(const State& state) {
  return state.Mkdir("/etc/systemd/system/gtoolsd.service.d/", 0755)
      .Mkfile("/etc/systemd/system/gtoolsd.service.d/autorestart.conf", 0644, files::kGtoolsAutorestart)
      .Mkdir("/etc/ostrel-tools", 0755)
      .Mkfile("/etc/ostrel-tools/tools.conf", 0644, files::kToolsConf, kRoot)
      .Mkdir("/opt", 0755)
      .Mkfile("/opt/log_redirect.sh", 0755, files::kLogRedirectScript, kRoot)
      .Mkfile("/etc/systemd/system/logredirector.service", 0644, files::kLogRedirectorUnit, kRoot)
      .Run("systemctl enable logredirector.service")
      .Mkfile("/etc/profile.d/kubernetes_non_root.sh", 0644, files::kKubernetesNonRoot)
      .Mkfile("/usr/local/bin/cis_hardening.sh", 0755, files::kCISHardeningScript, kRoot)
      .Mkfile("/etc/systemd/system/cishardening.service", 0644, files::kCISHardeningUnit, kRoot)
      .Run("systemctl enable cishardening.service")
      .Mkdir("/var/log/kubernetes", 0755)
      .Mkdir("/var/log/kubernetes/audit", 0755)
      .Mkfile("/etc/modprobe.d/blocklist-nouveau.conf", 0644, files::kBlocklistNouveau)
      .Mkfile("/etc/systemd/journald.conf", 0644, files::kJournaldConf, kRoot)
      .Mkfile("/etc/logrotate.d/messages", 0755, files::kLogrotateMessages)
      .Mkdir("/etc/systemd/system/logrotate.timer.d", 0755)
      .Mkfile("/etc/systemd/system/logrotate.timer.d/override.conf", 0644, files::kLogrotateTimerOverride)
      .Run("systemctl enable logrotate.timer")
      .Run("sed -i 's/^PASS_MAX_DAYS.*$/PASS_MAX_DAYS -1/g' /etc/login.defs")
      .Mkdir("/var/lib/containerd", 0755);
}

State CommonK8sTasks(const State& state) {
  return state.Run("sh -c 'ln -s /etc/systemd/system/containerd.service /usr/lib/systemd/system/docker.service'")
      .Run("systemctl enable containerd")
      .Run("sh -c 'ln -s /usr/local/bin/ctr /usr/bin/ctr'")
      .Run("sh -c 'ln -s /usr/local/bin/crictl /usr/bin/crictl'")
      .Run("sh -c 'ln -s /usr/local/bin/critest /usr/bin/critest'")
      .Run("systemctl enable registry")
      .Run("systemctl enable kubelet")
      .Run("sh -c '/usr/bin/kubectl completion bash > /usr/share/bash-completion/completions/kubectl'")
      .Run("sh -c '/usr/bin/kubeadm completion bash > /usr/share/bash-completion/completions/kubeadm'")
      .Run("sh -c '/usr/bin/crictl completion bash > /usr/share/bash-completion/completions/crictl'")
      .Run("systemctl disable containerd.service");
}

State CommonSysPrepTasks(const State& state) {
  return state
      .Run("sh -c 'rm -rf /var/lib/cloud /var/log/cloud-init.log /var/log/cloud-init-output.log /var/run/cloud-init'")
      .Run("sh -c 'cloud-init clean --machine-id'")
      .Rm("/etc/cloud/cloud-init.disabled", true)
      .Run("sh -c 'rm -rf /etc/machine-id'")
      .Mkfile("/etc/machine-id", 0644, "", kRoot)
      .Run("sh -c 'rm -rf /etc/hostname'")
      .Mkfile("/etc/hostname", 0644, "localhost.local\n", kRoot)
      .Mkfile("/etc/hosts", 0644, files::kHosts, kRoot)
      .Run("sh -c 'rm -rf /var/log/wtmp /var/log/lastlog'")
      .Mkfile("/var/log/wtmp", 0644, "", kRoot)
      .Mkfile("/var/log/lastlog", 0664, "", kRoot)
      // The engine creates files under its umask (022): give back the group's write bit.
      .Run("chmod 0664 /var/log/lastlog")
      .Run("sh -c \"find /lib/netplan -type f -iname '*.yaml' | xargs rm -rf\"")
      .Run("sh -c \"find /etc/netplan -type f -iname '*.yaml' | xargs rm -rf\"")
      .Run("sh -c \"find /run/netplan -type f -iname '*.yaml' | xargs rm -rf\"")
      .Run("sh -c \"find /etc/ssh -type f -iname 'ssh_host_*' | xargs rm -rf\"")
      .Run("rm -rf /root/.ssh/authorized_keys")
      .Run("sh -c \"find /var/log -type f -iname '*.log' | xargs truncate -s 0\"")
      .Run("sh -c \"find /var/log -type f -regex '.*[0-9z]$' -exec rm {} +\"")
      .Rm("/swap.img", true)
      .Rm("/swapfile", true)
      .Rm("/mnt/resource/swapfile", true)
      .Rm("/root/.bash_history", true);
}

}  // namespace docker
