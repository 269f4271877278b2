#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace yaml {
namespace {

std::string marshal(const Node& n) {
  auto r = Marshal(n);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

Node S(const char* s) { return Node::String(s); }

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
    EXPECT_EQ(marshal(Node::String(c.in)), c.want + "\n") << "text: " << c.in;
    // Whatever the style, a YAML reader gets the same text back.
    if (c.want.rfind("!!binary", 0) != 0) {
      auto back = Unmarshal(marshal(Node::Mapping({{"k", Node::String(c.in)}})));
      ASSERT_TRUE(back.ok()) << c.in;
      EXPECT_EQ(*back->Find("k"), Node::String(c.in)) << "round trip: " << c.in;
    }
    // Keys follow the same rules, but for "<<": a plain one is a merge to
    // YAML readers.
    const std::string key = c.in == "<<" ? "\"<<\"" : c.want;
    EXPECT_EQ(marshal(Node::Mapping({{c.in, Node::Int(1)}})), key + ": 1\n") << "key: " << c.in;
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
    EXPECT_EQ(marshal(Node::Mapping({{"k", Node::String(c.in)}})), c.want) << c.in;
    auto back = Unmarshal(c.want);
    ASSERT_TRUE(back.ok()) << c.in;
    EXPECT_EQ(*back->Find("k"), Node::String(c.in)) << "round trip: " << c.in;
  }
  EXPECT_EQ(marshal(Node::String("a\nb")), "|-\n    a\n    b\n");
  EXPECT_EQ(marshal(Node::Sequence({Node::String("a\nb"), S("c")})), "- |-\n  a\n  b\n- c\n");
  // Only a stream that ends in a "|+" block is closed with "...".
  EXPECT_EQ(marshal(Node::Mapping({{"a", Node::String("x\n\n")}, {"b", Node::Int(1)}})), "a: |+\n    x\n\nb: 1\n");
  EXPECT_EQ(marshal(Node::Sequence({Node::String("x\n\n"), Node::Sequence()})), "- |+\n  x\n\n- []\n");
  // A key cannot be a block: double quotes.
  EXPECT_EQ(marshal(Node::Mapping({{"a\nb", Node::Int(1)}})), "\"a\\nb\": 1\n");
}

