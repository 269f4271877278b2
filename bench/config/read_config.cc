// One read of the client configuration as a command does it: locate the file,
// read and decode it, pick the active context. Run once per process by
// run.sh under hyperfine, so the figure includes process start-up. With
// --as-get the plug-in's default feature flags are set up first, under the
// configuration lock, as before every command that reads the configuration.
#include <cstdio>
#include <cstring>

#include "runtime/config/config.h"
#include "service/contexthelpers/contexthelpers.h"

int main(int argc, char** argv) {
  // The same program without the read: the process start-up to subtract.
  if (argc > 1 && std::strcmp(argv[1], "--startup-only") == 0) return 0;
  if (argc > 1 && std::strcmp(argv[1], "--as-get") == 0) {
    if (auto err = config::ConfigureDefaultFeatureFlagsIfMissing(
            "rudedoziro-devedoz", {{"features.global.zev-version-v1alpha3-beta", true}})) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
  }
  auto path = config::ClientConfigPath();
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().Message().c_str());
    return 1;
  }
  auto ctx = contexthelpers::GetActiveContext();
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().Message().c_str());
    return 1;
  }
  if (!ctx->ClusterOpts || ctx->ClusterOpts->Path.empty()) {
    std::fprintf(stderr, "active context %s has no kubeconfig path\n", ctx->Name.c_str());
    return 1;
  }
  return 0;
}
