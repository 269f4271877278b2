# Starts the kubelet; run by the "kubelet" service that phase 2 registers with
# the service wrapper. kubeadm writes kubeadm-flags.env when the node joins;
# its KUBELET_KUBEADM_ARGS are appended to the fixed arguments below.

$kubeletDir = "$env:SYSTEMDRIVE/var/lib/kubelet/"
if (-not (Test-Path -Path $kubeletDir)) {
    New-Item -ItemType Directory -Path $kubeletDir -Force | Out-Null
}

$kubeadmArgs = ''
$flagsFile = Join-Path $kubeletDir 'kubeadm-flags.env'
if (Test-Path -Path $flagsFile) {
    $kubeadmArgs = (Get-Content -Path $flagsFile -Raw).Trim()
    $kubeadmArgs = $kubeadmArgs -replace '^KUBELET_KUBEADM_ARGS=', ''
    $kubeadmArgs = $kubeadmArgs.Trim('"')
}

$arguments = @(
    "--cert-dir=$env:SYSTEMDRIVE/var/lib/kubelet/pki",
    "--config=$env:SYSTEMDRIVE/var/lib/kubelet/config.yaml",
    "--bootstrap-kubeconfig=$env:SYSTEMDRIVE/etc/kubernetes/bootstrap-kubelet.conf",
    "--kubeconfig=$env:SYSTEMDRIVE/etc/kubernetes/kubelet.conf",
    "--hostname-override=$(hostname)",
    '--enable-debugging-handlers',
    '--cgroups-per-qos=false',
    '--enforce-node-allocatable=',
    '--resolv-conf='
)
if ($kubeadmArgs) {
    $arguments += $kubeadmArgs -split '\s+'
}

& 'C:\k\bin\kubelet.exe' @arguments
