#include "platform/fields/yaml.h"

#include <gtest/gtest.h>

namespace {

struct Item {
  std::string Name;
  uint8_t Weight = 0;
};
struct Doc {
  std::string Title;
  int32_t Port = 0;
  int64_t Count = 0;
  bool On = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int64_t> Limits;
  std::vector<Item> Items;
  std::optional<Item> Extra;
  std::map<std::string, yaml::RawNode> Free;
};

}  // namespace

template <>
struct fields::Describe<Item> {
  static const Struct& Table() {
    static const Struct t("Item", "test.Item", {Field<&Item::Name>("name"), Field<&Item::Weight>("weight").OmitEmpty()});
    return t;
  }
};
template <>
struct fields::Describe<Doc> {
  static const Struct& Table() {
    static const Struct t("Doc", "test.Doc",
                          {Field<&Doc::Title>("title"), Field<&Doc::Port>("port").As("int"),
                           Field<&Doc::Count>("count").OmitEmpty(), Field<&Doc::On>("on").OmitEmpty(),
                           Field<&Doc::Ratio>("ratio").OmitEmpty(), Field<&Doc::Tags>("tags").OmitEmpty(),
                           Field<&Doc::Limits>("limits").OmitEmpty(), Field<&Doc::Items>("items").OmitEmpty(),
                           Field<&Doc::Extra>("extra").OmitEmpty(), Field<&Doc::Free>("free").OmitEmpty()});
    return t;
  }
};

namespace {

// Decodes `text` into `out` straight from the text, and a copy of `out` from
// the text's tree: the two must agree on the reading error, the decoding
// error and the record. Returns the reading error, else the decoding one.
errors::Error decode(std::string_view text, Doc& out) {
  Doc fromTree = out;
  fields::YAMLSource src;
  fields::YAMLTextDecode got = fields::DecodeYAMLText(text, out, src);
  auto tree = yaml::ReadFirst(text);
  if (!tree) {
    EXPECT_EQ(got.read.Message(), tree.error().Message());
    return got.read;
  }
  EXPECT_FALSE(got.read) << got.read.Message();
  EXPECT_EQ(got.root, tree->kind);
  errors::Error want = fields::DecodeYAML(*tree, fromTree);
  EXPECT_EQ(got.decode.Message(), want.Message());
  EXPECT_TRUE(yaml::SameContent(fields::EncodeYAMLTree(out), fields::EncodeYAMLTree(fromTree)));
  return got.decode;
}

TEST(FieldsYAML, ScalarsResolveAsYAMLv3ReadsThemAndTheTreeRoundTrips) {
  Doc d;
  auto err = decode(R"(title: 2024-01-02
port: 0x1F
count: 1_000
on: yes
ratio: 1e3
tags: [a, "b", 3]
limits: {cpu: 0o17, mem: 12}
items:
  - name: first
    weight: 200
  - {name: ~}
extra: {name: e}
free: {m: &x {k: [1, 'two']}, n: *x, s: !!binary aGk=}
unknown: {whatever: [1]}
)",
                    d);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d.Title, "2024-01-02") << "a text field takes any scalar as written";
  EXPECT_EQ(d.Port, 31);
  EXPECT_EQ(d.Count, 1000);
  EXPECT_TRUE(d.On);
  EXPECT_EQ(d.Ratio, 1000.0);
  EXPECT_EQ(d.Tags, (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_EQ(d.Limits, (std::map<std::string, int64_t>{{"cpu", 15}, {"mem", 12}}));
  ASSERT_EQ(d.Items.size(), 2u);
  EXPECT_EQ(d.Items[0].Weight, 200);
  EXPECT_EQ(d.Items[1].Name, "");
  ASSERT_TRUE(d.Extra);
  EXPECT_EQ(d.Extra->Name, "e");
  EXPECT_TRUE(d.Free.at("n").IsMapping()) << "aliases arrive expanded";

  // Encoding gives a tree in table order that decodes to the same record; free
  // values keep their tags, quoting and styles.
  yaml::RawNode tree = fields::EncodeYAMLTree(d);
  ASSERT_TRUE(tree.IsMapping());
  EXPECT_EQ(tree.children[0].value, "title");
  EXPECT_EQ(tree.children[2].value, "port");
  EXPECT_EQ(tree.children[3].value, "31");
  Doc again;
  ASSERT_FALSE(fields::DecodeYAML(tree, again));
  EXPECT_TRUE(yaml::SameContent(fields::EncodeYAMLTree(again), tree));
  EXPECT_TRUE(yaml::SameContent(again.Free.at("m"), d.Free.at("m")));
  EXPECT_EQ(again.Free.at("s").tag, "tag:yaml.org,2002:binary");
  EXPECT_TRUE(again.Free.at("m").flow);
}

TEST(FieldsYAML, EveryMismatchIsOneLineAndDecodingGoesOn) {
  Doc d;
  auto err = decode(R"(title: [x]
port: "8080"
count: 99999999999999999999.5
tags: {a: 1}
? [bad, key]
: 1
items:
  - name: a
    weight: 300
  - 7
extra: 5
limits: {cpu: lots}
on: maybe
ratio: fast
free: [1]
)",
                    d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!seq into string\n"
            "  line 2: cannot unmarshal !!str `8080` into int\n"
            "  line 3: cannot unmarshal !!float `99999999999999999999.5` into int64\n"
            "  line 4: cannot unmarshal !!map into []string\n"
            "  line 5: cannot unmarshal !!seq into string\n"
            "  line 9: cannot unmarshal !!int `300` into uint8\n"
            "  line 10: cannot unmarshal !!int `7` into test.Item\n"
            "  line 11: cannot unmarshal !!int `5` into test.Item\n"
            "  line 12: cannot unmarshal !!str `lots` into int64\n"
            "  line 13: cannot unmarshal !!str `maybe` into bool\n"
            "  line 14: cannot unmarshal !!str `fast` into float64\n"
            "  line 15: cannot unmarshal !!seq into map[string]interface {}");
  ASSERT_EQ(d.Items.size(), 2u);
  EXPECT_EQ(d.Items[0].Name, "a") << "fields after a mismatch are still read";

  // A null document, or null values, leave the record as it was.
  Doc keep;
  keep.Title = "kept";
  ASSERT_FALSE(decode("~\n", keep));
  ASSERT_FALSE(decode("title: ~\nport:\n", keep));
  ASSERT_FALSE(decode("", keep));
  EXPECT_EQ(keep.Title, "kept");
}

