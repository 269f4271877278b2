#include "baker/ovayaml/ovayaml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/run_binary.h"

namespace fs = std::filesystem;
using ovayaml::List;
using ovayaml::Value;
using ovayaml::YAMLDocument;

namespace {

ovayaml::Manager manager(const fs::path& p) {
  auto m = ovayaml::NewYAMLManager(p.string());
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return *m;
}

TEST(YAMLManager, NewReadsTheFileAndReportsMissingOnes) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.path() / "a.yaml", "a: 1\n");
  EXPECT_EQ(manager(tmp.path() / "a.yaml").Content, "a: 1\n");
  auto missing = ovayaml::NewYAMLManager((tmp.path() / "no.yaml").string());
  EXPECT_EQ(missing.error().Message(), "failed to read YAML file " + (tmp.path() / "no.yaml").string() + ": open " +
                                           (tmp.path() / "no.yaml").string() + ": no such file or directory");
}

TEST(YAMLManager, SetNestedFieldRewritesTheFileAndSeesEarlierChanges) {
  testsupport::TempDir tmp;
  const auto p = tmp.path() / "r.yaml";
  testsupport::WriteFile(p, "# comment goes\nkind: KubernetesRelease\nmetadata:\n  name: old\nspec:\n  version: v1\n  a:\n    b: text\n");
  auto m = manager(p);
  ASSERT_FALSE(m.SetNestedField({"metadata", "name"}, Value("new")));
  ASSERT_FALSE(m.SetNestedField({"spec", "a", "b", "c"}, Value("deep")));  // a.b was a text
  ASSERT_FALSE(m.SetNestedField({"spec", "osImages"}, Value(List{Value(YAMLDocument{{"name", Value("w-1")}})})));
  ASSERT_FALSE(m.SetNestedField({"fresh", "x"}, Value(int64_t{3})));
  EXPECT_EQ(testsupport::ReadFile(p),
            "fresh:\n"
            "    x: 3\n"
            "kind: KubernetesRelease\n"
            "metadata:\n"
            "    name: new\n"
            "spec:\n"
            "    a:\n"
            "        b:\n"
            "            c: deep\n"
            "    osImages:\n"
            "        - name: w-1\n"
            "    version: v1\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));

  // An empty file counts as an empty mapping.
  testsupport::WriteFile(tmp.path() / "empty.yaml", "");
  auto e = manager(tmp.path() / "empty.yaml");
  ASSERT_FALSE(e.SetNestedField({"a"}, Value(true)));
  EXPECT_EQ(testsupport::ReadFile(tmp.path() / "empty.yaml"), "a: true\n");

  testsupport::WriteFile(tmp.path() / "list.yaml", "- a\n");
  auto l = manager(tmp.path() / "list.yaml");
  auto err = l.SetNestedField({"a"}, Value(1));
  EXPECT_EQ(err.Message().rfind("failed to parse YAML before setting field: failed to unmarshal YAML content: ", 0), 0u)
      << err.Message();
}

TEST(YAMLManager, GetNestedField) {
  testsupport::TempDir tmp;
  const auto p = tmp.path() / "g.yaml";
  testsupport::WriteFile(p, "a:\n  - x\nm:\n  n:\n    o: 7\n  s: str\n---\nsecond: doc\n");
  auto m = manager(p);
  EXPECT_EQ(m.GetNestedField({"m", "n", "o"}), Value(int64_t{7}));
  EXPECT_EQ(m.GetNestedField({"m", "s"}), Value("str"));
  EXPECT_EQ(m.GetNestedField({"m", "n"}), Value(YAMLDocument{{"o", Value(int64_t{7})}}));
  EXPECT_EQ(m.GetNestedField({"a", "b"}), std::nullopt);  // a is a list
  EXPECT_EQ(m.GetNestedField({"m", "s", "t"}), std::nullopt);
  EXPECT_EQ(m.GetNestedField({"zz"}), std::nullopt);
  EXPECT_EQ(m.GetNestedField({}), std::nullopt);
  EXPECT_EQ(m.GetNestedField({"second"}), std::nullopt);  // only the first document counts
  fs::remove(p);
  EXPECT_EQ(m.GetNestedField({"m"}), std::nullopt);
}

TEST(YAMLManager, MultiDocumentStreams) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.path() / "three.yaml", "kind: A\n---\nkind: B\nlist: [1, 2]\n---\nkind: C\n");
  auto docs = manager(tmp.path() / "three.yaml").UnmarshalYAMLDocuments();
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[1].at("kind"), Value("B"));

  testsupport::WriteFile(tmp.path() / "empty.yaml", "");
  auto none = manager(tmp.path() / "empty.yaml").UnmarshalYAMLDocuments();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  testsupport::WriteFile(tmp.path() / "bad.yaml", "kind: A\n---\nkey: [unclosed\n");
  auto bad = manager(tmp.path() / "bad.yaml").UnmarshalYAMLDocuments();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("failed to decode YAML document: ", 0), 0u);

  auto text = ovayaml::MarshalYAMLDocuments(*docs);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "kind: A\n---\nkind: B\nlist:\n    - 1\n    - 2\n---\nkind: C\n");
  // Only the end of the whole stream is marked after a block that keeps its line breaks.
  std::vector<YAMLDocument> kept = {{{"t", Value("x\n\n")}}, {{"t", Value("y\n\n")}}};
  EXPECT_EQ(*ovayaml::MarshalYAMLDocuments(kept), "t: |+\n    x\n\n---\nt: |+\n    y\n\n...\n");
  EXPECT_EQ(*ovayaml::DecodeDocuments(*ovayaml::MarshalYAMLDocuments(kept)), kept);
}

