#include <gtest/gtest.h>

#include "platform/quantity/quantity.h"

namespace {

using quantity::Format;
using quantity::ParseQuantity;
using quantity::Quantity;

std::string canon(const char* in) {
  auto q = ParseQuantity(in);
  return q.ok() ? q->String() : "error: " + q.error().Message();
}

TEST(QuantityTest, CanonicalTextKeepsCanonicalInputAndRecomputesTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Already canonical: printed as written.
      {"50G", "50G"}, {"40Gi", "40Gi"}, {"21474836480", "21474836480"}, {"+5", "+5"}, {"5.", "5."},
      {"1.G", "1.G"}, {"1E3", "1E3"}, {"1e+3", "1e+3"}, {"1.", "1."}, {"1Ki", "1Ki"},
      // Recomputed decimal forms.
      {"1000M", "1G"}, {"1.5G", "1500M"}, {"1.5", "1500m"}, {"0.1", "100m"}, {"0.5", "500m"}, {"1000m", "1"},
      {"1000u", "1m"}, {"0.1m", "100u"}, {"123.4567", "123456700u"}, {"1000e3", "1e6"}, {"15e2", "1500"},
      {"1E", "1E"}, {"1000E", "1000E"}, {"1000000000000000000000", "1000E"},
      // Zero in every spelling.
      {"00", "0"}, {"0.0", "0"}, {"-0", "0"}, {"0Gi", "0"}, {".", "0"}, {"+", "0"}, {"-", "0"}, {"+.", "0"},
      // Binary forms.
      {"1024Mi", "1Gi"}, {"20480Mi", "20Gi"}, {"2048Ki", "2Mi"}, {"1.5Gi", "1536Mi"}, {"1000Mi", "1000Mi"},
      {"-1.5Gi", "-1536Mi"}, {"0.5Ki", "512"}, {"1.1Ki", "1126400m"}, {"8Ei", "9223372036854775807"},
      {"16Ei", "9223372036854775807"},
      // Finer than a nano rounds up; huge numbers survive.
      {"0.0000000001", "1n"}, {"-0.0000000001", "-1n"}, {"1e-20", "1e-9"},
      {"99999999999999999999999e3", "99999999999999999999999e3"}, {"1e2000000000", "100e1999999998"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.want) << c.in;
}

TEST(QuantityTest, ParseErrorsNameTheBrokenPart) {
  const std::string wrong =
      "error: quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
  const std::string suffix = "error: unable to parse quantity's suffix";
  for (const char* in : {"", " 1", "1 ", "abc", "1gi", "1GB", "1.2.3", "0x10", "1_000", "20 Gi"}) {
    EXPECT_EQ(canon(in), wrong) << in;
  }
  for (const char* in : {"1K", "5i", "1e", "1ee3", "1Mi5", "--1", "1e99999999999", "1e2147483648"}) {
    EXPECT_EQ(canon(in), suffix) << in;
  }
  EXPECT_EQ(canon("-.e-20"), "error: unable to parse numeric part of quantity");
  EXPECT_TRUE(errors::Is(ParseQuantity("1K").error(), quantity::ErrSuffix()));
}

TEST(QuantityTest, CompareIsExactAcrossFormats) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"40Gi", "42949672960", 0}, {"50G", "40Gi", 1},     {"39Gi", "40Gi", -1}, {"20Gi", "21474836480", 0},
      {"1.5", "1500m", 0},        {"-1", "1n", -1},        {"-2", "-1", -1},     {"0", "-0", 0},
      {"1e2000000000", "8Ei", 1}, {"1e-20", "1n", 0},      {"0.5Ki", "512", 0},  {"1.0000001", "1", 1},
      {"999999999999999999999", "1000000000000000000000", -1},
  };
  for (const auto& c : cases) {
    auto a = ParseQuantity(c.a), b = ParseQuantity(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(a->Cmp(*b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(b->Cmp(*a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(QuantityTest, ValueRoundsAwayFromZeroAndSaturates) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {{"1.5", 2},    {"0.3", 1},   {"100.5", 101},          {"-0.3", -1},
               {"-1.5", -2},  {"1.1Ki", 1127}, {"1m", 1},            {"20Gi", 21474836480},
               {"40Gi", 42949672960}, {"50G", 50000000000}, {"8Ei", INT64_MAX}, {"1e30", INT64_MAX},
               {"-1e30", INT64_MIN}, {"0", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseQuantity(c.in)->Value(), c.want) << c.in;
}

TEST(QuantityTest, IntegersPrintInTheirFormat) {
  EXPECT_EQ(Quantity(21474836480, Format::BinarySI).String(), "20Gi");
  EXPECT_EQ(Quantity(53687091200, Format::BinarySI).String(), "50Gi");
  EXPECT_EQ(Quantity(50000000000, Format::BinarySI).String(), "48828125Ki");
  EXPECT_EQ(Quantity(1500000, Format::BinarySI).String(), "1500000");
  EXPECT_EQ(Quantity(1000, Format::BinarySI).String(), "1k");
  EXPECT_EQ(Quantity(21474836480, Format::DecimalSI).String(), "21474836480");
  EXPECT_EQ(Quantity(50000000000, Format::DecimalSI).String(), "50G");
  EXPECT_EQ(Quantity(1500000, Format::DecimalExponent).String(), "1500e3");
  EXPECT_EQ(Quantity(INT64_MIN, Format::BinarySI).String(), "-8Ei");
}

}  // namespace
