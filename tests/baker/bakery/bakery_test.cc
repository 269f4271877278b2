/*
 * Checks that the bakery factory picks a baker only by its exact, case-sensitive type name, and
 * that Bake puts a prefix on each error naming the stage that failed.
 */
#include <gtest/gtest.h>

#include "baker/bakery/bakery.h"
#include "baker/bakery/buildkit_baker.h"
#include "baker/bakery/wmi_baker.h"

namespace {

using namespace bakery;

TEST(BakerySelectionTest, FactoryChoosesByExactType) {
  auto factory = NewBakeryFactory();
  auto wmi = factory.CreateBaker("wmi");
  ASSERT_TRUE(wmi.ok());
  EXPECT_EQ((*wmi)->GetSupportedOSTypes(), (std::vector<OSType>{"windows"}));
  auto buildkit = factory.CreateBaker("buildkit");
  ASSERT_TRUE(buildkit.ok());
  EXPECT_EQ((*buildkit)->GetSupportedOSTypes(), (std::vector<OSType>{"ubuntu", "quarra", "rhel"}));
  auto upper = factory.CreateBaker("WMI");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().Message(), "unsupported bakery type: WMI");
}

TEST(BakerySelectionTest, BakeWrapsCreationAndValidationFailures) {
  BakeConfig config;
  config.BakeryType = "WMI";
  EXPECT_EQ(Bake(Context::Background(), config).Message(), "failed to create baker: unsupported bakery type: WMI");

  // The wmi baker is created this time, so the failure now comes from validating ubuntu against
  // that baker's single supported type, windows.
  config.BakeryType = "wmi";
  config.OSName = "ubuntu";
  EXPECT_EQ(Bake(Context::Background(), config).Message(),
            "invalid configuration: unsupported OS type: ubuntu, supported types: [windows]");
}

}  // namespace
