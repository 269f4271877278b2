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

yaml::RawNode read(std::string_view text) {
  auto doc = yaml::ReadFirst(text);
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc ? *doc : yaml::RawNode{};
}

TEST(FieldsYAML, ScalarsResolveAsYAMLv3ReadsThemAndTheTreeRoundTrips) {
  Doc d;
  auto err = fields::DecodeYAML(read(R"(title: 2024-01-02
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
)"),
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
  auto err = fields::DecodeYAML(read(R"(title: [x]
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
)"),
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
  ASSERT_FALSE(fields::DecodeYAML(read("~\n"), keep));
  ASSERT_FALSE(fields::DecodeYAML(read("title: ~\nport:\n"), keep));
  EXPECT_EQ(keep.Title, "kept");
}

}  // namespace