// Read straight from the text, the parts of the document the decode passes
// over are still read: their anchors serve later aliases, their syntax errors
// and broken limits fail the read, and a reading error wins over mismatches.
TEST(FieldsYAML, TextDecodeReadsWhatItSkipsAsTheTreeWould) {
  const std::string deep = "title: x\nunknown: " + std::string(10001, '[') + "\n";
  std::string bomb = "skip:\n  a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string p = "*" + std::string(1, static_cast<char>(c - 1));
    bomb += "  " + std::string(1, c) + ": &" + c + " [" + p + ", " + p + ", " + p + ", " + p + ", " + p + ", " + p +
            ", " + p + ", " + p + ", " + p + "]\n";
  }
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"anchors in skipped values", "unknown: {a: &t shared, b: &i {name: i, weight: 3}}\ntitle: *t\nitems: [*i, *i]\n",
       ""},
      {"anchored and aliased keys", "&k title: a\n*k : b\n? &m {x: 1}\n: 2\n? *m\n: 3\nport: 1\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string\n"
       "  line 3: cannot unmarshal !!map into string"},
      {"anchored root", "&r {title: t, items: [{name: n}]}\n", ""},
      {"root of another kind", "- 1\n- [2]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into test.Doc"},
      {"syntax error after mismatches", "title: [x]\nport: y\nitems:\n  - {name: a\n",
       "yaml: line 5: did not find expected ',' or '}'"},
      {"syntax error in a skipped value", "title: x\nunknown: [a, b\n",
       "yaml: line 3: did not find expected ',' or ']'"},
      {"depth in a skipped value", deep, "yaml: line 2: exceeded max depth of 10000"},
      {"aliasing in a skipped value", bomb, "yaml: document contains excessive aliasing"},
      {"unknown alias", "title: *none\n", "yaml: line 1: unknown anchor 'none' referenced"},
      {"free values whole", "free: {a: &x [1, {b: c}], n: *x, s: 'q', e: }\nitems: [{name: z}]\n", ""},
      {"later documents unread", "title: first\n---\ntitle: [second\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    EXPECT_EQ(decode(c.text, d).Message(), c.want);
  }
}

}  // namespace
