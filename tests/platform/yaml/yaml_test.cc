#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace yaml {
namespace {

using generic::Value;

std::string marshal(const Value& v) { return Marshal(v); }

Value S(const char* s) { return Value(s); }

Value M(std::vector<std::pair<std::string, Value>> entries) { return Value::MapOf(std::move(entries)); }
Value L(Value::ListType items) { return Value::ListOf(std::move(items)); }

// The value at `key` of a decoded map, or null.
Value at(const Result<Value>& doc, const std::string& key) {
  if (!doc.ok() || !doc->IsMap()) return Value();
  auto it = doc->AsMap().find(key);
  return it == doc->AsMap().end() ? Value() : it->second;
}

TEST(YamlQuotingTest, TextsAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // Would read back as another type: double quotes.
      {"true", "\"true\""}, {"True", "\"True\""}, {"FALSE", "\"FALSE\""}, {"yes", "\"yes\""}, {"y", "\"y\""},
      {"n", "\"n\""}, {"On", "\"On\""}, {"off", "\"off\""}, {"null", "\"null\""}, {"~", "\"~\""}, {"", "\"\""},
      {"123", "\"123\""}, {"-123", "\"-123\""}, {"+123", "\"+123\""}, {"0x1F", "\"0x1F\""}, {"0o17", "\"0o17\""},
      {"017", "\"017\""}, {"0b101", "\"0b101\""}, {"1_000", "\"1_000\""}, {"0755", "\"0755\""}, {"1_2", "\"1_2\""},
      {"1.5", "\"1.5\""}, {"1e3", "\"1e3\""}, {".inf", "\".inf\""}, {"-.Inf", "\"-.Inf\""}, {".nan", "\".nan\""},
      {"0.0", "\"0.0\""}, {"1.28", "\"1.28\""}, {"1.20", "\"1.20\""}, {"08", "\"08\""},
      {"2024-01-02", "\"2024-01-02\""}, {"2024-01-02T03:04:05Z", "\"2024-01-02T03:04:05Z\""},
      {"12:30", "\"12:30\""}, {"1:20:30", "\"1:20:30\""}, {"1:2", "\"1:2\""},
      // Cannot be written plain: single quotes.
      {" lead", "' lead'"}, {"trail ", "'trail '"}, {" ", "' '"}, {"true ", "'true '"}, {"#x", "'#x'"},
      {",a", "',a'"}, {"[a", "'[a'"}, {"&a", "'&a'"}, {"*a", "'*a'"}, {"!a", "'!a'"}, {"|a", "'|a'"},
      {">a", "'>a'"}, {"'a", "'''a'"}, {"\"a", "'\"a'"}, {"%a", "'%a'"}, {"@a", "'@a'"}, {"`a", "'`a'"},
      {"-", "'-'"}, {"- x", "'- x'"}, {"?", "'?'"}, {":", "':'"}, {"a: b", "'a: b'"}, {"a:", "'a:'"},
      {"a #b", "'a #b'"}, {"---", "'---'"}, {"...x", "'...x'"}, {" it's", "' it''s'"},
      // Control characters: double quotes with escapes.
      {"tab\there", "\"tab\\there\""}, {"\x01" "ctl", "\"\\x01ctl\""}, {"x\xC2\x85y", "\"x\\Ny\""},
      {"bell\a", "\"bell\\a\""}, {"\x01" "é", "\"\\x01é\""}, {"\xF0\x9F\x98\x80", "\"\\U0001F600\""},
      {"\xEF\xBB\xBF" "bom", "\"\\uFEFFbom\""}, {"nbsp\xC2\xA0x", "nbsp\xC2\xA0x"},
      // Plain.
      {"a:b", "a:b"}, {"a#b", "a#b"}, {"x,y", "x,y"}, {"-x", "-x"}, {"--", "--"}, {"-- x", "-- x"},
      {"a - b", "a - b"}, {"1.2.3", "1.2.3"}, {"v1.28.3", "v1.28.3"}, {"192.168.0.1", "192.168.0.1"},
      {"10.0.0.0/8", "10.0.0.0/8"}, {"2001:db8::1", "2001:db8::1"}, {"http://x.y/z?q=1", "http://x.y/z?q=1"},
      {"C:\\path", "C:\\path"}, {"it's", "it's"}, {"a\"b", "a\"b"}, {"=", "="}, {"<<", "<<"}, {"50G", "50G"},
      {"40Gi", "40Gi"}, {"1e", "1e"}, {"+", "+"}, {"~x", "~x"}, {"key=value", "key=value"},
      {"Ελλάδα", "Ελλάδα"}, {"2024-13-01", "2024-13-01"}, {"1e400", "1e400"},
      // Invalid UTF-8 is carried as base64.
      {"\xff\xfe", "!!binary //4="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshal(Value(c.in)), c.want + "\n") << "text: " << c.in;
    // Whatever the style, a YAML reader gets the same text back.
    if (c.want.rfind("!!binary", 0) != 0) {
      auto back = Unmarshal(marshal(M({{"k", Value(c.in)}})));
      ASSERT_TRUE(back.ok()) << c.in;
      EXPECT_EQ(at(back, "k"), Value(c.in)) << "round trip: " << c.in;
    }
    // Keys follow the same rules, but for "<<": a plain one is a merge to
    // YAML readers.
    const std::string key = c.in == "<<" ? "\"<<\"" : c.want;
    EXPECT_EQ(marshal(M({{c.in, 1}})), key + ": 1\n") << "key: " << c.in;
  }
}

