// The Linux bake pipeline's pieces: the distribution layer taken from the
// Kubernetes distribution image (its metadata copied into the work cache), the
// OS-specific builders, the three layers every Linux node image gets, and the
// solve of a state into a tar file.
//
// Every layer is pure: it takes a build state and returns a new one. Nothing
// runs until BuildState solves a state on the build engine. Local paths are
// relative to the working directory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "baker/api/v1alpha1/types.h"
#include "baker/bakery/bakery.h"
#include "platform/buildkit/client.h"
#include "platform/buildkit/llb.h"
#include "platform/errors/error.h"
#include "platform/errors/result.h"

namespace docker {

using bakery::Context;
using buildkit::State;

// The text-to-text map of the distribution's kubernetes_config.json.
using KubernetesConfig = std::map<std::string, std::string>;

struct KubernetesImage {
  KubernetesConfig config;
  State state;  // the distribution image without /metadata
};

// The distribution layer: copies its metadata into cache/metadata and reads
// cache/metadata/kubernetes_config.json.
Result<KubernetesImage> BakeKubernetesImage(const Context& ctx, const std::string& image);
// The distribution image's state with its metadata copied into the work cache.
Result<State> GetRawK8sState(const Context& ctx, const std::string& image);
// Copies /name of the state to the local path `target` (through the temporary
// folder "tmp-dir-<name>" and file "tmp-local-state-<name>.tar"); with
// `remove`, returns the state without /name.
Result<State> CopyFromKubernetesDistribution(const Context& ctx, const std::string& name, const std::string& target,
                                             bool remove, const State& state);
// Exports /name of the state into localDir/localDir/name.
errors::Error CopyFromllb2Local(const Context& ctx, const std::string& localDir, const std::string& name,
                                const std::string& tarPath, const State& state);
// Solves the state on the engine at the default address and writes its file
// system as a tar to tarPath, serving "src" and the named local folders.
Result<buildkit::SolveResponse> BuildState(const Context& ctx, const std::string& tarPath,
                                           const std::vector<std::string>& localDirs, const State& state);
// "src": the working directory without *.vmdk, *.tar, files/* and mount/*;
// each name: the working directory's entries matching the name.
Result<std::map<std::string, buildkit::FS>> createLocalMountsMap(const std::vector<std::string>& names);

// ---------------------------------------------------------------- OS builders

class LinuxBaker {
 public:
  virtual ~LinuxBaker() = default;
  // The base OS file system.
  virtual Result<State> GetRawState(const Context& ctx) = 0;
  // Repositories, packages, sysctls, kernel parameters and CA roots.
  virtual State CustomiseOS(const State& state) = 0;
  // Solves the final state into the artifacts directory.
  virtual errors::Error BakeSysPrepLayer(const Context& ctx, const std::string& artifactsDir, const State& state) = 0;
};

struct LinuxBakerFactory {
  std::string OSName;
  std::string OSVersion;
  std::string OSImage;
  std::string KubernetesDistributionImage;
  std::string CARoot;
  std::optional<v1alpha1::RepositorySpec> RepositorySpec;
  std::vector<v1alpha1::Sysctl> Sysctls;
  std::optional<v1alpha1::PackageSpec> CustomPackages;
  // Not among the factory's original fields: the builders apply them too.
  std::vector<v1alpha1::KernelParameter> KernelParameters;
};

LinuxBakerFactory NewLinuxBakeryFactory(std::string osName, std::string osVersion, std::string osImage,
                                        std::string kubernetesDistributionImage, std::string caRoot,
                                        std::optional<v1alpha1::RepositorySpec> repositorySpec,
                                        std::vector<v1alpha1::Sysctl> sysctls,
                                        std::optional<v1alpha1::PackageSpec> customPackages,
                                        std::vector<v1alpha1::KernelParameter> kernelParameters = {});

// "rhel", "quarra" or "ubuntu" (exact); anything else logs and fails with
// "unsupported os image by image baker: <OSImage>".
Result<std::unique_ptr<LinuxBaker>> CreateLinuxBaker(const LinuxBakerFactory& f);

Result<std::unique_ptr<LinuxBaker>> NewUbuntuBaker(const LinuxBakerFactory& f);
Result<std::unique_ptr<LinuxBaker>> NewQuarraBaker(const LinuxBakerFactory& f);
Result<std::unique_ptr<LinuxBaker>> NewRhelBaker(const LinuxBakerFactory& f);

// The file name BakeSysPrepLayer writes into the artifacts directory.
std::string RootFSTarName(const std::string& osName, const std::string& osVersion);

// ---------------------------------------------------------------- common layers

State CommonSysTasks(const State& state);
State CommonK8sTasks(const State& state);
State CommonSysPrepTasks(const State& state);

// The contents the layers write, exposed for checks of the files themselves.
namespace files {
extern const char* const kGtoolsAutorestart;
extern const char* const kToolsConf;
extern const char* const kLogRedirectScript;
extern const char* const kLogRedirectorUnit;
extern const char* const kKubernetesNonRoot;
extern const char* const kCISHardeningScript;
extern const char* const kCISHardeningUnit;
extern const char* const kBlocklistNouveau;
extern const char* const kJournaldConf;
extern const char* const kLogrotateMessages;
extern const char* const kLogrotateTimerOverride;
extern const char* const kHosts;
}  // namespace files

}  // namespace docker
