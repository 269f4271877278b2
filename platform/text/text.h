// Text primitives shared by every codec and message writer: UTF-8 runes,
// Go's strconv quoting and number parsing (with Go's exact error texts),
// base64 and URL escaping. Nothing here allocates beyond its result or logs.
//
//   size_t n; int32_t r = text::DecodeRune(s, i, &n);   // -1 for a bad byte
//   text::Quote("a\tb")                    -> "\"a\\tb\""
//   text::ParseInt("0x1F", 64)             -> 31 (base from the prefix, like Go's base 0)
//   text::Base64Encode("user:pass")        -> "dXNlcjpwYXNz"
//   text::URLEscape("a b/c")               -> "a%20b%2Fc"
//   text::ReplaceAll("a.b.c", ".", "")     -> "abc"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace text {

// ---- UTF-8 ----------------------------------------------------------------

// Decodes one UTF-8 sequence at s[i] with Go's utf8.DecodeRuneInString rules:
// the rune and its length in *size, or -1 with *size 1 for an invalid byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* size);

// The rune at s[i] with U+FFFD for an invalid byte (its length in *size, 1 then).
char32_t RuneAt(std::string_view s, size_t i, size_t* size);

// Appends the UTF-8 form of `r` (which must be a valid rune).
void AppendRune(std::string& out, char32_t r);

// True when `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// The number of runes in `s`, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

// True when Go's unicode.IsPrint would call the rune printable.
bool IsPrintRune(char32_t r);

// True for the runes Go's unicode.IsSpace calls white space: '\t' to '\r',
// ' ', U+0085, U+00A0 and the Unicode space separators.
bool IsSpaceRune(char32_t r);

// `s` without its trailing white space (IsSpaceRune), as Go's
// strings.TrimRightFunc(s, unicode.IsSpace); an invalid byte is not space.
std::string_view TrimRightSpace(std::string_view s);
// `s` without its leading and trailing white space, as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);

// ---- Go strconv --------------------------------------------------------------

// Go's strconv.Quote: a double-quoted, escaped text.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII: as Quote, with every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);

// Go's strconv.ParseInt(s, 0, bitSize): the base comes from the prefix
// ("0x", "0o", "0b", "0"), underscores are allowed between digits. Errors read
// `strconv.ParseInt: parsing "abc": invalid syntax` (or `value out of range`).
Result<int64_t> ParseInt(std::string_view s, int bitSize);
// The same two parsers without building an error text, for readers that only
// need to know whether a text is a number (a YAML resolver meets many texts
// that are not): Go's strconv.ParseInt(s, 0, bitSize) and
// strconv.ParseUint(s, 0, bitSize). `out` is set only on kOk.
enum class ParseStatus { kOk, kSyntax, kRange };
ParseStatus ParseIntStatus(std::string_view s, int bitSize, int64_t& out);
ParseStatus ParseUintStatus(std::string_view s, int bitSize, uint64_t& out);
// Go's strconv.Atoi: decimal only, `strconv.Atoi: parsing ...` errors.
Result<int64_t> Atoi(std::string_view s);
// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// Go's strconv.ParseFloat(s, 64).
Result<double> ParseFloat(std::string_view s);

// ---- strings -----------------------------------------------------------------

// Go's strings.ReplaceAll: every non-overlapping `old` replaced by `replacement`,
// left to right. An empty `old` matches before every rune (an invalid byte
// counting as one) and at the end: ReplaceAll("ab", "", "-") is "-a-b-".
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view replacement);

// Go's strings.Split with a one-byte separator: the parts between the
// separators, empty ones included; Split("", '/') is {""}, Split("/a/", '/')
// is {"", "a", ""}. The parts point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// ASCII letters only change case; other bytes (UTF-8 included) stay as they
// are, whatever the C locale. For protocol words, header keys, file system
// and tool names.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal when they differ at most in the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// ---- base64 ------------------------------------------------------------------

// Standard alphabet, padded.
std::string Base64Encode(std::string_view data);

// Decodes standard (or URL-safe) base64; blanks and line breaks are ignored,
// padding is optional but may only end the text. The error reads
// `illegal base64 data at input byte N`.
Result<std::string> Base64Decode(std::string_view text);

// ---- URLs --------------------------------------------------------------------

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - _ . ~), so
// the result is safe as a path segment or a query value.
std::string URLEscape(std::string_view s);

}  // namespace text