TEST(YAMLManager, ReplaceStringInDocChangesValuesNotKeys) {
  Value doc(YAMLDocument{
      {"old-key", Value("old-value")},
      {"items", Value(List{Value("a-old-b"), Value(YAMLDocument{{"name", Value("oldold")}}), Value(int64_t{5})})},
      {"flag", Value(true)},
      {"none", Value()},
  });
  Value got = ovayaml::ReplaceStringInDoc(doc, "old", "new");
  Value want(YAMLDocument{
      {"old-key", Value("new-value")},
      {"items", Value(List{Value("a-new-b"), Value(YAMLDocument{{"name", Value("newnew")}}), Value(int64_t{5})})},
      {"flag", Value(true)},
      {"none", Value()},
  });
  EXPECT_EQ(got, want);
  EXPECT_EQ(ovayaml::ReplaceStringInDoc(Value("aaa"), "aa", "b"), Value("ba"));  // non-overlapping, left to right
  EXPECT_EQ(ovayaml::ReplaceStringInDoc(Value("ab"), "", "-"), Value("-a-b-"));
}

// Plain scalars decode the way yaml.v3 decodes them into generic values.
TEST(YAMLCodec, ScalarResolution) {
  auto doc = ovayaml::DecodeFirstDocument(
      "i: 12\nneg: -3\nhex: 0x1F\noct: 017\noct2: 0o17\nbin: 0b11\nund: 1_000\nbig: 18446744073709551615\n"
      "plusbig: +18446744073709551615\n"
      "f: 1.5\nexp: 1e3\ninf: .inf\nnan: .nan\nt: true\nT: True\nyes: yes\nnul: null\ntilde: ~\nempty:\n"
      "q: '123'\ndq: \"true\"\nts: 2024-01-02\nver: v1.28.3\nstr: !!str 12\ndotund: .1_0\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const auto& d = *doc;
  EXPECT_EQ(d.at("i"), Value(int64_t{12}));
  EXPECT_EQ(d.at("neg"), Value(int64_t{-3}));
  EXPECT_EQ(d.at("hex"), Value(int64_t{31}));
  EXPECT_EQ(d.at("oct"), Value(int64_t{15}));
  EXPECT_EQ(d.at("oct2"), Value(int64_t{15}));
  EXPECT_EQ(d.at("bin"), Value(int64_t{3}));
  EXPECT_EQ(d.at("und"), Value(int64_t{1000}));
  EXPECT_EQ(d.at("big"), Value(uint64_t{18446744073709551615ull}));
  EXPECT_EQ(d.at("plusbig"), Value(18446744073709551615.0));  // no sign on unsigned integers: a float
  EXPECT_EQ(d.at("f"), Value(1.5));
  EXPECT_EQ(d.at("exp"), Value(1000.0));
  EXPECT_TRUE(std::isinf(d.at("inf").AsFloat()));
  EXPECT_TRUE(std::isnan(d.at("nan").AsFloat()));
  EXPECT_EQ(d.at("t"), Value(true));
  EXPECT_EQ(d.at("T"), Value(true));
  EXPECT_EQ(d.at("yes"), Value("yes"));
  EXPECT_TRUE(d.at("nul").IsNull());
  EXPECT_TRUE(d.at("tilde").IsNull());
  EXPECT_TRUE(d.at("empty").IsNull());
  EXPECT_EQ(d.at("q"), Value("123"));
  EXPECT_EQ(d.at("dq"), Value("true"));
  EXPECT_EQ(d.at("ts"), Value("2024-01-02"));
  EXPECT_EQ(d.at("ver"), Value("v1.28.3"));
  EXPECT_EQ(d.at("str"), Value("12"));
  EXPECT_EQ(d.at("dotund"), Value(0.1));  // Go's ParseFloat takes "_" between digits

  auto dup = ovayaml::DecodeFirstDocument("a: 1\na: 2\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "yaml: unmarshal errors:\n  line 2: mapping key \"a\" already defined at line 1");

  auto merged = ovayaml::DecodeFirstDocument("base: &b {x: 1, y: 2}\nd:\n  <<: *b\n  y: 3\n");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->at("d"), Value(YAMLDocument{{"x", Value(int64_t{1})}, {"y", Value(int64_t{3})}}));
}

