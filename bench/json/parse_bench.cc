// Parse time of representative documents through json::Parse (simdjson builds
// the tree) against the former reader (json::Validate for Go's syntax
// messages, then nlohmann-json's parse). Run a Release build:
//
//   build/bench/bench/json/json_parse_bench
//
// The documents are generated here with the shapes the program reads: a list
// of 5,000 KubernetesRelease objects (about 5 MB, as the API server sends it),
// the API server's core discovery document and an OCI image manifest.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>

#include "platform/json/json.h"
#include "platform/strfmt/strfmt.h"

namespace {

std::string releaseList() {
  std::string s = R"({"apiVersion":"kubernetes.ostrel.com/v1alpha1","kind":"KubernetesReleaseList",)"
                  R"("metadata":{"resourceVersion":"982451"},"items":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i) s += ',';
    const int minor = 20 + i % 12, patch = i % 40;
    s += strfmt::Sprintf(
        R"({"apiVersion":"kubernetes.ostrel.com/v1alpha1","kind":"KubernetesRelease","metadata":{)"
        R"("creationTimestamp":"2026-03-%02dT10:%02d:00Z","generation":1,"name":"v1.%d.%d---ostrel.%d-%d",)"
        R"("resourceVersion":"%d","uid":"7c0a1e2f-%04x-4d1b-9a3c-5e6f7a8b%04x",)"
        R"("labels":{"kubernetes.ostrel.com/version":"v1.%d.%d","run.ostrel.com/compatible":"",)"
        R"("run.ostrel.com/os-image":"ubuntu-2204-efi","run.ostrel.com/os-arch":"amd64"},)"
        R"("annotations":{"run.ostrel.com/resolve-os-image":"os-name=ubuntu, content-library=default"}},)"
        R"("spec":{"version":"v1.%d.%d+ostrel.%d","kubernetes":{"version":"v1.%d.%d",)"
        R"("imageRepository":"localhost:5000/vmware.io","etcd":{"imageTag":"v3.5.%d_ostrel.1"},)"
        R"("coredns":{"imageTag":"v1.10.%d_ostrel.1"},"pause":{"imageTag":"3.9"}},)"
        R"("osImages":[{"name":"ubuntu-2204-amd64-v1.%d.%d---ostrel.%d"},{"name":"photon-5-amd64-v1.%d.%d"}],)"
        R"("bootstrapPackages":[{"name":"antrea.ostrel.com.1.%d.0"},{"name":"calico.ostrel.com.3.%d.1"},)"
        R"({"name":"kapp-controller.ostrel.com.0.%d.0"},{"name":"vsphere-csi.ostrel.com.3.%d.0"}]},)"
        R"("status":{"conditions":[{"lastTransitionTime":"2026-03-01T00:00:00Z","status":"True","type":"Ready"},)"
        R"({"lastTransitionTime":"2026-03-01T00:00:00Z","status":"%s","type":"Compatible"}]}})",
        1 + i % 28, i % 60, minor, patch, i % 3 + 1, i % 7, 100000 + i, i, i, minor, patch, minor, patch, i % 3 + 1,
        minor, patch, i % 10, i % 12, minor, patch, i % 3 + 1, minor, patch, i % 16, i % 27, i % 48, i % 3,
        i % 5 ? "True" : "False");
  }
  return s + "]}";
}

std::string discovery() {
  std::string s = R"({"kind":"APIResourceList","groupVersion":"v1","resources":[)";
  const char* names[] = {"bindings", "configmaps", "endpoints", "events", "limitranges", "namespaces",
                         "nodes", "persistentvolumeclaims", "persistentvolumes", "pods", "podtemplates",
                         "replicationcontrollers", "resourcequotas", "secrets", "serviceaccounts", "services"};
  bool first = true;
  for (const char* n : names) {
    if (!first) s += ',';
    first = false;
    s += strfmt::Sprintf(
        R"({"name":"%s","singularName":"","namespaced":true,"kind":"Kind","verbs":["create","delete",)"
        R"("deletecollection","get","list","patch","update","watch"],"shortNames":["x"],)"
        R"("storageVersionHash":"0123456789A="})",
        n);
  }
  return s + "]}";
}

std::string manifest() {
  std::string s = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                  R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json",)"
                  R"("digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a",)"
                  R"("size":1469},"layers":[)";
  for (int i = 0; i < 6; ++i) {
    if (i) s += ',';
    s += strfmt::Sprintf(R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip",)"
                         R"("digest":"sha256:%064x","size":%d,)"
                         R"("annotations":{"org.opencontainers.image.title":"layer-%d.tar.gz"}})",
                         i + 1, 3000000 + 12345 * i, i);
  }
  return s + R"(],"annotations":{"org.opencontainers.image.created":"2026-03-01T00:00:00Z"}})";
}

const std::string& doc(int which) {
  static const std::string docs[] = {releaseList(), discovery(), manifest()};
  return docs[which];
}

const char* const kNames[] = {"release list 5000", "discovery", "OCI manifest"};

void BM_Parse(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    auto v = json::Parse(text);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_ParseOrdered(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    auto v = json::ParseOrdered(text);
    if (!v) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOrdered)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// simdjson's document alone, without the nlohmann tree json::Parse builds
// from it: the part of the parse time the tree costs is the difference.
void BM_SimdjsonDocumentOnly(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    simdjson::dom::parser parser;
    auto v = parser.parse(text.data(), text.size());
    if (v.error()) state.SkipWithError("invalid");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SimdjsonDocumentOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The former reader: Go's syntax check over the whole text, then nlohmann-json.
void BM_FormerValidateThenNlohmann(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) {
    if (json::Validate(text)) state.SkipWithError("invalid");
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FormerValidateThenNlohmann)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
