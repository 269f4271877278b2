// Decoding a list of 5,000 KubernetesRelease objects (about 5 MB of JSON, the
// API server's form as kube-api-server generates it): simdjson's DOM into the
// typed records, the same read item by item as the answer arrives, the same
// keeping only what get's rows show, against nlohmann-json's parse alone. The input file is the
// first argument's --input=PATH or $KR_BENCH_RELEASES (run.sh makes one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/kube/client.h"
#include "service/apis/kubernetes/v1alpha1/types.h"

namespace {

const std::string& input() {
  static std::string body = [] {
    const char* path = std::getenv("KR_BENCH_RELEASES");
    std::ifstream in(path ? path : "releases-5000.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return body;
}

void BM_SimdjsonTypedDecode(benchmark::State& state) {
  const std::string& body = input();
  for (auto _ : state) {
    kubernetesv1alpha1::KubernetesReleaseList list;
    errors::Error err = kube::DecodeInto(body, list);
    if (err || list.Items.empty()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list.Items.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonTypedDecode)->Unit(benchmark::kMillisecond);

// The typed client's way: the answer read item by item in pieces of 64 KiB as
// they arrive, without the whole body or a parse tree of it in memory.
void BM_StreamedTypedDecode(benchmark::State& state) {
  const std::string& body = input();
  for (auto _ : state) {
    kubernetesv1alpha1::KubernetesReleaseList list;
    kube::ListReader reader = kube::NewListReader(list, "get kubernetesreleases");
    errors::Error err;
    for (size_t i = 0; i < body.size() && !err; i += 65536) err = reader.feed(std::string_view(body).substr(i, 65536));
    if (!err) err = reader.finish();
    if (err || list.Items.empty()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list.Items.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StreamedTypedDecode)->Unit(benchmark::kMillisecond);

// get's way: the same streamed read keeping only the fields its rows show
// (name, labels, version, conditions), every other field checked, not kept.
void BM_StreamedRowDecode(benchmark::State& state) {
  static const fields::Only rowFields{"metadata.name", "metadata.labels", "spec.version", "status.conditions.type",
                                      "status.conditions.status", "status.conditions.message"};
  const std::string& body = input();
  for (auto _ : state) {
    kubernetesv1alpha1::KubernetesReleaseList list;
    size_t rows = 0;
    list.Keep = &rowFields;
    list.OnItem = [&](kubernetesv1alpha1::KubernetesRelease&& kr) {
      rows += !kr.ObjectMeta.name.empty();
      return errors::Error();
    };
    kube::ListReader reader = kube::NewListReader(list, "get kubernetesreleases");
    errors::Error err;
    for (size_t i = 0; i < body.size() && !err; i += 65536) err = reader.feed(std::string_view(body).substr(i, 65536));
    if (!err) err = reader.finish();
    if (err || rows == 0) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StreamedRowDecode)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseOnly(benchmark::State& state) {
  const std::string& body = input();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