// The encoder writes yaml.v3's layout and quoting.
TEST(YAMLCodec, EncodeLayoutAndQuoting) {
  Value doc(YAMLDocument{
      {"list", Value(List{Value(YAMLDocument{{"a", Value(int64_t{1})},
                                             {"b", Value(List{Value("x"), Value("y")})},
                                             {"c", Value(YAMLDocument{{"d", Value(int64_t{1})}})}}),
                          Value("s"), Value(List{Value("p"), Value("q")})})},
      {"map", Value(YAMLDocument{{"k", Value(List{Value(int64_t{1}), Value(int64_t{2})})},
                                 {"n", Value(YAMLDocument{{"m", Value(int64_t{1})}})}})},
      {"empty", Value(List{})},
      {"emptymap", Value(YAMLDocument{})},
      {"f", Value(0.5)},
      {"g", Value(2.0)},
      {"h", Value(1e21)},
      {"million", Value(1e6)},
      {"nil", Value()},
  });
  EXPECT_EQ(ovayaml::Encode(doc),
            "empty: []\n"
            "emptymap: {}\n"
            "f: 0.5\n"
            "g: 2\n"
            "h: 1e+21\n"
            "list:\n"
            "    - a: 1\n"
            "      b:\n"
            "        - x\n"
            "        - \"y\"\n"
            "      c:\n"
            "        d: 1\n"
            "    - s\n"
            "    - - p\n"
            "      - q\n"
            "map:\n"
            "    k:\n"
            "        - 1\n"
            "        - 2\n"
            "    \"n\":\n"
            "        m: 1\n"
            "million: 1e+06\n"
            "nil: null\n");

  struct Case {
    std::string in, want;
  } strings[] = {
      {"true", "\"true\""},   {"yes", "\"yes\""},       {"y", "\"y\""},           {"123", "\"123\""},
      {"1.5", "\"1.5\""},     {"0x1F", "\"0x1F\""},     {"12:30", "\"12:30\""},   {"", "\"\""},
      {"null", "\"null\""},   {"2024-01-02", "\"2024-01-02\""},
      {" lead", "' lead'"},   {"trail ", "'trail '"},   {"#x", "'#x'"},           {"- x", "'- x'"},
      {"a: b", "'a: b'"},     {"a:", "'a:'"},           {"a #b", "'a #b'"},       {"---x", "'---x'"},
      {"it's", "it's"},       {"'q", "'''q'"},          {"tab\there", "\"tab\\there\""},
      {"\x01" "ctl", "\"\\x01ctl\""},
      {"a:b", "a:b"},         {"a#b", "a#b"},           {"x,y", "x,y"},           {"-x", "-x"},
      {"v1.28.3", "v1.28.3"}, {"1.2.3", "1.2.3"},       {"10.0.0.0/8", "10.0.0.0/8"}, {"C:\\path", "C:\\path"},
      {"<<", "<<"},           {"50G", "50G"},           {"~x", "~x"},             {"\xCE\x95\xCE\xBB", "\xCE\x95\xCE\xBB"},
      {"a\nb", "|-\n    a\n    b"}, {"a\n", "|\n    a"}, {"a\n\n", "|+\n    a\n\n..."}, {" a\nb", "|4-\n     a\n    b"},
      {"trailing \nspace", "\"trailing \\nspace\""},
  };
  for (const auto& c : strings) {
    EXPECT_EQ(ovayaml::Encode(Value(YAMLDocument{{"k", Value(c.in)}})), "k: " + c.want + "\n") << c.in;
  }
  // A plain "<<" key would read back as a merge; runes beyond the Basic
  // Multilingual Plane are escaped as yaml.v3 does.
  EXPECT_EQ(ovayaml::Encode(Value(YAMLDocument{{"<<", Value("x")}})), "\"<<\": x\n");
  EXPECT_EQ(*ovayaml::DecodeFirstDocument("\"<<\": x\n"), (YAMLDocument{{"<<", Value("x")}}));
  EXPECT_EQ(ovayaml::Encode(Value(YAMLDocument{{"k", Value("\xF0\x9F\x98\x80")}})), "k: \"\\U0001F600\"\n");
  // Keys sort naturally.
  YAMLDocument keys;
  for (const char* k : {"a10", "a9", "10", "9", "_", "Beta", "alpha"}) keys[k] = Value(int64_t{0});
  EXPECT_EQ(ovayaml::Encode(Value(keys)), "_: 0\n\"9\": 0\n\"10\": 0\nBeta: 0\na9: 0\na10: 0\nalpha: 0\n");
}

