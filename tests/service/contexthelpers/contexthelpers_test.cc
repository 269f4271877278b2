/*
 * Tests how the active context is chosen from a YAML config file whose path comes from WOX_CONFIG,
 * with HOME pointing at a temporary directory. The first test rewrites the same file for each case
 * and reads it back through GetActiveContext. The second checks how a parse failure, a missing
 * file and an unset HOME surface as errors.
 */
#include "service/contexthelpers/contexthelpers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/runtime/config/scoped_env.h"
#include "tests/support/run_binary.h"

namespace {

// Two contexts of different types, each with cluster options; each case appends a currentContext
// section that names them.
constexpr const char* kContexts = R"(contexts:
  - name: mgmt
    contextType: kubernetes
    clusterOpts: {path: /kube/config, context: mgmt-admin@mgmt}
  - name: cci
    contextType: cloud-consumption-interface
    clusterOpts: {path: /kube/cci, context: cci-ctx}
)";

TEST(GetActiveContext, ChoosesTheActiveContextOrExplains) {
  struct Case {
    const char* name;
    std::string currentContext;  // appended to kContexts
    std::string wantName, wantErr;
  };
  // A kubernetes entry wins when it names a known context. An unknown name is passed over in
  // favour of the other type, and when nothing resolves the result is the no-context error.
  std::vector<Case> cases{
      {"no current context", "", "", "no current context set"},
      {"current names an unknown context", "currentContext:\n  kubernetes: gone\n", "", "no current context set"},
      {"kubernetes only", "currentContext:\n  kubernetes: mgmt\n", "mgmt", ""},
      {"cloud consumption interface only", "currentContext:\n  cloud-consumption-interface: cci\n", "cci", ""},
      {"both active prefers kubernetes",
       "currentContext:\n  cloud-consumption-interface: cci\n  kubernetes: mgmt\n", "mgmt", ""},
      {"unknown kubernetes name falls back to the other type",
       "currentContext:\n  kubernetes: gone\n  cloud-consumption-interface: cci\n", "cci", ""},
  };
  testsupport::TempDir dir;
  std::string path = (dir.path() / "config.yaml").string();
  testsupport::ScopedEnv env;
  env.Set("HOME", dir.str());
  env.Set("WOX_CONFIG", path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating rewrites the whole file, so no case sees the previous case's currentContext.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kContexts << c.currentContext;
    auto ctx = contexthelpers::GetActiveContext();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(ctx) << ctx.error().Message();
    EXPECT_EQ(ctx->Name, c.wantName);
    ASSERT_TRUE(ctx->ClusterOpts);
    EXPECT_FALSE(ctx->ClusterOpts->Path.empty());
  }
}

TEST(GetActiveContext, ReadingErrorsPassThroughUnchanged) {
  testsupport::TempDir dir;
  std::string path = (dir.path() / "config.yaml").string();
  testsupport::ScopedEnv env;
  env.Set("HOME", dir.str());
  env.Set("WOX_CONFIG", path);
  std::ofstream(path) << "currentContext: [\n";
  auto ctx = contexthelpers::GetActiveContext();
  ASSERT_FALSE(ctx);
  // Only the prefix is compared, because the parser's line number and details follow it.
  EXPECT_EQ(ctx.error().Message().rfind("failed to construct struct from config data: yaml: line ", 0), 0u)
      << ctx.error().Message();

  std::filesystem::remove(path);  // no file at all: nothing is active
  ctx = contexthelpers::GetActiveContext();
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Message(), "no current context set");

  // Without HOME the local directory cannot be located, even though WOX_CONFIG is still set.
  env.Set("HOME", std::nullopt);
  ctx = contexthelpers::GetActiveContext();
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Message(), "failed getting client config path: could not locate local wox dir: $HOME is not defined");
}

}  // namespace
