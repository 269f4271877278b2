// What the bake run does with the configuration before packaging: decode the
// document, apply the defaults, and validate the bake configuration made from
// it (the goal is at most 1 ms per document). Three documents: a typical
// Windows one in YAML, the same in JSON, and a large Linux one with 256
// repositories, services, sysctls and kernel parameters.
#include <benchmark/benchmark.h>

#include <string>

#include "baker/api/v1alpha1/defaults.h"
#include "baker/api/v1alpha1/scheme.h"
#include "baker/bakery/bakery.h"
#include "baker/bakery/validation.h"

namespace {

const char* const kWindowsYAML = R"(apiVersion: imageconfiguration.ostrel.com/v1alpha1
kind: Image
metadata:
  name: win2022-k8s
spec:
  osSpec:
    name: windows
    version: "2022"
    image: C:\isos\server2022.iso
    gtoolsPath: \\share\tools\setup64.exe
    virtualSwitch: External
  kubernetesSpec:
    image: registry.local/k8s/distro:v1.31.1
  customOVFProperties:
    vmx: {version: 19}
  windowsProperties:
    localAccounts:
      - {name: admin, password: secret, group: Administrators}
      - {name: ops, password: secret2, displayName: Operations}
  diskSize: 60Gi
)";

std::string largeLinuxYAML() {
  std::string s =
      "apiVersion: imageconfiguration.ostrel.com/v1alpha1\nkind: Image\nmetadata:\n  name: ubuntu-k8s\nspec:\n"
      "  osSpec: {name: ubuntu, version: '22.04', image: 'ubuntu:22.04'}\n"
      "  kubernetesSpec: {image: registry.local/k8s/distro:v1.31.1}\n  diskSize: 40Gi\n"
      "  repositorySpec:\n    repomds:\n";
  for (int i = 0; i < 256; ++i) {
    s += "      - {name: repo" + std::to_string(i) + ", baseURL: 'https://repo.example/" + std::to_string(i) +
         "', priority: " + std::to_string(i % 99 + 1) +
         ", snapshot: 'http://snap.example/$releasever/$basearch/$updatenumber.list'}\n";
  }
  s += "  services:\n";
  for (int i = 0; i < 256; ++i) s += "    - {name: svc" + std::to_string(i) + ".service, status: enabled}\n";
  s += "  sysctls:\n";
  for (int i = 0; i < 256; ++i) s += "    - {key: net.core.k" + std::to_string(i) + ", value: '1'}\n";
  s += "  kernelParameters:\n";
  for (int i = 0; i < 256; ++i) s += "    - {name: p" + std::to_string(i) + ", value: 'on'}\n";
  return s;
}


void decodeDefaultValidate(benchmark::State& state, const std::string& doc, const std::vector<bakery::OSType>& os) {
  for (auto _ : state) {
    auto codecs = v1alpha1::NewSchemeAndCodecs();  // once per run, as the bake run does
    v1alpha1::Image image;
    if (auto err = codecs->UniversalDecoder().Decode(doc, &image)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    v1alpha1::SetObjectDefaults_Image(&image);
    if (auto err = bakery::ValidateConfig(os, bakery::BakeConfigOf(image, ""))) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_WindowsYAML(benchmark::State& state) { decodeDefaultValidate(state, kWindowsYAML, {"windows"}); }

void BM_WindowsJSON(benchmark::State& state) {
  auto codecs = v1alpha1::NewSchemeAndCodecs();
  v1alpha1::Image image;
  (void)codecs->UniversalDecoder().Decode(kWindowsYAML, &image);
  decodeDefaultValidate(state, v1alpha1::EncodeJSON(image), {"windows"});
}

void BM_LargeLinuxYAML(benchmark::State& state) {
  static const std::string doc = largeLinuxYAML();
  decodeDefaultValidate(state, doc, {"ubuntu", "quarra", "rhel"});
}

BENCHMARK(BM_WindowsYAML)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowsJSON)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeLinuxYAML)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