TEST(YamlQuotingTest, MultiLineTexts) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a\nb", "k: |-\n    a\n    b\n"},
      {"a\nb\n", "k: |\n    a\n    b\n"},
      {"a\n\nb", "k: |-\n    a\n\n    b\n"},
      {" lead\nx", "k: |4-\n     lead\n    x\n"},
      {"\nx", "k: |4-\n\n    x\n"},
      {"\tt\n08", "k: |4-\n    \tt\n    08\n"},  // a reader refuses a tab where it looks for the indentation
      {"trailing \nspace", "k: \"trailing \\nspace\"\n"},
      {"a\n\n", "k: |+\n    a\n\n...\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshal(M({{"k", Value(c.in)}})), c.want) << c.in;
    auto back = Unmarshal(c.want);
    ASSERT_TRUE(back.ok()) << c.in;
    EXPECT_EQ(at(back, "k"), Value(c.in)) << "round trip: " << c.in;
  }
  EXPECT_EQ(marshal(Value("a\nb")), "|-\n    a\n    b\n");
  EXPECT_EQ(marshal(L({Value("a\nb"), S("c")})), "- |-\n  a\n  b\n- c\n");
  // Only a stream that ends in a "|+" block is closed with "...".
  EXPECT_EQ(marshal(M({{"a", Value("x\n\n")}, {"b", 1}})), "a: |+\n    x\n\nb: 1\n");
  EXPECT_EQ(marshal(L({Value("x\n\n"), L({})})), "- |+\n  x\n\n- []\n");
  // Keys beyond 128 bytes take the explicit form (a reader refuses implicit
  // keys beyond 1024 characters).
  const std::string longKey(1500, 'k');
  const Value nested = M({{longKey, M({{"a", 1}})}, {"z", S("x")}});
  EXPECT_EQ(marshal(nested), "? " + longKey + "\n:\n    a: 1\nz: x\n");
  auto back = Unmarshal(marshal(nested));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, nested);
  EXPECT_EQ(marshal(L({M({{longKey, S("v")}})})), "- ? " + longKey + "\n  : v\n");
  // A key cannot be a block: double quotes.
  EXPECT_EQ(marshal(M({{"a\nb", 1}})), "\"a\\nb\": 1\n");
}

TEST(YamlQuotingTest, TextsThatEveryReaderMustGetBack) {
  struct Case {
    Value doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Unicode line separators are escaped rather than written raw.
      {M({{"k", S("a\xE2\x80\xA8" "b")}}), "k: \"a\\Lb\"\n"},
      {M({{"k", S("x\ny\xE2\x80\xA9")}}), "k: \"x\\ny\\P\"\n"},
      // The indentation indicator matches where the content is.
      {L({S(" lead\nx")}), "- |2-\n   lead\n  x\n"},
      {L({M({{"k", S(" lead\nx")}})}), "- k: |2-\n     lead\n    x\n"},
      // Bytes that are not UTF-8 travel as base64.
      {M({{"k", S("\xff\xfe")}}), "k: !!binary //4=\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshal(c.doc), c.want);
    auto back = Unmarshal(c.want);
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.doc) << c.want;
  }
}

