// Assembles an OVA (descriptor, .mf manifest, archive, .sha256) around an
// existing VMDK with the bake's own code, and prints the wall time in seconds
// and the peak resident memory in KiB.
//
//   ova_bench prepare DIR NAME    writes DIR/manifest.json and DIR/props.json
//   ova_bench assemble DIR VMDK   builds DIR/NAME.{ovf,mf,ova,ova.sha256}
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "baker/bakery/dax_manifest.h"
#include "baker/ova/ova.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ova_bench prepare|assemble DIR NAME|VMDK\n");
    return 2;
  }
  const std::string cmd = argv[1], dir = argv[2], arg = argv[3];
  if (cmd == "prepare") {
    auto err = bakery::BakeMetadataDAX({{"kubernetes", "v1.33.1+build.1"}}, "windows", "2022", "4294967296", dir, arg, "");
    if (!err) {
      FILE* f = std::fopen((dir + "/props.json").c_str(), "w");
      std::fputs("{}", f);
      std::fclose(f);
    }
    if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
    return err ? 1 : 0;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto err = ova::buildOVA("21", "eula", ova::kOVFTemplate, arg, dir + "/props.json", dir + "/manifest.json", dir);
  auto t1 = std::chrono::steady_clock::now();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%.3f %ld\n", std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss);
  return 0;
}
