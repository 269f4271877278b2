/*
 * Tests tables that describe struct members and the JSON decoding and encoding driven by them.
 * Each Describe specialization returns a Struct naming the type and listing its Field entries with
 * their JSON keys and OmitEmpty flags; Outer also has an Inline member whose keys sit at its own
 * level, and Outer matches keys case-insensitively. decode parses text with simdjson and runs
 * DecodeJSON, optionally with an Only selection, and encode writes the value back through
 * json::Writer. The tests cover output order, null handling, error texts naming the failing field,
 * member selection and exact key matching.
 */
#include <gtest/gtest.h>

#include "platform/fields/json.h"

namespace {

// Priority is OmitEmpty, so an encoded Inner drops it when it is zero, as the expected
// {"name":"b"} shows.
struct Inner {
  std::string Name;
  int32_t Priority = 0;
};
struct Base {
  std::string Kind;
};
// Embedded is inlined, so its kind key appears among Outer's own keys. The other members cover
// string, bool, unsigned, floating, slice, map, optional and raw JSON values.
struct Outer {
  struct Base Embedded;
  std::string Title;
  bool On = false;
  uint16_t Port = 0;
  double Ratio = 0;
  std::vector<Inner> Items;
  std::map<std::string, std::string> Labels;
  std::optional<Inner> Extra;
  fields::RawJSON Any;
};

// Keys of the lengths the lookup compares differently (bytes, overlapping
// 4- and 8-byte words, longer), each with a twin differing in one byte.
struct Keys {
  std::string k1, k3a, k3b, k4a, k4b, k7a, k7b, k8a, k8b, k12a, k12b, k16a, k16b, k17a, k17b;
};

}  // namespace

template <>
struct fields::Describe<Keys> {
  static const Struct& Table() {
    static const Struct t(
        "Keys", "test.Keys",
        {Field<&Keys::k1>("k"), Field<&Keys::k3a>("abc"), Field<&Keys::k3b>("abd"), Field<&Keys::k4a>("abcd"),
         Field<&Keys::k4b>("xbcd"), Field<&Keys::k7a>("abcdefg"), Field<&Keys::k7b>("abcdxfg"),
         Field<&Keys::k8a>("abcdefgh"), Field<&Keys::k8b>("abcdefgx"), Field<&Keys::k12a>("abcdefghijkl"),
         Field<&Keys::k12b>("abcdexghijkl"), Field<&Keys::k16a>("abcdefghijklmnop"),
         Field<&Keys::k16b>("xbcdefghijklmnop"), Field<&Keys::k17a>("abcdefghijklmnopq"),
         Field<&Keys::k17b>("abcdefghijklmnoxq")});
    return t;
  }
};

template <>
struct fields::Describe<Inner> {
  static const Struct& Table() {
    static const Struct t("Inner", "test.Inner",
                          {Field<&Inner::Name>("name"), Field<&Inner::Priority>("priority").OmitEmpty()});
    return t;
  }
};
template <>
struct fields::Describe<Base> {
  static const Struct& Table() {
    static const Struct t("Base", "test.Base", {Field<&Base::Kind>("kind").OmitEmpty()});
    return t;
  }
};
template <>
struct fields::Describe<Outer> {
  static const Struct& Table() {
    // CaseInsensitive lets TITLE match title; when both keys appear, the later one in the document
    // wins.
    static const Struct t = Struct("Outer", "test.Outer",
                                   {Inline<&Outer::Embedded>(), Field<&Outer::Title>("title"),
                                    Field<&Outer::On>("on").OmitEmpty(), Field<&Outer::Port>("port").OmitEmpty(),
                                    Field<&Outer::Ratio>("ratio").OmitEmpty(), Field<&Outer::Items>("items").OmitEmpty(),
                                    Field<&Outer::Labels>("labels").OmitEmpty(),
                                    Field<&Outer::Extra>("extra").OmitEmpty(), Field<&Outer::Any>("any").OmitEmpty()})
                                .CaseInsensitive();
    return t;
  }
};

