#include "platform/kube/list_stream.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

struct Split {
  std::vector<std::string> items;
  std::string skeleton;
  std::string error;
};

// Feeds `text` in pieces of `piece` bytes (0: at once).
Split split(const std::string& text, size_t piece, int64_t max = 1 << 20) {
  Split out;
  kube::ListSplitter s(max, [&](std::string_view item) {
    out.items.emplace_back(item);
    return errors::Error();
  });
  size_t step = piece ? piece : text.size();
  for (size_t i = 0; i < text.size(); i += step) {
    if (auto err = s.Feed(std::string_view(text).substr(i, step))) {
      out.error = err.Message();
      return out;
    }
  }
  auto sk = s.Finish();
  if (!sk) out.error = sk.error().Message();
  else out.skeleton = *sk;
  return out;
}

TEST(ListSplitter, HandsOverEachItemAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> items;
    std::string skeleton;
  } cases[] = {
      {"objects", R"({"kind":"L","items":[{"a":1},{"b":"x]}"}],"metadata":{"resourceVersion":"7"}})",
       {R"({"a":1})", R"({"b":"x]}"})"}, R"({"kind":"L","items":[],"metadata":{"resourceVersion":"7"}})"},
      {"escaped quotes and blanks", "{ \"items\" : [ {\"s\":\"a\\\"}b\\\\\"} ,\n {\"t\":[1,{}]} ] }",
       {R"({"s":"a\"}b\\"})", R"({"t":[1,{}]})"}, "{ \"items\" : [] }"},
      {"bare values", R"({"items":[1, null ,"s",true]})", {"1", "null", "\"s\"", "true"}, R"({"items":[]})"},
      {"string items and escapes", R"({"items":["a\"]","\\",{"k":"\\\"}"},["]"]]})",
       {R"("a\"]")", R"("\\")", R"({"k":"\\\"}"})", R"(["]"])"}, R"({"items":[]})"},
      {"null items", R"({"items":null,"kind":"x"})", {}, R"({"items":null,"kind":"x"})"},
      {"items only at the top", R"({"metadata":{"items":[1]},"kind":"items","x":[{"items":[2]}],"items":[{}]})",
       {"{}"}, R"({"metadata":{"items":[1]},"kind":"items","x":[{"items":[2]}],"items":[]})"},
      {"a Status", R"({"kind":"Status","status":"Failure","message":"no"})", {},
       R"({"kind":"Status","status":"Failure","message":"no"})"},
      // Not JSON, but split as before: outside strings a backslash escapes nothing.
      {"a backslash outside strings", R"({"items":[{"a":"]"},{\"b":1}]})", {R"({"a":"]"})", R"({\"b":1})"},
       R"({"items":[]})"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      Split s = split(c.text, piece);
      EXPECT_EQ(s.error, "") << c.name << " / " << piece;
      EXPECT_EQ(s.items, c.items) << c.name << " / " << piece;
      EXPECT_EQ(s.skeleton, c.skeleton) << c.name << " / " << piece;
    }
  }
}

// Items longer than the splitter's blocks, with strings holding brackets,
// escaped quotes and runs of backslashes that cross block and piece edges.
TEST(ListSplitter, LongItemsWithEscapesAcrossPieces) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto str = [&] {
    static const char* parts[] = {"abc", "]", "}", "{[", "\\\\", "\\\"", "\\\\\\\"", "\\n", "x y", "\\\\\\\\"};
    std::string s = "\"";
    for (size_t k = pick(40); k-- > 0;) s += parts[pick(std::size(parts))];
    return s + "\"";
  };
  std::vector<std::string> items;
  std::string text = "{\"kind\":\"L\",\"items\":[";
  for (int n = 0; n < 60; ++n) {
    std::string item = "{\"s\":" + str() + ",\"a\":[" + str() + ",{\"in\":" + str() + "},[]],\"n\":{\"m\":" + str() + "}}";
    if (n % 7 == 3) item = "[" + str() + ",{}," + str() + "]";
    text += (n ? "," : "") + std::string(pick(5), ' ') + item;
    items.push_back(item);
  }
  text += "],\"metadata\":{}}";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
    Split s = split(text, piece);
    EXPECT_EQ(s.error, "") << piece;
    EXPECT_EQ(s.items, items) << piece;
    EXPECT_EQ(s.skeleton, R"({"kind":"L","items":[],"metadata":{}})") << piece;
  }
}

TEST(ListSplitter, TruncatedAndOversizedAnswersFail) {
  const std::string cut = R"({"kind":"L","items":[{"metadata":{"name":)";
  EXPECT_EQ(split(cut, 5).error, "unable to decode the server's answer as JSON: unexpected end of JSON input");
  EXPECT_EQ(split(R"({"items":[{"a":"unterminated)", 0).error,
            "unable to decode the server's answer as JSON: unexpected end of JSON input");

  std::string big = R"({"items":[{"name":")" + std::string(200, 'a') + R"("}]})";
  EXPECT_EQ(split(big, 7, 100).error, "unable to decode the server's answer: an item of the list is larger than 100 bytes");
  std::string fat = R"({"metadata":{"x":")" + std::string(200, 'a') + R"("},"items":[]})";
  EXPECT_EQ(split(fat, 0, 100).error,
            "unable to decode the server's answer: the list without its items is larger than 100 bytes");

  // The first error of the item callback ends the read.
  kube::ListSplitter s(1 << 20, [](std::string_view) { return errors::New("bad item"); });
  EXPECT_EQ(s.Feed(R"({"items":[{},{}]})").Message(), "bad item");
}

}  // namespace