// Inputs that made parsers hang, explode or overflow the stack end in an error.
TEST(YAMLCodec, HostileInputFailsFast) {
  EXPECT_FALSE(ovayaml::DecodeDocuments("\"k\" x\n?\n").ok());
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; c++) {
    bomb += std::string(1, c) + ": &" + c + " [*" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) +
            ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) +
            ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) +
            ", *" + static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) + "]\n";
  }
  auto exploded = ovayaml::DecodeDocuments(bomb);
  ASSERT_FALSE(exploded.ok());
  EXPECT_EQ(exploded.error().Message(), "yaml: document contains excessive aliasing");
  auto deep = ovayaml::DecodeDocuments("a: " + std::string(100000, '[') + std::string(100000, ']') + "\n");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "yaml: exceeded max depth of 2000");
}

// Whatever the encoder writes decodes back to the same value.
TEST(YAMLCodec, EncodeDecodeRoundTrip) {
  std::vector<std::string> texts = {"true", "yes", "0o17", "1e3", "", " x ", "a: b", "\ttab", "multi\nline\n",
                                    "\xE2\x80\xA8sep", "quote\"back\\slash", "#", "- ", "? x", "@at", "%pct",
                                    "a\n\n\nb", "\n", "  \n", "x\r\ny"};
  for (const auto& t : texts) {
    YAMLDocument doc{{t.empty() ? "k" : t, Value(t)}};
    std::string enc = ovayaml::Encode(Value(doc));
    auto back = ovayaml::DecodeFirstDocument(enc);
    ASSERT_TRUE(back.ok()) << enc << ": " << back.error().Message();
    EXPECT_EQ(*back, doc) << enc;
  }
}

}  // namespace

namespace {

// A text with leading line breaks written as a literal block inside a sequence
// entry must read back: its indentation indicator is relative to the "-".
TEST(OvaYAMLBlockText, LiteralInsideASequenceEntryReadsBack) {
  const std::string text = "items:\n    - \"\\n  two\"\n    - - \"\\nnested\"\n";
  auto docs = ovayaml::DecodeDocuments(text);
  ASSERT_TRUE(docs.ok()) << docs.error().Message();
  auto written = ovayaml::MarshalYAMLDocuments(*docs);
  ASSERT_TRUE(written.ok()) << written.error().Message();
  EXPECT_NE(written->find("- |2-\n"), std::string::npos) << *written;
  auto back = ovayaml::DecodeDocuments(*written);
  ASSERT_TRUE(back.ok()) << back.error().Message() << "\n" << *written;
  auto again = ovayaml::MarshalYAMLDocuments(*back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *written);
}

}  // namespace