namespace {

errors::Error decode(std::string_view text, Outer& out, const fields::Only* keep = nullptr) {
  // The parser is static and reused, and a dom element points into the parser's buffer, so each
  // element is used only before the next parse.
  static simdjson::dom::parser parser;
  simdjson::padded_string p(text);
  simdjson::dom::element e;
  EXPECT_EQ(parser.parse(p).get(e), simdjson::SUCCESS) << text;
  // With no selection every member is stored. With one, only the listed keys are stored, though
  // every member is still type-checked.
  return keep ? fields::DecodeJSON(e, out, *keep) : fields::DecodeJSON(e, out);
}

std::string encode(const Outer& o) {
  std::string s;
  json::Writer w(s);
  EXPECT_FALSE(fields::EncodeJSON(w, o));
  return s;
}

TEST(FieldsJSON, DecodesInDocumentOrderAndEncodesBackInTableOrder) {
  Outer o;
  errors::Error err = decode(R"({"TITLE": "t", "title": "exact", "kind": "K", "unknown": [1, {"x": 2}],
      "items": [{"name": "a", "priority": 2}, {"name": "b"}], "labels": {"z": "1", "a": null},
      "extra": {"name": "e"}, "any": {"b": [1, true], "a": "s"}, "port": 8080, "ratio": 0.5, "on": true})",
                             o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.Title, "exact");  // the later duplicate (here matched case-insensitively first) wins
  // Output follows table order, not document order: kind comes first from the inlined Base. The
  // unknown key is skipped, the null label becomes an empty string, the std::map writes labels
  // sorted by key, and any keeps its raw text as written.
  EXPECT_EQ(encode(o),
            R"({"kind":"K","title":"exact","on":true,"port":8080,"ratio":0.5,"items":[{"name":"a","priority":2},)"
            R"({"name":"b"}],"labels":{"a":"","z":"1"},"extra":{"name":"e"},"any":{"b":[1,true],"a":"s"}})");
  // null empties slices, maps and optionals and leaves scalars.
  ASSERT_FALSE(decode(R"({"items": null, "labels": null, "extra": null, "title": null})", o));
  // Decoding into the same o does not reset it, so scalars keep their earlier values, while items,
  // labels and extra are now empty and omitted.
  EXPECT_EQ(encode(o), R"({"kind":"K","title":"exact","on":true,"port":8080,"ratio":0.5,"any":{"b":[1,true],"a":"s"}})");
}

TEST(FieldsJSON, FirstMismatchInDocumentOrderNamesTheField) {
  // The path in a message is the innermost struct's type name followed by the dotted keys from the
  // top, so name inside an element of items reads Inner.items.name. 3000000000 exceeds int32 and
  // -1 does not fit uint16. Only the first mismatch is reported, so the bad on in the first case
  // goes unmentioned.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"title": 5, "on": "x"})", "json: cannot unmarshal number into Go struct field Outer.title of type string"},
      {R"({"items": [{"name": "a"}, {"name": [1]}]})",
       "json: cannot unmarshal array into Go struct field Inner.items.name of type string"},
      {R"({"items": [{"priority": 3000000000}]})",
       "json: cannot unmarshal number into Go struct field Inner.items.priority of type int32"},
      {R"({"port": -1})", "json: cannot unmarshal number into Go struct field Outer.port of type uint16"},
      {R"({"labels": {"a": 1}})", "json: cannot unmarshal number into Go struct field Outer.labels of type string"},
      {R"({"items": {}})", "json: cannot unmarshal object into Go struct field Outer.items of type []test.Inner"},
      {R"({"extra": "s"})", "json: cannot unmarshal string into Go struct field Outer.extra of type test.Inner"},
      {R"({"kind": true})", "json: cannot unmarshal bool into Go struct field Outer.kind of type string"},
      {R"([])", "json: cannot unmarshal array into Go value of type test.Outer"},
  };
  // Members that are not kept are checked all the same.
  const fields::Only keepTitle{"title"}, keepSome{"items.priority", "labels", "kind"};
  for (const auto& c : cases) {
    for (const fields::Only* keep : {static_cast<const fields::Only*>(nullptr), &keepTitle, &keepSome}) {
      Outer o;
      errors::Error err = decode(c.json, o, keep);
      ASSERT_TRUE(err) << c.json;
      EXPECT_EQ(err.Message(), c.want) << c.json;
    }
  }
}

