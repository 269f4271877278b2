// Installation of the Windows node onto the freshly formatted Windows
// partition (drive letter T, given without colon): the Windows system from the
// installation ISO with the phase-1 answer file, the logon scripts and the
// phase-2 answer file, the guest tools, the Kubernetes programs and local
// registry from the distribution image, cloudbase-init's configuration and
// containerd. Everything runs on the host; the guest runs what is laid down
// here at its first boot.
//
// The four steps run in this order:
//   BakeWindowsBaseImage, BakeKubernetesImage, BakeCloudBaseInit, BakeContainerd.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "baker/bakery/wmi/unattend.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace wmi {

using ComponentVersions = std::map<std::string, std::string>;

// The command-line tools of the distribution's packaging suite, as the
// distribution image ships them in its k folder, in the order they are copied.
inline const std::vector<std::string> kPackagingSuitePrograms = {
    "pkgsuite-bundle.exe", "pkgsuite-deploy.exe", "pkgsuite-render.exe", "pkgsuite-overlay.exe", "pkgsuite-lock.exe",
};

// Applies image 1 of the ISO's sources\install.wim with the answer files and
// logon scripts, and lays down the guest tools. The ISO is mounted for the
// duration of the step. `gtoolsPath` is a host path, or an http(s) address
// that is downloaded.
errors::Error BakeWindowsBaseImage(const std::string& isoPath, const std::string& targetLetter,
                                   const std::string& gtoolsPath, const std::string& productKey,
                                   const std::vector<UnattendLocalAccount>& accounts);

// Pulls the distribution image into cache/kubernetes, reads its component
// versions and installs the Kubernetes programs, the registry and the kubelet
// start script.
Result<ComponentVersions> BakeKubernetesImage(const std::string& image, const std::string& targetLetter);

// Stages cloudbase-init's two configuration files in T:\temp.
errors::Error BakeCloudBaseInit(const std::string& targetLetter);

// Installs containerd's programs and its rendered configuration.
errors::Error BakeContainerd(const std::string& targetLetter, const ComponentVersions& versions);

// Internal steps, visible for their tests.
errors::Error installWIMFile(const std::string& isoLetter, const std::string& targetLetter,
                             const std::string& productKey, const std::vector<UnattendLocalAccount>& accounts);
Result<std::string> copyTemplateFiles(const std::string& targetLetter, const std::string& productKey,
                                      const std::vector<UnattendLocalAccount>& accounts);
errors::Error applyWindowsImage(const std::string& isoLetter, const std::string& targetLetter,
                                const std::string& answerFile);
errors::Error copyGtoolsBinary(const std::string& installerPath, const std::string& targetLetter);
errors::Error ensureDirectoryExists(const std::string& path);
Result<ComponentVersions> getKubernetesMetadata();
errors::Error installKubernetesBinaries(const std::string& targetLetter, const ComponentVersions& versions);
errors::Error copyCloudbaseInitScripts(const std::string& sourceDir, const std::string& targetDir);
errors::Error renderTemplate(const std::map<std::string, std::string>& data, const std::string& templatePath,
                             const std::string& destination);
// Every occurrence of `root` ("T:\") replaced by "C:\", the system drive inside
// the guest.
std::string replaceRoot(const std::string& path, const std::string& root);

// "T:\" for "T".
std::string targetRoot(const std::string& targetLetter);

}  // namespace wmi
