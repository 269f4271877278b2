/*
 * Checks the slog package through its public calls. Level names parse and print with signed
 * offsets, and a record formats to one text or JSON line with fixed quoting and escaping rules.
 * Handlers drop records below their minimum level, and SetDefault redirects the package-level
 * logging functions. The fixture pins TZ to UTC around every test so formatted times end in Z, and
 * at() builds exact instants from seconds and nanoseconds. Handler output is captured through
 * CaptureWriter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/slog/slog.h"

namespace {

using namespace std::chrono_literals;

// Collects everything a handler writes in memory, and writes counts Write calls, so a test can
// check that each kept record arrives as a single call.
class CaptureWriter : public slog::Writer {
 public:
  void Write(std::string_view line) override {
    text += line;
    ++writes;
  }
  std::string text;
  int writes = 0;
};

// Runs the time-dependent tests in UTC unless a test sets its own zone.
class SlogTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC"); }
  // TearDown resets the zone as well, so a test that sets its own zone leaves nothing behind for
  // the next one.
  void TearDown() override { setZone("UTC"); }
  // tzset makes the C library reread TZ, so later time conversions use the zone just set.
  static void setZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Turns seconds and nanoseconds since the epoch into a TimePoint, e.g. (1705312800, 120000000)
  // is 2024-01-15T10:00:00.12 UTC; duration_cast drops any part finer than the TimePoint's tick.
  static slog::TimePoint at(int64_t secs, int64_t nanos) {
    return slog::TimePoint(std::chrono::duration_cast<slog::TimePoint::duration>(std::chrono::seconds(secs) +
                                                                                  std::chrono::nanoseconds(nanos)));
  }
};

// Names match in any case and an offset is added as a decimal number: "Error-8" is 8-8 = 0, and
// "debug+010" is -4+10 = 6, the leading zero not making it octal.
TEST_F(SlogTest, ParseLevelAcceptsNamesInAnyCaseWithOffsets) {
  struct Case {
    const char* in;
    slog::Level want;
  } cases[] = {{"DEBUG", -4}, {"info", 0}, {"Warn", 4}, {"ERROR", 8}, {"WARN+1", 5}, {"warn+2", 6},
               {"INFO-1", -1}, {"Error-8", 0}, {"debug+010", 6}, {"INFO+10", 10}};
  for (const auto& c : cases) {
    auto got = slog::ParseLevel(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Anything other than a known name, alone or followed by one signed integer, fails. The message
// embeds the whole input and, for a bad offset, the integer parser's message on the part from the
// sign onward.
TEST_F(SlogTest, ParseLevelRefusesOtherTextsWithTheParserMessage) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"verbose", "slog: level string \"verbose\": unknown name"},
      {"WARNING", "slog: level string \"WARNING\": unknown name"},
      {"", "slog: level string \"\": unknown name"},
      {"+2", "slog: level string \"+2\": unknown name"},
      {"INFO+", "slog: level string \"INFO+\": strconv.Atoi: parsing \"+\": invalid syntax"},
      {"INFO+x", "slog: level string \"INFO+x\": strconv.Atoi: parsing \"+x\": invalid syntax"},
      {"INFO-1-1", "slog: level string \"INFO-1-1\": strconv.Atoi: parsing \"-1-1\": invalid syntax"},
      {"INFO+99999999999999999999",
       "slog: level string \"INFO+99999999999999999999\": strconv.Atoi: parsing \"+99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = slog::ParseLevel(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The name used is the highest named level at or below the value, with the difference as the
// offset: -1 is 3 above DEBUG (-4), so DEBUG+3. Values under -4 still use DEBUG with a negative
// offset.
TEST_F(SlogTest, LevelStringIsRelativeToTheNamedLevelBelow) {
  struct Case {
    slog::Level in;
    const char* want;
  } cases[] = {{-8, "DEBUG-4"}, {-5, "DEBUG-1"}, {-4, "DEBUG"}, {-3, "DEBUG+1"}, {-1, "DEBUG+3"}, {0, "INFO"},
               {2, "INFO+2"},   {4, "WARN"},     {6, "WARN+2"},  {8, "ERROR"},    {10, "ERROR+2"}};
  for (const auto& c : cases) EXPECT_EQ(slog::LevelString(c.in), c.want) << c.in;
  // Every printed level parses back to itself.
  for (slog::Level l = -10; l <= 12; ++l) EXPECT_EQ(*slog::ParseLevel(slog::LevelString(l)), l);
}

TEST_F(SlogTest, TextLineQuotesOnlyWhatNeedsIt) {
  slog::Record r;
  r.time = at(1705312800, 120000000);
  r.level = 6;
  r.message = "disk almost full";
  r.attrs = {slog::String("path", "/var"), slog::Float("free", 1.5), slog::Duration("took", 90s),
             slog::Err("err", errors::New("no space left")), slog::String("empty", ""),
             slog::String("eq", "a=b"), slog::String("q", "q\"uote"), slog::String("tab", "tab\t"),
             slog::String("nbsp", "\u00a0"), slog::String("uni", "ünïcödé"), slog::String("back", "back\\slash"),
             slog::String("plain", "dash-and.dot/slash:colon"), slog::Int("n", -3), slog::Bool("ok", true),
             slog::Err("none", errors::Error())};
  EXPECT_EQ(slog::TextHandler::Format(r),
            "time=2024-01-15T10:00:00.120Z level=WARN+2 msg=\"disk almost full\" path=/var free=1.5 took=1m30s "
            "err=\"no space left\" empty=\"\" eq=\"a=b\" q=\"q\\\"uote\" tab=\"tab\\t\" nbsp=\"\\u00a0\" "
            "uni=ünïcödé back=back\\slash plain=dash-and.dot/slash:colon n=-3 ok=true none=<nil>\n");
}

TEST_F(SlogTest, JSONLineEscapesWithoutHTMLEscaping) {
  slog::Record r;
  r.time = at(1705312800, 0);
  r.level = slog::LevelInfo;
  r.message = "a<b>&\"c\"\n";
  r.attrs = {slog::String("ctl", std::string("\x01\x1f", 2)), slog::String("bad", "\xff"),
             slog::String("ls", "\u2028"), slog::Int("count", 3), slog::Duration("took", 1500ms),
             slog::Bool("ok", false), slog::Err("error", errors::New("boom")), slog::Float("small", 1e-7),
             slog::Float("x", 0.5)};
  EXPECT_EQ(slog::JSONHandler::Format(r),
            "{\"time\":\"2024-01-15T10:00:00Z\",\"level\":\"INFO\",\"msg\":\"a<b>&\\\"c\\\"\\n\","
            "\"ctl\":\"\\u0001\\u001f\",\"bad\":\"\\ufffd\",\"ls\":\"\\u2028\",\"count\":3,\"took\":1500000000,"
            "\"ok\":false,\"error\":\"boom\",\"small\":1e-7,\"x\":0.5}\n");
}

// With the minimum at WARN, Info is filtered out before anything is written, so the two kept
// records give exactly two Write calls.
TEST_F(SlogTest, HandlersDropRecordsBelowTheirLevelAndWriteOneLinePerRecord) {
  auto w = std::make_shared<CaptureWriter>();
  slog::Logger logger(std::make_shared<slog::TextHandler>(w, slog::HandlerOptions{slog::LevelWarn}));
  logger.Info("dropped");
  logger.Warn("kept", slog::String("k", "v"));
  logger.Error("also kept");
  EXPECT_EQ(w->writes, 2);
  EXPECT_NE(w->text.find("level=WARN msg=kept k=v\n"), std::string::npos) << w->text;
  EXPECT_EQ(w->text.find("dropped"), std::string::npos);
}

// SetDefault replaces the process-wide logger, so the free function Debug reaches this JSON
// handler, whose DEBUG minimum lets the record through.
TEST_F(SlogTest, SetDefaultRoutesTheFreeFunctions) {
  auto w = std::make_shared<CaptureWriter>();
  slog::SetDefault(slog::Logger(std::make_shared<slog::JSONHandler>(w, slog::HandlerOptions{slog::LevelDebug})));
  slog::Debug("Reading configuration file", slog::String("path", "image.yaml"));
  EXPECT_NE(w->text.find("\"level\":\"DEBUG\",\"msg\":\"Reading configuration file\",\"path\":\"image.yaml\"}\n"),
            std::string::npos)
      << w->text;
}

}  // namespace
