/*
 * Checks the strfmt formatting layer against fixed expected strings. It covers Sprintf verbs and
 * flags on strings, integers, floats, containers, durations and nil-like values, and the marker
 * text for mismatched verbs or argument counts. It also covers text::Quote escaping, the shortest
 * round-trip digits behind float output, duration formatting and Errorf wrapping with %w. RFC 3339
 * timestamps are checked under several TZ settings. Each test is table-driven and stands alone,
 * except that the RFC 3339 test changes the process time zone and unsets TZ when done.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "platform/strfmt/strfmt.h"
#include "platform/strfmt/time.h"
#include "platform/text/text.h"

using strfmt::Sprintf;

namespace {

struct Point {
  int x, y;
};
// The %v case for Point expects exactly the text this function builds.
std::string GoString(const Point& p) { return "{" + std::to_string(p.x) + " " + std::to_string(p.y) + "}"; }

// Maps print sorted by key value, so integer key 9 comes before 10. Under %v, floats use exponent
// form when the decimal exponent is below -4 or at least 6, with at least two exponent digits:
// 100000 stays plain, 1e8 gives 1e+08 and 1e-5 gives 1e-05. %q on an integer prints it as a quoted
// character, 65 as 'A'.
TEST(SprintfTest, VerbsOnEveryKind) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list{"a", "b c"};
  const std::vector<std::string> none;
  const std::map<std::string, int> m{{"z", 1}, {"a", 2}};
  const std::map<int, int> nm{{10, 1}, {9, 2}};
  const Case cases[] = {
      {Sprintf("%s|%v|%d", "x", 12, -7), "x|12|-7"},
      {Sprintf("%v %v", list, none), "[a b c] []"},
      {Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {Sprintf("%v", m), "map[a:2 z:1]"},
      {Sprintf("%v", nm), "map[9:2 10:1]"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%x %X %x %#x", 255, 255, -255, 255), "ff FF -ff 0xff"},
      {Sprintf("%x|% x", "hi", "hi"), "6869|68 69"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {Sprintf("%-6s|%6s|%.2s", "ab", "ab", "abc"), "ab    |    ab|ab"},
      {Sprintf("%v %v %v %v %v", 1.5, 1e21, 1e20, 1e8, 1e-5), "1.5 1e+21 1e+20 1e+08 1e-05"},
      {Sprintf("%v %v %v", 100000.0, 0.0001, 3.0), "100000 0.0001 3"},
      {Sprintf("%.2f %f", 3.14159, 2.5), "3.14 2.500000"},
      {Sprintf("%v|%d", 90s, std::chrono::nanoseconds(1500)), "1m30s|1500"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v", errors::Error()), "<nil>"},
      {Sprintf("%v", Point{1, 2}), "{1 2}"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%q %q", 65, '\''), "'A' '\\''"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A mismatch never throws; it leaves a marker in the output: %!verb(type=value) for a wrong type,
// MISSING for an absent argument, EXTRA for leftovers and NOVERB for a trailing %.
TEST(SprintfTest, BadVerbsMissingAndExtraArguments) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%s", nullptr), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "one", "two"), "one%!(EXTRA string=two)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
}

TEST(QuoteTest, FollowsStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"é ü 中", "\"é ü 中\""},
      {"\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF", "\"\\u00a0\\u200b\\ufeff\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xff\xfe bad", "\"\\xff\\xfe bad\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.in;
  EXPECT_EQ(Sprintf("%+q", "é中"), "\"\\u00e9\\u4e2d\"");
  EXPECT_EQ(Sprintf("%#q|%#q", "plain", "a\nb"), "`plain`|\"a\\nb\"");
}

// The digits every float writer lays out: the shortest that read back, with
// the place of the decimal point.
TEST(ShortestDecimalTest, DigitsAndPoint) {
  // The value is 0.digits times 10 to the power point: 1.5 is 0.15×10^1, 0.0001 is 0.1×10^-3, and
  // 0.1 has point 0.
  struct Case {
    double v;
    bool negative;
    std::string digits;
    int point;
  } cases[] = {
      {1.5, false, "15", 1},     {0.0001, false, "1", -3}, {123, false, "123", 3},
      {-2e21, true, "2", 22},    {0.1, false, "1", 0},     {5e-324, false, "5", -323},
      {1.7976931348623157e308, false, "17976931348623157", 309},
  };
  for (const auto& c : cases) {
    const strfmt::Decimal d = strfmt::ShortestDecimal(c.v);
    EXPECT_EQ(d.negative, c.negative) << c.v;
    EXPECT_EQ(d.digits, c.digits) << c.v;
    EXPECT_EQ(d.point, c.point) << c.v;
  }
}

// Below one second the largest unit that keeps a nonzero integer part is used, and trailing
// fraction zeros are dropped, e.g. 100000001 ns is 100.000001ms. From one second up, hours and
// minutes lead and zero fields stay, so 3600 s is 1h0m0s, and hours never roll into days.
TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1500000, "1.5ms"},
      {500000000, "500ms"},
      {100000001, "100.000001ms"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {90030000000000, "25h0m30s"},
      {-90000000000, "-1m30s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(strfmt::FormatDuration(c.ns), c.want) << c.ns;
}

// Every %w operand is wrapped, so errors::Is finds both; an operand that is not an error gets the
// bad-verb marker instead.
TEST(ErrorfTest, WrapsEveryPercentW) {
  errors::Error a = errors::New("a failed");
  errors::Error b = errors::New("b failed");
  errors::Error e = strfmt::Errorf("both: %w; %w", a, b);
  EXPECT_EQ(e.Message(), "both: a failed; b failed");
  EXPECT_TRUE(errors::Is(e, a));
  EXPECT_TRUE(errors::Is(e, b));
  EXPECT_EQ(strfmt::Errorf("x %w", "text").Message(), "x %!w(string=text)");
}

}  // namespace

// TZ takes POSIX zone strings, whose sign is inverted: CET-1 prints +01:00. kMillis truncates
// rather than rounds, so .999999999 stays within second 59. kTrimmedNanos drops trailing zeros,
// and drops the whole fraction when it is zero.
TEST(FormatRFC3339Test, FractionFormsAndLocalOffsets) {
  using strfmt::TimeFraction;
  auto at = [](int64_t secs, int64_t nanos) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  };
  struct Case {
    const char* zone;
    int64_t secs, nanos;
    TimeFraction fraction;
    const char* want;
  } cases[] = {
      {"UTC", 1705312859, 999999999, TimeFraction::kNone, "2024-01-15T10:00:59Z"},
      {"UTC", 1705312859, 999999999, TimeFraction::kMillis, "2024-01-15T10:00:59.999Z"},
      {"UTC", 1705312800, 123456789, TimeFraction::kTrimmedNanos, "2024-01-15T10:00:00.123456789Z"},
      {"UTC", 1705312800, 120000000, TimeFraction::kTrimmedNanos, "2024-01-15T10:00:00.12Z"},
      {"UTC", 1705312800, 0, TimeFraction::kTrimmedNanos, "2024-01-15T10:00:00Z"},
      {"CET-1", 1705312800, 0, TimeFraction::kMillis, "2024-01-15T11:00:00.000+01:00"},
      {"IST-5:30", 1705312800, 5, TimeFraction::kTrimmedNanos, "2024-01-15T15:30:00.000000005+05:30"},
      {"<-0230>2:30", 1705312800, 0, TimeFraction::kNone, "2024-01-15T07:30:00-02:30"},
      // Before 1970 the second is the one the instant falls in, as the fraction says.
      {"UTC", -2, 500000000, TimeFraction::kMillis, "1969-12-31T23:59:58.500Z"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(strfmt::FormatRFC3339(at(c.secs, c.nanos), c.fraction), c.want) << c.zone << " " << c.secs;
  }
  // Unsetting TZ after the loop returns later tests to the default zone, even when a case failed,
  // since EXPECT does not stop the loop.
  unsetenv("TZ");
  tzset();
}