TEST(YamlLayoutTest, NestedBlocks) {
  Value item1 = M({{"a", 1}, {"b", L({S("x"), S("y")})}, {"c", M({{"d", 1}})}});
  Value doc = M({
      {"map", M({{"n", M({{"m", 1}})}, {"k", L({1, 2})}})},
      {"list", L({item1, S("s")})},
  });
  EXPECT_EQ(marshal(doc),
            "list:\n"
            "    - a: 1\n"
            "      b:\n"
            "        - x\n"
            "        - \"y\"\n"
            "      c:\n"
            "        d: 1\n"
            "    - s\n"
            "map:\n"
            "    k:\n"
            "        - 1\n"
            "        - 2\n"
            "    \"n\":\n"
            "        m: 1\n");
}

// Rows written field by field keep their order (the emitter does not sort).
TEST(YamlLayoutTest, SequenceOfMappingsInFieldOrder) {
  std::string out;
  Emitter e(out);
  e.BeginDocument();
  e.BeginSequence();
  e.BeginMapping();
  e.Key("name"), e.String("a");
  e.Key("version"), e.String("1.0");
  e.Key("tags"), e.BeginSequence(), e.String("t1"), e.String("t2"), e.EndSequence();
  e.Key("labels"), EmitValue(e, M({{"z", S("1")}, {"a", S("2")}}));
  e.Key("count"), e.Int(3);
  e.Key("ratio"), e.Float(0.5);
  e.Key("enabled"), e.Bool(true);
  e.Key("ptr"), e.String("x");
  e.EndMapping();
  e.BeginMapping();
  e.Key("name"), e.String("b");
  e.Key("tags"), e.BeginSequence(), e.EndSequence();
  e.Key("count"), e.Int(0);
  e.Key("ratio"), e.Float(2);
  e.Key("enabled"), e.Bool(false);
  e.Key("ptr"), e.Null();
  e.EndMapping();
  e.EndSequence();
  e.EndDocument();
  e.EndStream();
  EXPECT_EQ(out,
            "- name: a\n  version: \"1.0\"\n  tags:\n    - t1\n    - t2\n  labels:\n    a: \"2\"\n    z: \"1\"\n"
            "  count: 3\n  ratio: 0.5\n  enabled: true\n  ptr: x\n"
            "- name: b\n  tags: []\n  count: 0\n  ratio: 2\n  enabled: false\n  ptr: null\n");
}

TEST(YamlLayoutTest, ScalarsAndEmptyCollections) {
  EXPECT_EQ(marshal(Value()), "null\n");
  EXPECT_EQ(marshal(L({})), "[]\n");
  EXPECT_EQ(marshal(M({})), "{}\n");
  EXPECT_EQ(marshal(M({{"m", M({})}, {"s", L({})}})), "m: {}\ns: []\n");
  EXPECT_EQ(marshal(L({L({S("a"), S("b")}), L({})})), "- - a\n  - b\n- []\n");
  EXPECT_EQ(marshal(L({1e21, 1e-7, HUGE_VAL, -HUGE_VAL, static_cast<double>(NAN), -5, uint64_t{18446744073709551615u}})),
            "- 1e+21\n- 1e-07\n- .inf\n- -.inf\n- .nan\n- -5\n- 18446744073709551615\n");
}

TEST(YamlLayoutTest, NaturalKeyOrder) {
  std::vector<std::string> keys = {"empty", "big", "alpha", "a10", "a9", "Beta", "10", "9", "_"};
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  EXPECT_EQ(keys, (std::vector<std::string>{"_", "9", "10", "Beta", "a9", "a10", "alpha", "big", "empty"}));
}

TEST(YamlEncoderTest, SeveralDocuments) {
  Encoder enc;
  enc.Encode(M({{"a", 1}}));
  enc.Encode(L({S("x")}));
  enc.Encode(S("s"));
  EXPECT_EQ(enc.Close(), "a: 1\n---\n- x\n---\ns\n");
}

