#include "baker/cache/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/run_binary.h"

namespace fs = std::filesystem;

namespace {

using testsupport::InTempDir;

TEST(Cache, LayoutNames) {
  EXPECT_EQ(cache::RawDiskVHDX, "cache/raw-disk.vhdx");
  EXPECT_EQ(cache::Metadata, "cache/metadata");
  EXPECT_EQ(cache::CustomOVFProperties, "cache/custom_ovf_properties.json");
  EXPECT_EQ(cache::CRIContainerdTar, "cache/cri-containerd.tar");
}

TEST(Cache, ClearEmptiesTheFolderAndKeepsIt) {
  InTempDir wd;
  fs::create_directories("cache/kubernetes/metadata/config");
  std::ofstream("cache/kubernetes/metadata/config/a.yaml") << "a: 1\n";
  std::ofstream("cache/raw-disk.vhdx") << "disk";
  // A link inside the cache goes, what it points to stays.
  fs::create_directories("keep");
  std::ofstream("keep/precious") << "x";
  fs::create_directory_symlink(wd.path() / "keep", "cache/link");

  EXPECT_FALSE(cache::Clear());
  EXPECT_TRUE(fs::is_directory("cache"));
  EXPECT_TRUE(fs::is_empty("cache"));
  EXPECT_TRUE(fs::exists("keep/precious"));
}

TEST(Cache, ClearFailsWithoutTheFolder) {
  InTempDir wd;
  EXPECT_EQ(cache::Clear().Message(), "open cache: no such file or directory");
}

TEST(Cache, FirstFailureStopsTheClearing) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  InTempDir wd;
  fs::create_directories("cache/a-locked/inner");
  std::ofstream("cache/a-locked/inner/f") << "x";
  fs::create_directories("cache/b-later");
  fs::permissions("cache/a-locked/inner", fs::perms::owner_read | fs::perms::owner_exec);
  auto err = cache::Clear();
  fs::permissions("cache/a-locked/inner", fs::perms::owner_all);
  EXPECT_EQ(err.Message(), "unlinkat cache/a-locked/inner/f: permission denied");
  EXPECT_TRUE(fs::exists("cache/b-later")) << "entries not yet reached stay";
}

}  // namespace
