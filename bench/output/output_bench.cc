// Render time of the output writer for 100,000 rows of five columns (the shape
// of a release listing: name, version, type, compatible, active).
//
//   output_bench                      Google Benchmark timings
//   output_bench --memory=<format>    one render, then resident memory figures
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "runtime/component/output_writer.h"

namespace {

constexpr int kRows = 100000;

// Discards everything, like output piped to /dev/null, without syscalls.
struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::unique_ptr<component::OutputWriter> makeWriter(std::ostream& out, const char* format) {
  auto w = component::NewOutputWriter(out, format, "NAME", "VERSION", "TYPE", "COMPATIBLE", "ACTIVE");
  char name[64];
  for (int i = 0; i < kRows; ++i) {
    std::snprintf(name, sizeof name, "v1.%d.%d---vmware.1-tkg.%d", 20 + i % 10, i % 7, i);
    w->AddRow(std::string(name), "v1." + std::to_string(20 + i % 10) + "." + std::to_string(i % 7) + "+vmware.1",
              i % 3 == 0 ? "stable" : "", i % 2 == 0, i % 5 == 0);
  }
  return w;
}

void render(benchmark::State& state, const char* format) {
  NullBuf buf;
  std::ostream out(&buf);
  auto w = makeWriter(out, format);
  for (auto _ : state) w->Render();
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RenderTable(benchmark::State& state) { render(state, "table"); }
void BM_RenderJSON(benchmark::State& state) { render(state, "json"); }
void BM_RenderYAML(benchmark::State& state) { render(state, "yaml"); }
BENCHMARK(BM_RenderTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderYAML)->Unit(benchmark::kMillisecond);

// "VmRSS" or "VmHWM" of this process in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

int memory(const char* format) {
  NullBuf buf;
  std::ostream out(&buf);
  const long base = statusKiB("VmRSS");
  auto w = makeWriter(out, format);
  const long rows = statusKiB("VmRSS") - base;
  w->Render();
  const long peak = statusKiB("VmHWM") - base;
  std::printf("%s: rows %ld KiB, peak during render %ld KiB, ratio %.2f\n", format, rows, peak,
              static_cast<double>(peak) / static_cast<double>(rows));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--memory=", 9) == 0) return memory(argv[i] + 9);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
