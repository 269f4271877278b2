#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8, DecodesLikeGo) {
  struct Case {
    std::string in;
    int32_t rune;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", -1, 1},          // overlong
      {"\xed\xa0\x80", -1, 1},      // surrogate
      {"\xf4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xe2\x82", -1, 1},          // cut short
      {"\x80", -1, 1},
  };
  for (const auto& c : cases) {
    size_t n = 0;
    EXPECT_EQ(text::DecodeRune(c.in, 0, &n), c.rune) << text::Quote(c.in);
    EXPECT_EQ(n, c.size) << text::Quote(c.in);
  }
  EXPECT_TRUE(text::ValidUTF8("h\xc3\xa9llo"));
  EXPECT_FALSE(text::ValidUTF8("h\xc3llo"));
  EXPECT_EQ(text::RuneCount("h\xc3\xa9\xff"), 3u);
}

TEST(Strconv, QuoteAndParseTexts) {
  EXPECT_EQ(text::Quote("a\"b\\\n\x01\xff\xc3\xa9"), "\"a\\\"b\\\\\\n\\x01\\xff\xc3\xa9\"");
  EXPECT_EQ(text::QuoteToASCII("\xc3\xa9"), "\"\\u00e9\"");

  EXPECT_EQ(*text::ParseInt("0x1F", 64), 31);
  EXPECT_EQ(*text::ParseInt("-0b101", 64), -5);
  EXPECT_EQ(*text::ParseInt("1_000", 64), 1000);
  EXPECT_EQ(*text::ParseInt("-2147483648", 32), INT32_MIN);
  EXPECT_EQ(text::ParseInt("2147483648", 32).error().Message(),
            "strconv.ParseInt: parsing \"2147483648\": value out of range");
  EXPECT_EQ(text::ParseInt("1__0", 64).error().Message(), "strconv.ParseInt: parsing \"1__0\": invalid syntax");
  EXPECT_EQ(text::ParseInt("", 64).error().Message(), "strconv.ParseInt: parsing \"\": invalid syntax");

  // The forms without error texts: the YAML resolver tells ints, uints and
  // non-numbers apart with them.
  using text::ParseStatus;
  int64_t i = 7;
  EXPECT_EQ(text::ParseIntStatus("-9223372036854775808", 64, i), ParseStatus::kOk);
  EXPECT_EQ(i, INT64_MIN);
  i = 7;
  EXPECT_EQ(text::ParseIntStatus("9223372036854775808", 64, i), ParseStatus::kRange);
  EXPECT_EQ(text::ParseIntStatus("0o8", 64, i), ParseStatus::kSyntax);
  EXPECT_EQ(text::ParseIntStatus("+", 64, i), ParseStatus::kSyntax);
  EXPECT_EQ(i, 7);  // untouched unless kOk
  uint64_t u = 0;
  EXPECT_EQ(text::ParseUintStatus("0xFFFF_FFFF_FFFF_FFFF", 64, u), ParseStatus::kOk);
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(text::ParseUintStatus("18446744073709551616", 64, u), ParseStatus::kRange);
  EXPECT_EQ(text::ParseUintStatus("256", 8, u), ParseStatus::kRange);
  EXPECT_EQ(text::ParseUintStatus("+1", 64, u), ParseStatus::kSyntax);

  EXPECT_EQ(*text::Atoi("+05"), 5);
  EXPECT_EQ(text::Atoi("0x1").error().Message(), "strconv.Atoi: parsing \"0x1\": invalid syntax");
  EXPECT_EQ(text::Atoi("9223372036854775808").error().Message(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");

  EXPECT_TRUE(*text::ParseBool("True"));
  EXPECT_FALSE(*text::ParseBool("0"));
  EXPECT_EQ(text::ParseBool("yes").error().Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");

  EXPECT_DOUBLE_EQ(*text::ParseFloat("1_0.5e1"), 105);
  EXPECT_EQ(text::ParseFloat(" 1").error().Message(), "strconv.ParseFloat: parsing \" 1\": invalid syntax");
  EXPECT_EQ(text::ParseFloat("1e400").error().Message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(Base64, RoundTripAndErrors) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto d = text::Base64Decode(text::Base64Encode(s));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(text::Base64Encode("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(text::Base64Encode(std::string(100, 'x')).find('\n'), std::string::npos);
  EXPECT_EQ(*text::Base64Decode("dXNl\ncjpw YXNz"), "user:pass");  // blanks and breaks ignored
  EXPECT_EQ(*text::Base64Decode("_-8"), "\xff\xef");                // URL alphabet, no padding
  EXPECT_EQ(text::Base64Decode("ab$c").error().Message(), "illegal base64 data at input byte 2");
  EXPECT_FALSE(text::Base64Decode("ab=c").ok());  // padding only at the end
}

TEST(URLEscape, KeepsOnlyUnreserved) {
  EXPECT_EQ(text::URLEscape("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(text::URLEscape("a b/c?d=e&\xc3\xa9"), "a%20b%2Fc%3Fd%3De%26%C3%A9");
}

// Go's strings.ReplaceAll, its empty-pattern rule included.
TEST(ReplaceAll, LikeGo) {
  struct Case {
    std::string s, old, repl, want;
  } cases[] = {
      {"hello", "l", "L", "heLLo"},
      {"aaa", "aa", "b", "ba"},  // non-overlapping, left to right
      {"banana", "ana", "", "bna"},
      {"abc", "x", "y", "abc"},
      {"", "a", "b", ""},
      {"", "", "-", "-"},
      {"ab", "", "-", "-a-b-"},
      {"\xCE\xB1\xCE\xB2", "", "|", "|\xCE\xB1|\xCE\xB2|"},  // between runes, not bytes
      {"a\xff" "b", "", ".", ".a.\xff.b."},                 // an invalid byte is one rune
      {"${X}${X}", "${X}", "v", "vv"},
      {"1.28.3", ".", "", "1283"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::ReplaceAll(c.s, c.old, c.repl), c.want) << c.s << " / " << c.old;
}

// Go's strings.Split with one separator byte: empty parts are kept.
TEST(Split, KeepsEmptyPartsLikeGo) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::Split("", '/'), V{""});
  EXPECT_EQ(text::Split("a", '/'), V{"a"});
  EXPECT_EQ(text::Split("/a//b/", '/'), (V{"", "a", "", "b", ""}));
  EXPECT_EQ(text::Split("\\E\\x", '\\'), (V{"", "E", "x"}));
}

// Trailing white space as Go's unicode.IsSpace sees it; other runes, invalid
// bytes and spaces inside the text stay.
TEST(TrimRightSpace, TrimsUnicodeSpacesOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a \t\n\v\f\r", "a"},
      {"a\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "a"},
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},  // U+200B, a format character, is no space
      {"a\xA0", "a\xA0"},                    // a lone byte, not U+00A0
      {"a \xE2\x80\x80" "b\x1C", "a \xE2\x80\x80" "b\x1C"},  // inner spaces, then a control byte
      {" \xE3\x80\x80 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::TrimRightSpace(c.in), c.want) << text::Quote(c.in);
  // Both ends, as Go's strings.TrimSpace: a leading invalid byte stops the trim.
  EXPECT_EQ(text::TrimSpace("\xE3\x80\x80\t a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(text::TrimSpace(" \xA0 x "), "\xA0 x");
  EXPECT_EQ(text::TrimSpace(" \r\n"), "");
}

TEST(ASCIICase, OnlyASCIILettersFold) {
  EXPECT_EQ(text::ToLowerASCII("NTFS Fat32 \xC3\x89t\xC3\xA9 /Q:X"), "ntfs fat32 \xC3\x89t\xC3\xA9 /q:x");
  EXPECT_EQ(text::ToUpperASCII("{c12a-ef} \xC3\xA9"), "{C12A-EF} \xC3\xA9");
  EXPECT_TRUE(text::EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(text::EqualFoldASCII("\xC3\x89", "\xC3\xA9"));  // not a Unicode fold
  EXPECT_FALSE(text::EqualFoldASCII("ab", "abc"));
  EXPECT_FALSE(text::EqualFoldASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
}

}  // namespace
