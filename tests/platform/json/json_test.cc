#include "platform/json/json.h"
#include "platform/json/dom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace json {
namespace {

std::string str(std::string_view s, EncodeOptions opts = {}) {
  std::string out;
  AppendString(out, s, opts);
  return out;
}

TEST(JsonStringTest, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x08\x0c", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"\x7f/é中", "\"\x7f/é中\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is three bad bytes
      {"\xc3", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
  EXPECT_EQ(str("<&>", {.escapeHTML = false}), "\"<&>\"");
  EXPECT_EQ(str("\xe2\x80\xa8", {.escapeHTML = false}), R"("\u2028")");
}

TEST(JsonFloatTest, GoNumberForms) {
  struct Case {
    double in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {3, "3"},       {0.1, "0.1"},        {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-7, "1e-7"}, {1e-6, "0.000001"},  {-0.0, "-0"},                    {123456789, "123456789"},
      {1.5e300, "1.5e+300"}, {-2.5e-10, "-2.5e-10"}, {-9223372036854775808.0, "-9223372036854776000"},
      {123456789012345678.0, "123456789012345680"}, {0.000123, "0.000123"}, {12.5, "12.5"}, {0, "0"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(AppendFloat(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  auto err = AppendFloat(out, std::nan(""));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: unsupported value: NaN");
  EXPECT_EQ(AppendFloat(out, HUGE_VAL).Message(), "json: unsupported value: +Inf");
}

TEST(JsonMarshalTest, IndentAndOrder) {
  nlohmann::ordered_json v = {
      {"name", "n"},
      {"list", nlohmann::ordered_json::array()},
      {"nilList", nullptr},
      {"m", {{"9", 5}, {"10", 4}}},
      {"nested", {{"z", nlohmann::ordered_json::object()}, {"a", nlohmann::ordered_json::array()}}},
  };
  auto ordered = MarshalIndent(v, "", "  ");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(*ordered,
            "{\n  \"name\": \"n\",\n  \"list\": [],\n  \"nilList\": null,\n  \"m\": {\n    \"9\": 5,\n"
            "    \"10\": 4\n  },\n  \"nested\": {\n    \"z\": {},\n    \"a\": []\n  }\n}");
  // nlohmann::json sorts keys byte-wise like Go's maps.
  nlohmann::json sorted = *Parse(*Marshal(v));
  EXPECT_EQ(*Marshal(sorted), R"({"list":[],"m":{"10":4,"9":5},"name":"n","nested":{"a":[],"z":{}},"nilList":null})");
  EXPECT_EQ(*MarshalIndent(nlohmann::json::array({1}), ">", "\t"), "[\n>\t1\n>]");
  EXPECT_EQ(*Marshal(nlohmann::json::binary({'h', 'i'})), "\"aGk=\"");
  auto nan = Marshal(nlohmann::json{{"x", std::nan("")}});
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

// The streaming writer on its own: separators after a refused float stay right,
// and the output may be taken away (flushed) between calls.
TEST(JsonWriterTest, LayoutSurvivesFlushesAndRefusedFloats) {
  std::string out, taken;
  Writer w(out, "", "  ", {.escapeHTML = false});
  w.BeginArray();
  w.BeginObject();
  w.Key("a<");
  EXPECT_TRUE(w.Float(HUGE_VAL));
  EXPECT_FALSE(w.Float(0.5));
  taken += out;
  out.clear();
  w.Key("e");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.Uint(18446744073709551615u);
  w.EndArray();
  taken += out;
  EXPECT_EQ(taken, "[\n  {\n    \"a<\": 0.5,\n    \"e\": {}\n  },\n  18446744073709551615\n]");

  std::string compact;
  Writer c(compact);
  c.BeginObject();
  c.Key("k");
  c.BeginArray();
  c.Null();
  c.Bool(false);
  c.Int(-3);
  c.String("&");
  c.EndArray();
  c.EndObject();
  EXPECT_EQ(compact, R"({"k":[null,false,-3,"\u0026"]})");
}

TEST(JsonParseTest, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"{}}", "invalid character '}' after top-level value"},
      {"{]", "invalid character ']' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"01", "invalid character '1' after top-level value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
    auto dom = ParseDOM(parser, c.in);
    ASSERT_FALSE(dom.ok()) << c.in;
    EXPECT_EQ(dom.error().Message(), c.want) << c.in;
  }
  // What Go takes and simdjson alone refuses comes out with Go's meaning.
  auto repaired = ParseDOM(parser, "{\"a\": \"x\xff\", \"b\": 123456789012345678901234567890}");
  ASSERT_TRUE(repaired.ok()) << repaired.error().Message();
  EXPECT_EQ(std::string_view((*repaired)["a"]), "x\xef\xbf\xbd");
  EXPECT_TRUE((*repaired)["b"].is_double());
  auto ok = ParseOrdered(" {\"z\": [1, 2.5, \"x\", true, null], \"a\": {}} ");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*Marshal(*ok), R"({"z":[1,2.5,"x",true,null],"a":{}})");
}


// Texts Go's decoder takes although they are not plain JSON for every reader:
// the parse keeps Go's meaning for them.
TEST(JsonParseTest, GoMeaningWhereReadersDisagree) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in, want;  // want: the value re-encoded, or the error
  };
  const std::vector<Case> cases = {
      // invalid UTF-8: one U+FFFD per byte
      {"\"a\xff" "b\"", "\"a" + R + "b\""},
      {"[\"\xed\xa0\x80\", \"\xc3\"]", "[\"" + R + R + R + "\",\"" + R + "\"]"},
      {R"("\ud800x")", "\"" + R + "x\""},  // escaped lone surrogates
      {R"("\udc00\ud800\u0041")", "\"" + R + R + "A\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},                // a pair stays one rune
      {"123456789012345678901234567890", "1.2345678901234568e+29"},  // beyond 64 bits: float
      {"[-9223372036854775809, 18446744073709551615]", "[-9223372036854776000,18446744073709551615]"},
      {"[1e-400, -0.0, 1E2]", "[0,-0,100]"},
      {"[1e400]", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},              // a repeated key keeps its last value
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
      continue;
    }
    auto out = Marshal(*r);
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(*out, c.want) << c.in;
  }
  // Ordered objects keep a repeated key at its first place.
  EXPECT_EQ(*Marshal(*ParseOrdered(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
  // Integers keep their exact type: non-negative ones unsigned, negative ones signed.
  auto nums = Parse("[0, 7, -7, 18446744073709551615, 2.5]");
  ASSERT_TRUE(nums.ok());
  EXPECT_TRUE((*nums)[1].is_number_unsigned());
  EXPECT_TRUE((*nums)[2].is_number_integer() && !(*nums)[2].is_number_unsigned());
  EXPECT_EQ((*nums)[3].get<uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*nums)[4].is_number_float());
}

// Go allows 10,000 levels of nesting; the parser must neither refuse less nor
// take more.
TEST(JsonParseTest, NestingDepthFollowsGo) {
  auto nested = [](size_t n, std::string_view inner) {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  auto deep = Parse(nested(5000, "1"));
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  EXPECT_TRUE(Parse(nested(10000, "1")).ok());
  for (size_t n : {10001, 10002, 20000}) {
    auto r = Parse(nested(n, "1"));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().Message(), "exceeded max depth") << n;
  }
  // The same limit for readers walking simdjson's document, also when the
  // deepest branch is not the first one.
  simdjson::dom::parser parser;
  EXPECT_TRUE(ParseDOM(parser, nested(10000, "1")).ok());
  for (std::string text : {nested(10001, "1"), "[[1]," + nested(10000, "[]") + "]"}) {
    auto r = ParseDOM(parser, text);
    ASSERT_FALSE(r.ok()) << text.size();
    EXPECT_EQ(r.error().Message(), "exceeded max depth") << text.size();
  }
  std::string objectsText;
  for (int i = 0; i < 3000; ++i) objectsText += "{\"k\":";
  objectsText += "null" + std::string(3000, '}');
  auto objects = Parse(objectsText);
  ASSERT_TRUE(objects.ok()) << objects.error().Message();
}

}  // namespace
}  // namespace json
