#include "runtime/component/output_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace component {
namespace {

struct RenderCase {
  std::string name;
  std::string format;
  std::vector<std::string> keys;
  std::vector<std::string> dynamicKeys;
  std::vector<std::vector<Value>> rows;
  std::string want;
};

std::string render(const RenderCase& c, std::vector<OutputWriterOption> opts = {}) {
  std::ostringstream out;
  auto w = NewOutputWriterWithOptions(out, c.format, opts, c.keys);
  if (!c.dynamicKeys.empty()) w->MarkDynamicKeys(c.dynamicKeys);
  for (const auto& r : c.rows) w->AddRow(r);
  w->Render();
  return out.str();
}

const std::vector<std::string> kReleaseKeys = {"NAME", "VERSION", "TYPE", "COMPATIBLE", "ACTIVE"};

std::map<std::string, Value> labels() { return {{"z", Value("1")}, {"a", Value("2")}}; }

TEST(OutputWriterTest, RendersEachFormat) {
  const std::string hundredLetters(100, 'x');
  std::string hundredWords;  // 20 words of four letters: 99 columns
  for (int i = 0; i < 20; ++i) hundredWords += (i ? " " : "") + std::string("word");
  // The least-ragged split fills the first line (79 columns); the last line is free.
  std::string sixteenWords = hundredWords.substr(0, 79), fourWords = hundredWords.substr(80);
  const std::vector<RenderCase> cases = {
      // No rows.
      {"json no rows", "json", kReleaseKeys, {}, {}, "[]"},
      {"yaml no rows", "yaml", kReleaseKeys, {}, {}, "[]\n"},
      {"table no rows prints the header", "table", {"NAME", "VERSION"}, {}, {}, "  NAME  VERSION  \n"},
      {"listtable no rows", "listtable", {"NAME"}, {}, {}, "  NAME:        \n"},
      // Unknown names select the table.
      {"upper-case JSON is a table", "JSON", {"NAME"}, {}, {{"a"}}, "  NAME  \n  a     \n"},
      {"empty format is a table", "", {"NAME"}, {}, {{"a"}}, "  NAME  \n  a     \n"},
      // Sorted keys and HTML escaping.
      {"json keys sorted, & escaped", "json", kReleaseKeys, {}, {{"a&b", "v1.2", "", true, false}},
       "[\n  {\n    \"active\": false,\n    \"compatible\": true,\n    \"name\": \"a\\u0026b\",\n"
       "    \"type\": \"\",\n    \"version\": \"v1.2\"\n  }\n]"},
      {"yaml keys sorted, ambiguous texts quoted", "yaml", kReleaseKeys, {}, {{"a&b", "1.20", "", "True", false}},
       "- active: false\n  compatible: \"True\"\n  name: a&b\n  type: \"\"\n  version: \"1.20\"\n"},
      {"table aligns columns", "table", {"NAME", "VERSION"}, {}, {{"v1.28.3", "1"}, {"a", "v2"}},
       "  NAME     VERSION  \n  v1.28.3  1        \n  a        v2       \n"},
      // Dynamic columns: dropped from the table only.
      {"dynamic empty column dropped", "table", {"NAME", "EXTRA", "VERSION"}, {"EXTRA"}, {{"a", "", "1"}, {"bb", "", "2"}},
       "  NAME  VERSION  \n  a     1        \n  bb    2        \n"},
      {"dynamic column kept when a value is set", "table", {"NAME", "EXTRA"}, {"EXTRA"}, {{"a", ""}, {"b", "x"}},
       "  NAME  EXTRA  \n  a            \n  b     x      \n"},
      {"dynamic column kept for a non-text value", "table", {"NAME", "EXTRA"}, {"EXTRA"}, {{"a", 0}},
       "  NAME  EXTRA  \n  a     0      \n"},
      {"dynamic column dropped with no rows", "table", {"NAME", "EXTRA"}, {"EXTRA"}, {}, "  NAME  \n"},
      {"dynamic column stays in json", "json", {"NAME", "EXTRA"}, {"EXTRA"}, {{"a", ""}},
       "[\n  {\n    \"extra\": \"\",\n    \"name\": \"a\"\n  }\n]"},
      // Wide and wrapped cells.
      {"long word widens its column", "table", {"N", "V"}, {}, {{hundredLetters, "1"}},
       "  N" + std::string(99, ' ') + "  V  \n  " + hundredLetters + "  1  \n"},
      {"long text wraps, other cells blank", "table", {"N", "V"}, {}, {{hundredWords, "1"}},
       "  N" + std::string(79, ' ') + "  V  \n" +
           "  " + sixteenWords + " " + "  1  \n" + "  " + fourWords + std::string(61, ' ') + "     \n"},
      {"line break in a cell is a blank", "table", {"N"}, {}, {{"a\nb"}}, "  N    \n  a b  \n"},
      {"wide characters count two", "table", {"NAME", "V"}, {}, {{"日本", "1"}, {"abcde", "2"}},
       "  NAME   V  \n  日本   1  \n  abcde  2  \n"},
      // Headers.
      {"header formatting", "table", {"os_type", "v1.2", "a.b"}, {}, {}, "  OS TYPE  V1.2  A B  \n"},
      // List table.
      {"listtable joins values", "listtable", {"NAME", "VERSION"}, {}, {{"v1", 1}, {"v2"}},
       "  NAME:        v1, v2\n  VERSION:     1\n"},
      {"listtable long name widens the label", "listtable", {"COMPATIBLE"}, {}, {{true}},
       "  COMPATIBLE:    true\n"},
      // Values of every kind.
      {"table prints default forms", "table", {"A", "B", "C", "D", "E", "F", "G"}, {},
       {{Value(), 1.5, true, std::vector<std::string>{"a", "b"}, labels(), -7, 1e21}},
       "  A      B    C     D      E             F   G      \n"
       "  <nil>  1.5  true  [a b]  map[a:2 z:1]  -7  1e+21  \n"},
      {"json of every kind", "json", {"A", "B", "C", "D", "E", "F"}, {},
       {{Value(), 1.5, true, std::vector<std::string>{"a", "b"}, labels(), 1e21}},
       "[\n  {\n    \"a\": null,\n    \"b\": 1.5,\n    \"c\": true,\n    \"d\": [\n      \"a\",\n      \"b\"\n    ],\n"
       "    \"e\": {\n      \"a\": \"2\",\n      \"z\": \"1\"\n    },\n    \"f\": 1e+21\n  }\n]"},
      {"yaml of every kind", "yaml", {"A", "B", "C", "D", "E", "F"}, {},
       {{Value(), 1.5, true, std::vector<std::string>{"a", "yes"}, labels(), std::vector<int>{}}},
       "- a: null\n  b: 1.5\n  c: true\n  d:\n    - a\n    - \"yes\"\n  e:\n    a: \"2\"\n    z: \"1\"\n  f: []\n"},
      {"json of an unencodable value is the error", "json", {"A"}, {}, {{std::nan("")}},
       "json: unsupported value: NaN"},
      // Document shape.
      {"short rows lack names, extra values ignored", "json", {"NAME", "VERSION"}, {}, {{"a"}, {"b", "1", "x"}},
       "[\n  {\n    \"name\": \"a\"\n  },\n  {\n    \"name\": \"b\",\n    \"version\": \"1\"\n  }\n]"},
      {"blank in a name becomes _", "yaml", {"OS TYPE"}, {}, {{"linux"}}, "- os_type: linux\n"},
      {"later duplicate column wins", "json", {"NAME", "name"}, {}, {{"a", "b"}},
       "[\n  {\n    \"name\": \"b\"\n  }\n]"},
      {"row with no keys is an empty object", "yaml", {}, {}, {{}}, "- {}\n"},
      {"multi-line text in yaml", "yaml", {"NOTE"}, {}, {{"a\nb"}}, "- note: |-\n    a\n    b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c), c.want) << c.name;
  }
}

TEST(OutputWriterTest, AutoStringifyTurnsValuesIntoTexts) {
  RenderCase c{"", "json", {"N", "L"}, {}, {{1, std::vector<int>{1, 2}}}, ""};
  EXPECT_EQ(render(c, {WithAutoStringify()}), "[\n  {\n    \"l\": \"[1 2]\",\n    \"n\": \"1\"\n  }\n]");
}

TEST(OutputWriterTest, RowsAreCopiedAndKeysCanBeReplaced) {
  std::ostringstream out;
  auto w = NewOutputWriter(out, "table", "OLD");
  std::vector<Value> row{"a"};
  w->AddRow(row);
  row[0] = "changed";
  w->SetKeys("NAME", "VERSION");
  w->AddRow("b", "2");
  w->Render();
  EXPECT_EQ(out.str(), "  NAME  VERSION  \n  a              \n  b     2        \n");
}

// A stream buffer whose writes all fail, like a closed pipe.
struct FailingBuf : std::streambuf {
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(OutputWriterTest, FailedStreamsAreIgnored) {
  for (const char* format : {"table", "json", "yaml", "listtable"}) {
    std::ostringstream bad;
    bad.setstate(std::ios::badbit);
    auto w = NewOutputWriter(bad, format, "NAME");
    w->AddRow("a");
    w->Render();
    EXPECT_EQ(bad.str(), "") << format;

    FailingBuf buf;
    std::ostream throwing(&buf);
    throwing.exceptions(std::ios::badbit | std::ios::failbit);
    auto w2 = NewOutputWriter(throwing, format, "NAME");
    w2->AddRow("a");
    EXPECT_NO_THROW(w2->Render()) << format;
  }
}

TEST(WrapWordsTest, MinimumRaggedness) {
  // Greedy filling gives "aaa bb" / "cc" / "ddddd" (gaps 0 and 4); the
  // least-ragged split is "aaa" / "bb cc" / "ddddd" (gaps 3 and 1).
  EXPECT_EQ(WrapWords("aaa bb cc ddddd", 6), (std::vector<std::string>{"aaa", "bb cc", "ddddd"}));
  EXPECT_EQ(WrapWords("a b c d e f", 5), (std::vector<std::string>{"a b c", "d e f"}));
  EXPECT_EQ(WrapWords("xx yyyyyyyy z", 4), (std::vector<std::string>{"xx", "yyyyyyyy", "z"}));
  EXPECT_EQ(WrapWords("", 10), (std::vector<std::string>{""}));
}

TEST(DisplayWidthTest, CountsColumns) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("日本語"), 6u);
  EXPECT_EQ(DisplayWidth("e\u0301"), 1u);               // combining accent
  EXPECT_EQ(DisplayWidth("\033[1mbold\033[0m"), 4u);  // colour sequences
  EXPECT_EQ(DisplayWidth("Ελλάδα"), 6u);
}

TEST(ValueTest, DefaultTextForm) {
  EXPECT_EQ(Value().String(), "<nil>");
  EXPECT_EQ(Value(2.5).String(), "2.5");
  EXPECT_EQ(Value(1e21).String(), "1e+21");
  EXPECT_EQ(Value(uint64_t{18446744073709551615u}).String(), "18446744073709551615");
  EXPECT_EQ(Value(std::vector<Value>{1, "a", Value(), 2.5, true}).String(), "[1 a <nil> 2.5 true]");
  EXPECT_EQ(Value::MapOf({{"z", 1}, {"a", 2}, {"z", 3}}).String(), "map[a:2 z:3]");
  EXPECT_EQ(strfmt::Sprintf("%q", Value("x")), "\"x\"");
}

}  // namespace
}  // namespace component