TEST(FieldsJSON, KeepsOnlyTheSelectedMembers) {
  const std::string doc = R"({"kind": "K", "title": "t", "on": true, "port": 80, "items": [{"name": "a", "priority": 2}],
      "labels": {"a": "1"}, "extra": {"name": "e", "priority": 1}, "any": [1]})";
  // Selecting extra.priority creates extra but fills only priority, so name stays empty. Title is
  // not OmitEmpty, so it is written even when not selected. Selecting items along with items.name
  // keeps whole elements, priority included.
  struct Case {
    fields::Only keep;
    std::string want;
  } cases[] = {
      {{"title", "items.name"}, R"({"title":"t","items":[{"name":"a"}]})"},
      {{"extra.priority", "labels", "kind"}, R"({"kind":"K","title":"","labels":{"a":"1"},"extra":{"name":"","priority":1}})"},
      {{"items", "items.name", "on", "any"}, R"({"title":"","on":true,"items":[{"name":"a","priority":2}],"any":[1]})"},
  };
  for (const auto& c : cases) {
    Outer o;
    ASSERT_FALSE(decode(doc, o, &c.keep));
    EXPECT_EQ(encode(o), c.want);
  }
}

TEST(FieldsJSON, MatchesKeysByEveryByte) {
  // Each key names itself; the near misses (one byte off, or one longer) are unknown keys.
  const std::string doc = R"({"abcdefghijklmnoxq": "abcdefghijklmnoxq", "abce": "x", "k": "k", "abd": "abd",
      "abcdefgy": "x", "abcdexghijkl": "abcdexghijkl", "abcdefghijkm": "x", "abc": "abc", "xbcd": "xbcd",
      "abcd": "abcd", "abcdefghijklmnoz": "x", "abcdefg": "abcdefg", "abcdxfg": "abcdxfg", "abcdefgh": "abcdefgh",
      "abcdefgx": "abcdefgx", "abcdefghijkl": "abcdefghijkl", "abcdefghijklmnop": "abcdefghijklmnop",
      "xbcdefghijklmnop": "xbcdefghijklmnop", "abcdefghijklmnopz": "x", "abcdefghijklmnopq": "abcdefghijklmnopq",
      "kk": "x", "ab": "x"})";
  simdjson::dom::parser parser;
  simdjson::padded_string p(doc);
  simdjson::dom::element e;
  ASSERT_EQ(parser.parse(p).get(e), simdjson::SUCCESS);
  Keys k;
  ASSERT_FALSE(fields::DecodeJSON(e, k));
  std::string s;
  json::Writer w(s);
  ASSERT_FALSE(fields::EncodeJSON(w, k));
  // Every field is written in table order and holds the text of its own key, which shows that no
  // value was stored into its one-byte twin.
  EXPECT_EQ(s, R"({"k":"k","abc":"abc","abd":"abd","abcd":"abcd","xbcd":"xbcd","abcdefg":"abcdefg",)"
               R"("abcdxfg":"abcdxfg","abcdefgh":"abcdefgh","abcdefgx":"abcdefgx","abcdefghijkl":"abcdefghijkl",)"
               R"("abcdexghijkl":"abcdexghijkl","abcdefghijklmnop":"abcdefghijklmnop",)"
               R"("xbcdefghijklmnop":"xbcdefghijklmnop","abcdefghijklmnopq":"abcdefghijklmnopq",)"
               R"("abcdefghijklmnoxq":"abcdefghijklmnoxq"})");
  // A selection tells its keys apart the same way.
  Keys some;
  // Only the three selected keys are stored, each into its own field. Every other field stays
  // empty even though its key is in the document.
  ASSERT_FALSE(fields::DecodeJSON(e, some, fields::Only{"abcdefgx", "xbcdefghijklmnop", "abd"}));
  s.clear();
  json::Writer w2(s);
  ASSERT_FALSE(fields::EncodeJSON(w2, some));
  EXPECT_EQ(s, R"({"k":"","abc":"","abd":"abd","abcd":"","xbcd":"","abcdefg":"","abcdxfg":"","abcdefgh":"",)"
               R"("abcdefgx":"abcdefgx","abcdefghijkl":"","abcdexghijkl":"","abcdefghijklmnop":"",)"
               R"("xbcdefghijklmnop":"xbcdefghijklmnop","abcdefghijklmnopq":"","abcdefghijklmnoxq":""})");
}

}  // namespace
