// oci-pull REF DIR: pulls the single image REF into DIR with the registry
// client and prints the elapsed time; used by compare.sh.
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/oci/oci.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: oci-pull REF DIR\n");
    return 2;
  }
  auto ref = oci::ParseReference(argv[1]);
  if (!ref) {
    std::fprintf(stderr, "%s\n", ref.error().Message().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  oci::PullOptions opts;
  std::mutex mu;
  int finished = 0;
  opts.progress = [&](const oci::LayerProgress& p) {
    if (!p.done) return;
    std::lock_guard<std::mutex> lk(mu);
    ++finished;
  };
  auto err = oci::Pull(*ref, argv[2], opts);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("pulled %d layers in %.3f s\n", finished, secs);
  return 0;
}
