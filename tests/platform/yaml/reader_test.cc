#include "platform/yaml/reader.h"

#include <gtest/gtest.h>

#include <string>
#include "tests/support/files.h"

namespace {

using yaml::RawNode;

TEST(Reader, TreeKeepsTextsTagsStylesAndLines) {
  auto doc = yaml::ReadFirst("a: 1\nb: 'x'\nc: [~, !!str null]\nd:\n  e: |\n    text\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  ASSERT_TRUE(doc->IsMapping());
  ASSERT_EQ(doc->children.size(), 8u);
  const RawNode& one = doc->children[1];
  EXPECT_TRUE(one.IsScalar());
  EXPECT_EQ(one.value, "1");
  EXPECT_EQ(one.ShortTag(), "!!int");
  EXPECT_FALSE(doc->children[3].plain);
  EXPECT_EQ(doc->children[3].ShortTag(), "!!str");
  const RawNode& list = doc->children[5];
  EXPECT_TRUE(list.flow);
  EXPECT_EQ(list.line, 3);
  EXPECT_TRUE(list.children[0].IsNull());
  EXPECT_EQ(list.children[0].value, "~");
  EXPECT_TRUE(list.children[1].IsScalar());  // a tag wins over the null text
  EXPECT_EQ(doc->children[7].children[1].value, "text\n");
  EXPECT_EQ(doc->children[7].children[1].line, 5);
  EXPECT_FALSE(doc->children[7].flow);
}

// A plain scalar's tag in messages is the one yaml.v3 resolves its text to.
TEST(Reader, ShortTagOfPlainScalarsFollowsTheResolver) {
  auto doc = yaml::ReadFirst("[1, 0x1F, 1_000, 1e3, .inf, 09, 1., true, 2024-01-02, yes, 1.2.3, '1', !!str 2]");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const std::vector<std::string> want = {"!!int",   "!!int",       "!!int", "!!float", "!!float", "!!float", "!!float",
                                         "!!bool",  "!!timestamp", "!!str", "!!str",   "!!str",   "!!str"};
  ASSERT_EQ(doc->children.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(doc->children[i].ShortTag(), want[i]) << doc->children[i].value;
}

TEST(Reader, StreamsAnchorsAndEmptyInput) {
  auto all = yaml::ReadAll("a: &x [1, 2]\nb: *x\n---\n- c\n");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].children[3].children.size(), 2u);  // the alias is a copy
  EXPECT_EQ((*all)[1].children[0].value, "c");
  EXPECT_TRUE(yaml::ReadAll("").value().empty());
  EXPECT_TRUE(yaml::ReadFirst("").value().IsNull());
  EXPECT_TRUE(yaml::ReadFirst("# only a comment\n").value().IsNull());
}

// The node reader hands out ReadFirst's nodes in document order: collections
// live, anchored ones and aliases whole; what is skipped is still read.
TEST(Reader, NodeReaderWalksTheDocumentInOrder) {
  const std::string text = "a: &x [1, {b: c}]\nb: *x\nc: !!str 5\nd: [e, f]\n";
  auto want = yaml::ReadFirst(text);
  ASSERT_TRUE(want.ok());
  yaml::NodeReader r(text);
  yaml::NodeReader::Head h;
  ASSERT_TRUE(r.Root(h));
  EXPECT_TRUE(h.IsLive());
  EXPECT_EQ(h.kind, RawNode::Kind::Mapping);
  // A head's texts are good until the next call: each is checked at once.
  size_t i = 0;
  for (; r.Next(h); ++i) {
    ASSERT_LT(i, want->children.size());
    const RawNode& node = want->children[i];
    EXPECT_EQ(h.line, node.line);
    if (i == 1 || i == 3) {
      ASSERT_NE(h.tree, nullptr) << "anchored collections and aliases come whole";
      EXPECT_TRUE(yaml::SameContent(*h.tree, node));
    } else if (i == 7) {
      EXPECT_TRUE(h.IsLive());
      r.Skip();
    } else {
      EXPECT_EQ(h.kind, node.kind);
      EXPECT_EQ(h.tag, node.tag);
      EXPECT_EQ(h.value, node.value);
    }
  }
  EXPECT_EQ(i, 8u);
  EXPECT_FALSE(r.failed());
  EXPECT_FALSE(r.Finish());

  for (const std::string bad : {"a: [1, 2\n", "a: {b: *nowhere}\n"}) {
    yaml::NodeReader skipped(bad);
    ASSERT_TRUE(skipped.Root(h));
    skipped.Skip();
    EXPECT_EQ(skipped.Finish().Message(), yaml::ReadFirst(bad).error().Message());
  }
}

TEST(Reader, ErrorsInBothWordings) {
  yaml::ReadOptions v3;
  v3.messages = yaml::ReadOptions::Messages::kYAMLv3;
  struct Case {
    std::string in;
    std::string lined, yamlv3;
  };
  const std::vector<Case> cases = {
      {"a: [b\n", "yaml: line 2: did not find expected ',' or ']'", "yaml: line 1: did not find expected ',' or ']'"},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor 'nowhere' referenced", "yaml: unknown anchor 'nowhere' referenced"},
      {"a: " + std::string(10001, '[') + "\n", "yaml: line 1: exceeded max depth of 10000",
       "yaml: exceeded max depth of 10000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::ReadFirst(c.in).error().Message(), c.lined);
    EXPECT_EQ(yaml::ReadAll(c.in, v3).error().Message(), c.yamlv3);
  }
}

// Hostile input fails with an error, neither crashing nor exhausting memory.
TEST(Reader, LimitsStopHostileDocuments) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  EXPECT_EQ(yaml::ReadFirst(bomb).error().Message(), "yaml: document contains excessive aliasing");

  // Deeply nested anchors: keeping each copy counts too.
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "&a" + std::to_string(i) + " [";
  nested += "x" + std::string(5000, ']') + "\n";
  EXPECT_EQ(yaml::ReadFirst(nested).error().Message(), "yaml: document contains excessive aliasing");

  const std::string deepText = testsupport::ReadFile(KR_SOURCE_DIR "/tests/platform/yaml/testdata/deep-flow-mapping.yaml");
  ASSERT_FALSE(deepText.empty());
  auto deep = yaml::ReadAll(deepText);
  ASSERT_FALSE(deep.ok());
  yaml::ReadOptions shallow;
  shallow.maxDepth = 20;
  auto cut = yaml::ReadAll(deepText, shallow);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().Message().find("exceeded max depth of 20"), std::string::npos) << cut.error().Message();
}

}  // namespace