TEST(YamlQuotingTest, TextsThatEveryReaderMustGetBack) {
  struct Case {
    Node doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Unicode line separators are escaped rather than written raw.
      {Node::Mapping({{"k", S("a\xE2\x80\xA8" "b")}}), "k: \"a\\Lb\"\n"},
      {Node::Mapping({{"k", S("x\ny\xE2\x80\xA9")}}), "k: \"x\\ny\\P\"\n"},
      // The indentation indicator matches where the content is.
      {Node::Sequence({S(" lead\nx")}), "- |2-\n   lead\n  x\n"},
      {Node::Sequence({Node::Mapping({{"k", S(" lead\nx")}})}), "- k: |2-\n     lead\n    x\n"},
      // Bytes that are not UTF-8 travel as base64.
      {Node::Mapping({{"k", S("\xff\xfe")}}), "k: !!binary //4=\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshal(c.doc), c.want);
    auto back = Unmarshal(c.want);
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().Message();
    EXPECT_EQ(*back, c.doc) << c.want;
  }
}

TEST(YamlLayoutTest, NestedBlocks) {
  Node item1 = Node::Mapping({{"a", Node::Int(1)},
                              {"b", Node::Sequence({S("x"), S("y")})},
                              {"c", Node::Mapping({{"d", Node::Int(1)}})}});
  Node doc = Node::Mapping({
      {"map", Node::Mapping({{"n", Node::Mapping({{"m", Node::Int(1)}})},
                             {"k", Node::Sequence({Node::Int(1), Node::Int(2)})}})},
      {"list", Node::Sequence({item1, S("s")})},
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

TEST(YamlLayoutTest, SequenceOfMappingsInFieldOrder) {
  auto item = [](std::vector<Node::Entry> e) { return Node::Mapping(std::move(e), /*keepOrder=*/true); };
  Node doc = Node::Sequence({
      item({{"name", S("a")},
            {"version", S("1.0")},
            {"tags", Node::Sequence({S("t1"), S("t2")})},
            {"labels", Node::Mapping({{"z", S("1")}, {"a", S("2")}})},
            {"count", Node::Int(3)},
            {"ratio", Node::Float(0.5)},
            {"enabled", Node::Bool(true)},
            {"ptr", S("x")}}),
      item({{"name", S("b")},
            {"tags", Node::Sequence()},
            {"count", Node::Int(0)},
            {"ratio", Node::Float(2)},
            {"enabled", Node::Bool(false)},
            {"ptr", Node::Null()}}),
  });
  EXPECT_EQ(marshal(doc),
            "- name: a\n  version: \"1.0\"\n  tags:\n    - t1\n    - t2\n  labels:\n    a: \"2\"\n    z: \"1\"\n"
            "  count: 3\n  ratio: 0.5\n  enabled: true\n  ptr: x\n"
            "- name: b\n  tags: []\n  count: 0\n  ratio: 2\n  enabled: false\n  ptr: null\n");
}

TEST(YamlLayoutTest, ScalarsAndEmptyCollections) {
  EXPECT_EQ(marshal(Node()), "null\n");
  EXPECT_EQ(marshal(Node::Sequence()), "[]\n");
  EXPECT_EQ(marshal(Node::Mapping()), "{}\n");
  EXPECT_EQ(marshal(Node::Mapping({{"m", Node::Mapping()}, {"s", Node::Sequence()}})), "m: {}\ns: []\n");
  EXPECT_EQ(marshal(Node::Sequence({Node::Sequence({S("a"), S("b")}), Node::Sequence()})), "- - a\n  - b\n- []\n");
  EXPECT_EQ(marshal(Node::Sequence({Node::Float(1e21), Node::Float(1e-7), Node::Float(HUGE_VAL),
                                    Node::Float(-HUGE_VAL), Node::Float(NAN), Node::Int(-5),
                                    Node::Uint(18446744073709551615u)})),
            "- 1e+21\n- 1e-07\n- .inf\n- -.inf\n- .nan\n- -5\n- 18446744073709551615\n");
}

TEST(YamlLayoutTest, NaturalKeyOrder) {
  std::vector<std::string> keys = {"empty", "big", "alpha", "a10", "a9", "Beta", "10", "9", "_"};
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  EXPECT_EQ(keys, (std::vector<std::string>{"_", "9", "10", "Beta", "a9", "a10", "alpha", "big", "empty"}));
}

TEST(YamlEncoderTest, SeveralDocuments) {
  Encoder enc;
  ASSERT_FALSE(enc.Encode(Node::Mapping({{"a", Node::Int(1)}})));
  ASSERT_FALSE(enc.Encode(Node::Sequence({S("x")})));
  ASSERT_FALSE(enc.Encode(S("s")));
  EXPECT_EQ(enc.Close(), "a: 1\n---\n- x\n---\ns\n");
}

TEST(YamlDecodeTest, PlainScalarsTakeTheirTypes) {
  using K = Node::Kind;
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
      {"NULL", K::Null},   {"~", K::Null},     {"", K::Null},       {"2024-01-02", K::Timestamp},
      {"2024-01-02T03:04:05Z", K::Timestamp},  {"12:30", K::String}, {"1e", K::String},
      {"abc", K::String},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePlain(c.in).kind(), c.kind) << c.in;
  EXPECT_EQ(ResolvePlain("0x1F").AsInt(), 31);
  EXPECT_EQ(ResolvePlain("017").AsInt(), 15);
  EXPECT_EQ(ResolvePlain("1_000").AsInt(), 1000);
}

TEST(YamlDecodeTest, DocumentsRoundTrip) {
  auto docs = UnmarshalAll("---\nkind: A\nx: 1\nq: '123'\nt: \"true\"\nl: [1, b]\n---\nkind: B\n...\n---\n# empty\n");
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 3u);
  const Node& a = (*docs)[0];
  EXPECT_EQ(a.Find("x")->AsInt(), 1);
  EXPECT_EQ(*a.Find("q"), Node::String("123"));
  EXPECT_EQ(*a.Find("t"), Node::String("true"));
  EXPECT_TRUE((*docs)[2].IsNull());
  EXPECT_EQ(marshal(a), "kind: A\nl:\n    - 1\n    - b\nq: \"123\"\nt: \"true\"\nx: 1\n");

  auto ts = Unmarshal("d: 2024-01-02\nt: 2024-03-05 9:08:09.5\nz: 2024-03-05T07:08:09+02:00\n");
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(marshal(*ts), "d: 2024-01-02T00:00:00Z\nt: 2024-03-05T09:08:09.5Z\nz: 2024-03-05T07:08:09+02:00\n");
}

TEST(YamlDecodeTest, Errors) {
  auto dup = Unmarshal("a: 1\na: 2\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1");
  auto bad = Unmarshal("a: [1, 2\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("yaml: line ", 0), 0u) << bad.error().Message();
  // Input the parser would loop on forever, and bytes that are not UTF-8.
  EXPECT_FALSE(UnmarshalAll(",a:0a").ok());
  auto notText = Unmarshal("a: \xff\n");
  ASSERT_FALSE(notText.ok());
  EXPECT_EQ(notText.error().Message(), "yaml: invalid leading UTF-8 octet");
  auto empty = UnmarshalAll("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace yaml