TEST(YamlDecodeTest, PlainScalarsTakeTheirTypes) {
  using K = Value::Kind;
  struct Case {
    std::string in;
    K kind;
  };
  const std::vector<Case> cases = {
      {"1", K::Int},       {"-1", K::Int},     {"+1", K::Int},      {"0x1F", K::Int},
      {"0o17", K::Int},    {"017", K::Int},    {"0b11", K::Int},    {"1_000", K::Int},
      {"9223372036854775808", K::Uint},        {"99999999999999999999", K::Float},
      {"1.5", K::Float},   {"1e3", K::Float},  {"1.", K::Float},    {".5", K::Float},
      {"01.5", K::Float},  {"0.0", K::Float},  {".inf", K::Float},  {"-.inf", K::Float},
      {".nan", K::Float},  {"true", K::Bool},  {"True", K::Bool},   {"TRUE", K::Bool},
      {"false", K::Bool},  {"yes", K::String}, {"on", K::String},   {"y", K::String},
      {"no", K::String},   {"off", K::String}, {"null", K::Null},   {"Null", K::Null},
      {"NULL", K::Null},   {"~", K::Null},     {"", K::Null},       {"2024-01-02", K::String},
      {"2024-01-02T03:04:05Z", K::String},     {"12:30", K::String}, {"1e", K::String},
      {"abc", K::String},
      // Go's ParseFloat takes underscores between digits of a text starting with ".".
      {".1_0", K::Float},  {"._1", K::String}, {".1__0", K::String}, {".1_", K::String},
      {"1e400", K::String}, {"+18446744073709551615", K::Float},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlain(c.in).kind(), c.kind) << c.in;
  EXPECT_EQ(ResolvePlain("0x1F").AsInt(), 31);
  EXPECT_EQ(ResolvePlain("017").AsInt(), 15);
  EXPECT_EQ(ResolvePlain("1_000").AsInt(), 1000);
  EXPECT_EQ(ResolvePlain(".1_0").AsFloat(), 0.1);
  EXPECT_EQ(ResolvePlain("2024-01-02"), Value("2024-01-02"));
}

// Timestamps stay texts in generic values; the forms yaml.v3 takes for one are
// written back in RFC 3339 form by those who ask for the time.
TEST(YamlDecodeTest, Timestamps) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"2024-01-02", "2024-01-02T00:00:00Z"},
      {"2024-03-05 9:08:09.5", "2024-03-05T09:08:09.5Z"},
      {"2024-03-05T07:08:09+02:00", "2024-03-05T07:08:09+02:00"},
      {"2024-3-5t07:08:09.123456789123Z", "2024-03-05T07:08:09.123456789Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Timestamp t;
    ASSERT_TRUE(ParseTimestamp(c.in, &t)) << c.in;
    EXPECT_EQ(t.Format(), c.want) << c.in;
  }
  for (const char* no : {"2023-02-29", "2024-13-01", "2024-01-02T03:04", "2024-01-02 03:04:05Z", "24-01-02", "2024-01-02x"}) {
    Timestamp t;
    EXPECT_FALSE(ParseTimestamp(no, &t)) << no;
  }
  auto doc = Unmarshal("d: 2024-01-02\nt: 2024-03-05 9:08:09.5\n");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(marshal(*doc), "d: \"2024-01-02\"\nt: \"2024-03-05 9:08:09.5\"\n");
}

TEST(YamlDecodeTest, DocumentsRoundTrip) {
  auto docs = UnmarshalAll("---\nkind: A\nx: 1\nq: '123'\nt: \"true\"\nl: [1, b]\n---\nkind: B\n...\n---\n# empty\n");
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 3u);
  const Value& a = (*docs)[0];
  EXPECT_EQ(a.AsMap().at("x"), Value(1));
  EXPECT_EQ(a.AsMap().at("q"), Value("123"));
  EXPECT_EQ(a.AsMap().at("t"), Value("true"));
  EXPECT_TRUE((*docs)[2].IsNull());
  EXPECT_EQ(marshal(a), "kind: A\nl:\n    - 1\n    - b\nq: \"123\"\nt: \"true\"\nx: 1\n");
  // Merge keys fill in what the mapping does not set; binary scalars are their bytes.
  auto merged = Unmarshal("b: &b {x: 1, y: 2}\nd:\n  <<: [*b, {z: 3}]\n  y: 4\nbin: !!binary aGk=\n");
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_EQ(at(merged, "d"), M({{"x", 1}, {"y", 4}, {"z", 3}}));
  EXPECT_EQ(at(merged, "bin"), Value("hi"));
}

TEST(YamlDecodeTest, Errors) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a: 1\na: 2\n", "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1"},
      {"a: \xff\n", "yaml: invalid leading UTF-8 octet"},
      {"? [a]\n: 1\n", "yaml: line 1: invalid map key: a key must be a scalar"},
      {"a: !!binary '#'\n", "yaml: line 1: cannot decode !!binary data"},
      {"a:\n  <<: 1\n", "yaml: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
  auto bad = Unmarshal("a: [1, 2\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("yaml: line ", 0), 0u) << bad.error().Message();
  // Input the parser would loop on forever.
  EXPECT_FALSE(UnmarshalAll(",a:0a").ok());
  auto empty = UnmarshalAll("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace yaml
