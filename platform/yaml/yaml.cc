/*
 * Converts between generic::Value and YAML text in both directions. resolve() applies yaml.v3's
 * plain-scalar rules in a fixed order (null, bool, inf/nan, dot-floats, timestamp, int, uint,
 * float, otherwise text); ResolvePlain, ShortTag and the emitter's readsAsOther all reuse it, so
 * reading and quoting agree. The Emitter writes block-style YAML from a stack of Frames holding
 * each open collection's indentation and entry count, and analyze() picks the plainest scalar
 * style that keeps the text intact; callers open a document with BeginDocument, write Key before
 * each mapping value, and finish with EndStream. EmitValue walks a Value with map keys in
 * NaturalLess order, and Encoder and Marshal wrap it in documents. Unmarshal reads a RawNode tree
 * with UnmarshalOptions and decodes it recursively, handling !!binary, merge keys and duplicate
 * keys.
 */
#include "platform/yaml/yaml.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/strfmt/strfmt.h"
#include "platform/strfmt/time.h"
#include "platform/text/text.h"
#include "platform/yaml/reader.h"

namespace yaml {
namespace {

// Column step for nested collections; nextIndent rounds an indent up to the next multiple of it.
constexpr int kIndent = 4;

// ---- Resolving plain scalars --------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts [sign] (digits [. digits*] | . digits+) [e [sign] digits+] and nothing else; underscores
// are not accepted, so resolve strips them first. "1.", "-.5" and "1e3" pass; ".", "e3" and "1e"
// fail.
bool IsYAMLFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    // A lone "." (or "+." / "-.") has no digits and is not a float.
    if (i == start) return false;
  } else {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  // The exponent needs at least one digit after its optional sign.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  // Any leftover character rejects the text, e.g. "1.5x".
  return i == s.size();
}

namespace {

// A decimal float that starts with "." (Go's ParseFloat on such text): digits
// with single underscores between them, an optional exponent.
bool dotFloat(std::string_view s) {
  // An underscore is consumed only with a digit on each side and never as the run's first
  // character: "1_0" is one run, while "1__0" stops before the first underscore and so fails the
  // end check.
  auto digits = [&](size_t& i) {
    size_t start = i;
    while (i < s.size() && (isDigit(s[i]) || (s[i] == '_' && i > start && i + 1 < s.size() && isDigit(s[i + 1]) &&
                                              isDigit(s[i - 1])))) {
      ++i;
    }
    return i > start;
  };
  // Starts after the '.', which the caller has already checked.
  size_t i = 1;
  if (!digits(i)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits(i)) return false;
  }
  return i == s.size();
}

// Removes every underscore and reads the rest with strtod, so "1_000.5" gives 1000.5. An infinite
// result such as "1e999" sets *overflow and makes callers keep the text.
double parseDouble(std::string_view s, bool* overflow) {
  std::string t;
  for (char c : s) {
    if (c != '_') t += c;
  }
  errno = 0;
  double v = std::strtod(t.c_str(), nullptr);
  *overflow = std::isinf(v);
  return v;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool isBase60Float(std::string_view s) {
  if (s.empty()) return false;
  char c = s[0];
  // Without any ':' the pattern cannot match, so most texts stop here.
  if (!(c == '+' || c == '-' || isDigit(c)) || s.find(':') == std::string_view::npos) return false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  ++i;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // [0-5]?[0-9]
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && isDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && isDigit(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  // A colon that no digit run reaches, as in "1a:2", leaves no group.
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Bool spellings yaml.v3 does not resolve but other readers do; readsAsOther uses them only to
// quote such texts so they read back as strings everywhere.
bool isOldBool(std::string_view s) {
  static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "on",  "On",  "ON",
                                               "n",  "N",  "no",  "No",  "NO",  "off", "Off", "OFF"};
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Gregorian lengths; the caller has already checked month is 1-12. February of 2024 or 2000 has 29
// days, of 1900 has 28.
int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return days[month - 1];
}

// One or two digits (Go's getnum with fixed=false).
bool getnum(std::string_view s, size_t& i, int* out) {
  if (i >= s.size() || !isDigit(s[i])) return false;
  if (i + 1 >= s.size() || !isDigit(s[i + 1])) {
    *out = s[i] - '0';
    i += 1;
    return true;
  }
  *out = (s[i] - '0') * 10 + (s[i + 1] - '0');
  i += 2;
  return true;
}

}  // namespace

// Year must be exactly four digits followed by '-'; month and day are one or two digits. A date
// alone is complete. After a 'T' or 't' the time must end in "Z" or "±hh:mm"; after a space it
// must end right after the seconds or fraction, with no zone.
bool ParseTimestamp(std::string_view s, Timestamp* t) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  // Rejects "12345-01-01" as well as a bare "2024", which has no '-' after it.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  Timestamp r;
  r.year = std::atoi(std::string(s.substr(0, 4)).c_str());
  ++i;
  if (!getnum(s, i, &r.month) || r.month < 1 || r.month > 12) return false;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  // The day is checked against the month's length: "2023-02-29" fails, "2024-02-29" passes.
  if (!getnum(s, i, &r.day) || r.day < 1 || r.day > daysIn(r.month, r.year)) return false;
  if (i == s.size()) {
    *t = r;
    return true;
  }
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  if (!getnum(s, i, &r.hour) || r.hour > 23) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!getnum(s, i, &r.minute) || r.minute > 59) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!getnum(s, i, &r.second) || r.second > 59) return false;
  // A fraction needs a digit after its '.' or ','; a trailing "." is not consumed and fails the
  // end checks below.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
    ++i;
    int digits = 0;
    long long ns = 0;
    while (i < s.size() && isDigit(s[i])) {
      // Only the first nine digits count toward nanoseconds; further digits are skipped.
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Scales the fraction to nanoseconds: ".5" becomes 500000000.
    while (digits < 9) {
      ns *= 10;
      ++digits;
    }
    r.nanos = static_cast<int>(ns);
  }
  if (sep == ' ') {
    if (i != s.size()) return false;
    *t = r;
    return true;
  }
  if (i < s.size() && s[i] == 'Z') {
    if (i + 1 != s.size()) return false;
    *t = r;
    return true;
  }
  // The zone must be exactly six characters, "+hh:mm" or "-hh:mm".
  if (s.size() - i != 6 || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':' || !isDigit(s[i + 1]) ||
      !isDigit(s[i + 2]) || !isDigit(s[i + 4]) || !isDigit(s[i + 5])) {
    return false;
  }
  int hh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
  int mm = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
  if (hh > 24 || mm > 60) return false;
  // A signed offset in minutes: "-05:30" gives -330; "+00:00" or "-00:00" is flagged utc.
  int off = hh * 60 + mm;
  if (s[i] == '-') off = -off;
  r.utc = off == 0;
  r.offsetMinutes = off;
  *t = r;
  return true;
}

namespace {

// kText stays a string, kTimestamp is a valid timestamp that untyped decoding keeps as its text,
// and kValue is a typed value.
enum class Plain { kText, kTimestamp, kValue };

// yaml.v3's resolve() for a plain scalar: a text, a timestamp (which an untyped
// value keeps as its text) or a value, stored in *out when out is given.
Plain resolve(std::string_view s, generic::Value* out) {
  auto value = [&](generic::Value v) {
    if (out) *out = std::move(v);
    return Plain::kValue;
  };
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return value(generic::Value());
  if (s == "true" || s == "True" || s == "TRUE") return value(true);
  if (s == "false" || s == "False" || s == "FALSE") return value(false);
  // s is not empty here; the first check took "".
  const char c = s[0];
  if (c == '.' || c == '+' || c == '-') {
    // For a leading '.' the whole text is compared, so ".inf" matches; "+.inf" and "-.inf" are
    // compared without their sign. NaN has no signed form, so "-.nan" goes on as text.
    std::string_view rest = (c == '.') ? s : s.substr(1);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return value(c == '-' ? -HUGE_VAL : HUGE_VAL);
    if (c == '.' && (s == ".nan" || s == ".NaN" || s == ".NAN")) return value(static_cast<double>(NAN));
  }
  if (c == '.') {
    // Go's ParseFloat on the text as written (underscores between digits allowed).
    if (dotFloat(s)) {
      bool overflow = false;
      double v = parseDouble(s, &overflow);
      // A dot-float that overflows, such as ".1e999", stays text.
      if (!overflow) return value(v);
    }
    return Plain::kText;
  }
  // Only texts starting with a digit or sign can still be a timestamp or number.
  if (!(isDigit(c) || c == '+' || c == '-')) return Plain::kText;
  Timestamp ts;
  if (ParseTimestamp(s, &ts)) return Plain::kTimestamp;
  std::string plain;
  plain.reserve(s.size());
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  int64_t iv = 0;
  if (text::ParseIntStatus(plain, 64, iv) == text::ParseStatus::kOk) return value(iv);
  uint64_t uv = 0;
  if (text::ParseUintStatus(plain, 64, uv) == text::ParseStatus::kOk) return value(uv);
  if (IsYAMLFloat(plain)) {
    bool overflow = false;
    double v = parseDouble(plain, &overflow);
    if (!overflow) return value(v);
  }
  return Plain::kText;
}

// True when the plain text would read back as something other than a text
// (or is one of the forms other YAML readers take for a bool or a number).
bool readsAsOther(std::string_view s) {
  if (s.empty()) return true;
  const char c = s[0];
  switch (c) {
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T':
    case 'f': case 'F': case 'o': case 'O': case '~':
    case '.': case '+': case '-':
      break;
    default:
      if (!isDigit(c)) return false;
  }
  if (isOldBool(s) || isBase60Float(s)) return true;
  return resolve(s, nullptr) != Plain::kText;
}

// ---- Scalar analysis (which styles can carry a text) -----------------------------

bool isBreakAt(std::string_view v, size_t i) {
  const auto b = static_cast<unsigned char>(v[i]);
  if (b == '\r' || b == '\n') return true;
  if (b == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x85) return true;
  if (b == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
    return true;
  }
  return false;
}

// Judged from the lead byte and up to two following bytes: LF, printable ASCII, most 2- and 3-byte
// characters, but not surrogates, the byte-order mark or U+FFFE/U+FFFF. Tab is not printable here,
// and 4-byte characters are not either, so they get \U escapes when double-quoted.
bool isPrintableAt(std::string_view v, size_t i) {
  const auto b = static_cast<unsigned char>(v[i]);
  auto at = [&](size_t k) { return i + k < v.size() ? static_cast<unsigned char>(v[i + k]) : 0; };
  return b == 0x0A || (b >= 0x20 && b <= 0x7E) || (b == 0xC2 && at(1) >= 0xA0) || (b > 0xC2 && b < 0xED) ||
         (b == 0xED && at(1) < 0xA0) || b == 0xEE ||
         (b == 0xEF && !(at(1) == 0xBB && at(2) == 0xBF) && !(at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)));
}

// Length of the UTF-8 sequence a lead byte starts; a stray continuation or invalid byte counts as
// 1 so scans still advance.
size_t widthAt(unsigned char b) {
  if ((b & 0x80) == 0) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Which styles can carry a text unchanged; every style starts allowed and analyze clears flags.
struct Analysis {
  bool multiline = false;
  bool blockPlainAllowed = true;
  bool singleQuotedAllowed = true;
  bool blockAllowed = true;
};

// Scans the text once by character, collecting flags, then turns them into the allowed styles. An
// empty text only loses the block style here; callers quote it anyway because readsAsOther is true
// for "".
Analysis analyze(std::string_view v) {
  Analysis a;
  if (v.empty()) {
    a.blockAllowed = false;
    return a;
  }
  bool blockIndicators = false, lineBreaks = false, special = false, tabs = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, previousSpace = false, previousBreak = false;
  bool unicodeBreaks = false;
  // A leading "---" or "..." could be read as a document marker.
  if (v.size() >= 3 && (v.substr(0, 3) == "---" || v.substr(0, 3) == "...")) blockIndicators = true;
  bool precededByWhitespace = true;
  for (size_t i = 0, w = 0; i < v.size(); i += w) {
    const auto b = static_cast<unsigned char>(v[i]);
    w = widthAt(b);
    // The end of the text counts as whitespace, so a trailing ':' as in "a:" rules out plain
    // style.
    const bool followedByWhitespace = i + w >= v.size() || v[i + w] == ' ' || v[i + w] == '\t';
    if (i == 0) {
      switch (b) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          blockIndicators = true;
          break;
        case '?': case ':':
          // "?", ":" and "-" are indicators only before whitespace, so "-1" or ":x" can stay
          // plain.
          if (followedByWhitespace) blockIndicators = true;
          break;
        case '-':
          if (followedByWhitespace) blockIndicators = true;
          break;
        default:
          break;
      }
    } else {
      if (b == ':' && followedByWhitespace) blockIndicators = true;
      // '#' starts a comment only after whitespace: "a #b" cannot be plain, "a#b" can.
      if (b == '#' && precededByWhitespace) blockIndicators = true;
    }
    if (b == '\t') {
      tabs = true;
    } else if (!isPrintableAt(v, i)) {
      special = true;
    }
    if (b == ' ') {
      if (i == 0) leadingSpace = true;
      if (i + w == v.size()) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreakAt(v, i)) {
      lineBreaks = true;
      if (b == 0xE2) unicodeBreaks = true;
      if (i == 0) leadingBreak = true;
      if (i + w == v.size()) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousSpace = false;
      previousBreak = true;
    } else {
      previousSpace = false;
      previousBreak = false;
    }
    precededByWhitespace = b == ' ' || b == '\t' || b == 0 || isBreakAt(v, i);
  }
  a.multiline = lineBreaks;
  // Plain style cannot keep leading or trailing spaces or breaks; a literal block cannot keep a
  // trailing space.
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) a.blockPlainAllowed = false;
  if (trailingSpace) a.blockAllowed = false;
  if (breakSpace) {
    a.blockPlainAllowed = false;
    a.singleQuotedAllowed = false;
  }
  if (spaceBreak || tabs || special) {
    a.blockPlainAllowed = false;
    a.singleQuotedAllowed = false;
  }
  if (spaceBreak || special) a.blockAllowed = false;
  if (lineBreaks) {
    a.blockPlainAllowed = false;
    a.singleQuotedAllowed = false;
  }
  // A raw U+2028/U+2029 is a line break to some readers and a plain character
  // to others; the escaped double-quoted form reads back the same everywhere.
  if (unicodeBreaks) a.blockAllowed = false;
  if (blockIndicators) a.blockPlainAllowed = false;
  return a;
}

void writeDoubleQuoted(std::string& out, std::string_view v) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    const bool bom = b == 0xEF && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0xBB &&
                     static_cast<unsigned char>(v[i + 2]) == 0xBF;
    // Line breaks are escaped although LF counts as printable, so the quoted text stays on one
    // line.
    if (!isPrintableAt(v, i) || bom || isBreakAt(v, i) || b == '"' || b == '\\') {
      size_t w = 1;
      int32_t r = text::DecodeRune(v, i, &w);
      if (r < 0) r = b;
      i += w;
      out += '\\';
      switch (r) {
        case 0x00: out += '0'; break;
        case 0x07: out += 'a'; break;
        case 0x08: out += 'b'; break;
        case 0x09: out += 't'; break;
        case 0x0A: out += 'n'; break;
        case 0x0B: out += 'v'; break;
        case 0x0C: out += 'f'; break;
        case 0x0D: out += 'r'; break;
        case 0x1B: out += 'e'; break;
        case 0x22: out += '"'; break;
        case 0x5C: out += '\\'; break;
        case 0x85: out += 'N'; break;
        case 0xA0: out += '_'; break;
        case 0x2028: out += 'L'; break;
        case 0x2029: out += 'P'; break;
        default: {
          int digits;
          if (r <= 0xFF) {
            out += 'x';
            digits = 2;
          } else if (r <= 0xFFFF) {
            out += 'u';
            digits = 4;
          } else {
            out += 'U';
            digits = 8;
          }
          // Writes hex digits from the highest nibble down: for 8 digits the shift runs 28, 24,
          // ..., 0.
          for (int k = (digits - 1) * 4; k >= 0; k -= 4) out += hex[(r >> k) & 0xF];
        }
      }
      continue;
    }
    // A printable character is copied whole (all its bytes).
    const size_t w = widthAt(b);
    out.append(v.substr(i, w));
    i += w;
  }
  out += '"';
}

// Next multiple of kIndent strictly above indent: -1 gives 0, 0 and 2 give 4, 4 gives 8.
int nextIndent(int indent) { return kIndent * ((indent + kIndent) / kIndent); }

}  // namespace

// ---- Timestamp --------------------------------------------------------------------

std::string Timestamp::Format() const {
  // yaml.v3 writes a timestamp with RFC3339Nano's layout.
  return strfmt::FormatRFC3339(
      strfmt::CivilTime{year, month, day, hour, minute, second, nanos, utc ? 0 : long{offsetMinutes} * 60},
      strfmt::TimeFraction::kTrimmedNanos);
}

// A timestamp and a plain text both come back as the original string.
generic::Value ResolvePlain(std::string_view s) {
  generic::Value v;
  if (resolve(s, &v) == Plain::kValue) return v;
  return generic::Value(s);
}

// Declared with RawNode: a plain untagged scalar's tag is the one yaml.v3's
// resolver gives its text (the rules of ResolvePlain, timestamps named as such).
std::string ShortTag(RawNode::Kind kind, std::string_view tag, bool plain, std::string_view value) {
  switch (kind) {
    case RawNode::Kind::Sequence:
      return "!!seq";
    case RawNode::Kind::Mapping:
      return "!!map";
    case RawNode::Kind::Null:
      return "!!null";
    case RawNode::Kind::Scalar:
      break;
  }
  constexpr std::string_view kYAMLTagPrefix = "tag:yaml.org,2002:";
  // A standard tag keeps its suffix: "tag:yaml.org,2002:int" becomes "!!int".
  if (tag.starts_with(kYAMLTagPrefix)) return "!!" + std::string(tag.substr(kYAMLTagPrefix.size()));
  // Other explicit tags such as "!foo" are returned whole; "?" is treated as no tag.
  if (!tag.empty() && tag != "!" && tag != "?") return std::string(tag);
  // The non-specific "!" and any quoted or block scalar are strings whatever their text.
  if (!plain || tag == "!") return "!!str";
  generic::Value v;
  switch (resolve(value, &v)) {
    case Plain::kText:
      return "!!str";
    case Plain::kTimestamp:
      return "!!timestamp";
    case Plain::kValue:
      break;
  }
  switch (v.kind()) {
    case generic::Value::Kind::Null:
      return "!!null";
    case generic::Value::Kind::Bool:
      return "!!bool";
    case generic::Value::Kind::Int:
    case generic::Value::Kind::Uint:
      return "!!int";
    case generic::Value::Kind::Float:
      return "!!float";
    // Any other value kind is reported as a string.
    default:
      return "!!str";
  }
}

// ---- Natural key order --------------------------------------------------------------

namespace {
// Decodes to code points, turning invalid bytes into U+FFFD so every text compares.
std::vector<int32_t> runes(std::string_view s) {
  std::vector<int32_t> r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    int32_t c = text::DecodeRune(s, i, &n);
    r.push_back(c < 0 ? 0xFFFD : c);
    i += n;
  }
  return r;
}

bool runeIsDigit(int32_t r) { return r >= '0' && r <= '9'; }

// A coarse letter test: ASCII letters and three Latin-1 ones, then everything from U+00C0 up
// except the multiplication and division signs, the listed punctuation, symbol and pictograph
// ranges, and U+FFFD.
bool runeIsLetter(int32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r == 0xAA || r == 0xB5 || r == 0xBA) return true;
  if (r < 0xC0 || r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (r >= 0x3000 && r <= 0x303F) return false;  // CJK punctuation
  if (r >= 0xFF00 && r <= 0xFF20) return false;
  if (r >= 0x1F000) return false;                // emoji and pictographs
  if (r == 0xFFFD) return false;
  return true;
}
}  // namespace

// Compares code points up to the first difference. Two letters compare by code point. A letter
// against a non-letter sorts first right after a digit ("a1b" < "a10") and last otherwise ("a_" <
// "ab"). Two non-letters compare by the values of the digit runs starting there, so "a2" < "a10".
bool NaturalLess(std::string_view as, std::string_view bs) {
  // ASCII fast path shares the code below through runes().
  const std::vector<int32_t> ar = runes(as), br = runes(bs);
  bool digits = false;
  for (size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) {
      digits = runeIsDigit(ar[i]);
      continue;
    }
    const bool al = runeIsLetter(ar[i]), bl = runeIsLetter(br[i]);
    if (al && bl) return ar[i] < br[i];
    if (al || bl) return digits ? al : bl;
    int64_t an = 0, bn = 0;
    // When a zero differs and an earlier digit of the shared run is nonzero, both numbers start
    // from 1, so their zeros count as digits instead of vanishing as leading zeros: "105" against
    // "1005" compares 15 with 105.
    if (ar[i] == '0' || br[i] == '0') {
      for (size_t j = i; j-- > 0 && runeIsDigit(ar[j]);) {
        if (ar[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    // Long digit runs wrap around like Go's int arithmetic.
    auto step = [](int64_t n, int32_t d) {
      return static_cast<int64_t>(static_cast<uint64_t>(n) * 10 + static_cast<uint64_t>(d - '0'));
    };
    for (; ai < ar.size() && runeIsDigit(ar[ai]); ++ai) an = step(an, ar[ai]);
    for (; bi < br.size() && runeIsDigit(br[bi]); ++bi) bn = step(bn, br[bi]);
    // Equal values: the shorter run (fewer leading zeros) first, so "x5" < "x05", then by code
    // point.
    if (an != bn) return an < bn;
    if (ai != bi) return ai < bi;
    return ar[i] < br[i];
  }
  // When one text is a prefix of the other, the shorter sorts first.
  return ar.size() < br.size();
}

// ---- Emitter --------------------------------------------------------------------------

void Emitter::BeginDocument() {
  // "---" separates documents; none is written before the first.
  if (documents_ > 0) {
    if (!atLineStart_) out_ += '\n';
    out_ += "---\n";
    atLineStart_ = true;
  }
  ++documents_;
  // Each document starts with no open collection and no pending key.
  stack_.clear();
  pendingKey_ = false;
}

void Emitter::EndDocument() {
  if (!atLineStart_) {
    out_ += '\n';
    atLineStart_ = true;
  }
}

// openEnded_ is set only by a "|+" literal and cleared by any later node or key, so "..." appears
// only when such a block ends the stream.
void Emitter::EndStream() {
  if (openEnded_) {
    out_ += "...\n";
    openEnded_ = false;
    atLineStart_ = true;
  }
}

// Breaks the line unless already at its start, then indents; the indentation itself means the line
// is no longer empty.
void Emitter::newline(int indent) {
  if (!atLineStart_) out_ += '\n';
  out_.append(static_cast<size_t>(indent), ' ');
  atLineStart_ = false;
}

// The first entry of a root or sequence-item collection stays on the current line (giving "- a:
// 1"); a collection that is a mapping value starts on a new line, and every later entry takes one.
void Emitter::placeEntry(Frame& f) {
  if (f.count > 0 || f.intro == Ctx::MapValue) newline(f.indent);
  ++f.count;
}

// Returns where the node sits: root (indent -1), a sequence item after a freshly written "- ", or
// the value of the key just written, taking the indent from the innermost frame.
void Emitter::beginNode(Ctx* ctx, int* indent) {
  // Whatever follows a "|+" block closes it; only a stream that ends there
  // needs "...".
  openEnded_ = false;
  if (stack_.empty()) {
    *ctx = Ctx::Root;
    *indent = -1;
    return;
  }
  Frame& f = stack_.back();
  if (f.seq) {
    placeEntry(f);
    out_ += "- ";
    atLineStart_ = false;
    *ctx = Ctx::SeqItem;
  } else {
    pendingKey_ = false;
    *ctx = Ctx::MapValue;
  }
  *indent = f.indent;
}

// Column for a literal block's content: 4 at the root, two past the frame's indent for an item,
// the next multiple of 4 for a mapping value.
int Emitter::scalarIndent(Ctx ctx, int indent) const {
  switch (ctx) {
    case Ctx::Root: return kIndent;
    case Ctx::SeqItem: return indent + 2;
    case Ctx::MapValue: return nextIndent(indent);
  }
  return 0;
}

// Entries of a root collection sit at column 0, an item's entries align after "- " (indent + 2),
// and a mapping value's entries move to the next multiple of 4.
void Emitter::beginCollection(bool seq) {
  Ctx ctx;
  int indent;
  beginNode(&ctx, &indent);
  int own = 0;
  switch (ctx) {
    case Ctx::Root: own = 0; break;
    case Ctx::SeqItem: own = indent + 2; break;
    case Ctx::MapValue: own = nextIndent(indent); break;
  }
  stack_.push_back(Frame{seq, ctx, indent, own, 0});
}

void Emitter::endCollection(const char* empty) {
  // Copied before the pop, which destroys the frame.
  Frame f = stack_.back();
  stack_.pop_back();
  // An empty collection is written inline, after a space when it is a mapping value: "key: []".
  if (f.count == 0) {
    if (f.intro == Ctx::MapValue) out_ += ' ';
    out_ += empty;
    atLineStart_ = false;
  }
}

void Emitter::BeginSequence() { beginCollection(true); }
void Emitter::EndSequence() { endCollection("[]"); }
void Emitter::BeginMapping() { beginCollection(false); }
void Emitter::EndMapping() { endCollection("{}"); }

// Needs an open mapping frame. Invalid UTF-8 becomes !!binary base64, texts that would read as
// another type or as a merge are double-quoted, and the rest take the plainest style analyze
// allows; a multiline key is always double-quoted, never a literal block.
void Emitter::Key(std::string_view key) {
  Frame& f = stack_.back();
  placeEntry(f);
  openEnded_ = false;
  // A reader takes an implicit key of at most 1024 characters; like yaml.v3,
  // keys longer than 128 bytes are written in the explicit form "? key\n: value".
  const bool explicitKey = key.size() > 128;
  if (explicitKey) out_ += "? ";
  if (!text::ValidUTF8(key)) {
    out_ += "!!binary ";
    out_ += text::Base64Encode(key);
  } else if (key != "<<" && !readsAsOther(key)) {  // a plain "<<" key would read back as a merge
    Analysis a = analyze(key);
    if (a.multiline) {
      writeDoubleQuoted(out_, key);
    } else if (a.blockPlainAllowed) {
      out_ += key;
    } else if (a.singleQuotedAllowed) {
      out_ += '\'';
      // Single quotes inside are doubled: it's becomes 'it''s'.
      for (char c : key) {
        if (c == '\'') out_ += '\'';
        out_ += c;
      }
      out_ += '\'';
    } else {
      writeDoubleQuoted(out_, key);
    }
  } else {
    writeDoubleQuoted(out_, key);
  }
  atLineStart_ = false;
  // In the explicit form the ':' goes on its own line at the frame's indent.
  if (explicitKey) newline(f.indent);
  out_ += ':';
  pendingKey_ = true;
}

// plainOnly is for numbers, bools and null already in their YAML spelling. Otherwise any '\n'
// picks a literal block, a text reading as another type is double-quoted, and everything else
// starts as plain; analyze may then downgrade plain to single, single to double, and literal to
// double.
void Emitter::scalar(std::string_view text, bool plainOnly) {
  Ctx ctx;
  int indent;
  beginNode(&ctx, &indent);
  if (ctx == Ctx::MapValue) out_ += ' ';
  atLineStart_ = false;
  if (plainOnly) {
    out_ += text;
    return;
  }
  if (!text::ValidUTF8(text)) {
    out_ += "!!binary ";
    out_ += text::Base64Encode(text);
    return;
  }
  enum class Style { Plain, Single, Double, Literal } style;
  const bool newlines = text.find('\n') != std::string_view::npos;
  if (newlines) {
    style = Style::Literal;
  } else if (!readsAsOther(text)) {
    style = Style::Plain;
  } else {
    style = Style::Double;
  }
  if (style == Style::Plain && text.size() <= 16) {
    // Short texts of letters, digits and harmless punctuation need no analysis.
    bool simple = true;
    for (size_t i = 0; i < text.size() && simple; ++i) {
      char c = text[i];
      // Letters and digits, plus '.', '_', '+', '/' and '-' anywhere but first: "v1.2" is written
      // directly, while "-x" goes through analysis.
      simple = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               ((c == '.' || c == '_' || c == '+' || c == '/') && i > 0) || (c == '-' && i > 0);
    }
    if (simple) {
      out_ += text;
      return;
    }
  }
  const Analysis a = analyze(text);
  // "a: b" contains ": ", so it becomes 'a: b'.
  if (style == Style::Plain && !a.blockPlainAllowed) style = Style::Single;
  if (style == Style::Single && !a.singleQuotedAllowed) style = Style::Double;
  if (style == Style::Literal && !a.blockAllowed) style = Style::Double;

  const int contentIndent = scalarIndent(ctx, indent);
  switch (style) {
    case Style::Plain:
      out_ += text;
      return;
    case Style::Double:
      writeDoubleQuoted(out_, text);
      return;
    case Style::Single: {
      out_ += '\'';
      for (char c : text) {
        if (c == '\'') out_ += '\'';
        out_ += c;
      }
      out_ += '\'';
      return;
    }
    case Style::Literal: {
      out_ += '|';
      // The indentation indicator says how far the content sits right of the
      // parent node (yaml.v3 always writes 4, which misleads readers inside
      // sequence items and nested mappings). A leading tab needs it too: a
      // reader finding the indentation itself refuses a tab there.
      if (text[0] == ' ' || text[0] == '\t' || isBreakAt(text, 0)) {
        // The indicator digit is the content column minus the parent's: 4 at the root, 2 for an
        // item of a sequence whose frame indent is 0.
        const int parent = ctx == Ctx::Root ? 0 : indent;
        out_ += static_cast<char>('0' + (contentIndent - parent));
      }
      // Chomping: "-" without a final break, nothing for one, "+" for several.
      size_t last = text.size() - 1;
      while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
      openEnded_ = false;
      // No final break gives "-", one final break needs no indicator, and a text that is a single
      // break or ends in two breaks gives "+", which may need "..." if the stream ends here.
      if (!isBreakAt(text, last)) {
        out_ += '-';
      } else if (last == 0) {
        out_ += '+';
        openEnded_ = true;
      } else {
        size_t prev = last - 1;
        while (prev > 0 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
        if (isBreakAt(text, prev)) {
          out_ += '+';
          openEnded_ = true;
        }
      }
      out_ += '\n';
      bool breaks = true;
      // Breaks are copied as they are and each line's first other character is preceded by the
      // content indent, so empty lines get no spaces.
      for (size_t i = 0; i < text.size();) {
        if (isBreakAt(text, i)) {
          size_t w = widthAt(static_cast<unsigned char>(text[i]));
          out_.append(text.substr(i, w));
          i += w;
          breaks = true;
          continue;
        }
        if (breaks) {
          out_.append(static_cast<size_t>(contentIndent), ' ');
          breaks = false;
        }
        out_ += text[i];
        ++i;
      }
      // Ends at a line start only when the text ended with a break.
      atLineStart_ = breaks;
      return;
    }
  }
}

void Emitter::String(std::string_view s) { scalar(s, false); }
void Emitter::Int(int64_t v) { scalar(std::to_string(v), true); }
void Emitter::Uint(uint64_t v) { scalar(std::to_string(v), true); }
void Emitter::Bool(bool v) { scalar(v ? "true" : "false", true); }
void Emitter::Null() { scalar("null", true); }
// NaN and infinities use YAML's spellings; other values go through FormatFloat.
void Emitter::Float(double v) {
  if (std::isnan(v)) return scalar(".nan", true);
  if (std::isinf(v)) return scalar(v > 0 ? ".inf" : "-.inf", true);
  scalar(strfmt::FormatFloat(v), true);
}

// ---- Marshal --------------------------------------------------------------------------

void EmitValue(Emitter& e, const generic::Value& v) {
  using Kind = generic::Value::Kind;
  // Recurses through lists and maps, emitting every value kind in its matching Emitter call.
  switch (v.kind()) {
    case Kind::Null: e.Null(); return;
    case Kind::Bool: e.Bool(v.AsBool()); return;
    case Kind::Int: e.Int(v.AsInt()); return;
    case Kind::Uint: e.Uint(v.AsUint()); return;
    case Kind::Float: e.Float(v.AsFloat()); return;
    case Kind::String: e.String(v.AsString()); return;
    case Kind::List:
      e.BeginSequence();
      for (const auto& item : v.AsList()) EmitValue(e, item);
      e.EndSequence();
      return;
    case Kind::Map: {
      // The map holds its keys in byte order; a stable sort keeps that order
      // among keys the natural order does not tell apart.
      std::vector<const generic::Value::MapType::value_type*> entries;
      entries.reserve(v.AsMap().size());
      for (const auto& kv : v.AsMap()) entries.push_back(&kv);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto* a, const auto* b) { return NaturalLess(a->first, b->first); });
      e.BeginMapping();
      for (const auto* kv : entries) {
        e.Key(kv->first);
        EmitValue(e, kv->second);
      }
      e.EndMapping();
      return;
    }
  }
}

// Each call writes one document, separated from earlier ones by "---".
void Encoder::Encode(const generic::Value& doc) {
  emitter_.BeginDocument();
  EmitValue(emitter_, doc);
  emitter_.EndDocument();
}

// Writes the stream's closing "..." when needed and hands over the text.
std::string Encoder::Close() {
  emitter_.EndStream();
  return std::move(text_);
}

// A single-document stream.
std::string Marshal(const generic::Value& doc) {
  Encoder enc;
  enc.Encode(doc);
  return enc.Close();
}

// ---- Unmarshal (through the YAML reader) ---------------------------------------------

namespace {

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// The values are built recursively: a smaller nesting limit than the reader's.
constexpr int kMaxDepth = 2000;

using generic::Value;

// A null node is a scalar too, for keys and for the scalar decoder.
bool isScalar(const RawNode& n) { return n.IsScalar() || n.IsNull(); }

Result<Value> decode(const RawNode& n);

// !!binary is decoded from base64, reporting the node's line on bad data. Quoted or block scalars
// and "!" or !!str tags keep their text; any other plain scalar is resolved by its text, whatever
// other tag it carries.
Result<Value> decodeScalar(const RawNode& n) {
  const std::string& tag = n.tag;
  if (tag == kBinaryTag) {
    auto bytes = text::Base64Decode(n.value);
    if (!bytes) return errors::New(strfmt::Sprintf("yaml: line %d: cannot decode !!binary data", n.line));
    return Value(std::move(*bytes));
  }
  if (!n.plain || tag == "!" || tag == "tag:yaml.org,2002:str") return Value(n.value);
  return ResolvePlain(n.value);
}

Result<Value::MapType> decodeMapping(const RawNode& n) {
  Value::MapType out;
  std::map<std::string, int> lines;
  std::vector<Value> merges;
  // Children alternate key and value; an odd trailing child is ignored.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const RawNode& key = n.children[i];
    auto kv = decode(key);
    if (!kv) return kv.error();
    auto val = decode(n.children[i + 1]);
    if (!val) return val.error();
    // Only an unquoted "<<" that is untagged, "!"-tagged or !!merge-tagged merges; a quoted "<<"
    // is an ordinary key.
    const bool mergeKey = isScalar(key) && key.plain && key.value == "<<" &&
                          (key.tag.empty() || key.tag == "!" || key.tag == "tag:yaml.org,2002:merge");
    if (mergeKey) {
      merges.push_back(std::move(*val));
      continue;
    }
    if (!isScalar(key)) return errors::New(strfmt::Sprintf("yaml: line %d: invalid map key: a key must be a scalar", key.line));
    // A string key uses its text; any other scalar key uses the text as written, so plain 1 and
    // quoted "1" are the same key and the second is reported as a duplicate.
    std::string k = kv->IsString() ? kv->AsString() : key.value;
    if (auto it = lines.find(k); it != lines.end()) {
      return errors::New(strfmt::Sprintf("yaml: unmarshal errors:\n  line %d: mapping key %q already defined at line %d",
                                         key.line, k, it->second));
    }
    lines[k] = key.line;
    out.emplace(std::move(k), std::move(*val));
  }
  // Merged mappings fill in what the mapping does not set itself; in a merge
  // list the earlier mapping wins.
  for (const auto& mv : merges) {
    std::vector<const Value*> sources;
    if (mv.IsMap()) {
      sources.push_back(&mv);
    } else if (mv.IsList()) {
      for (const auto& src : mv.AsList()) {
        if (!src.IsMap()) return errors::New("yaml: map merge requires map or sequence of maps as the value");
        sources.push_back(&src);
      }
    } else {
      return errors::New("yaml: map merge requires map or sequence of maps as the value");
    }
    for (const Value* src : sources) {
      for (const auto& [k, v] : src->AsMap()) out.emplace(k, v);
    }
  }
  return out;
}

// Recursion depth is bounded by the reader's maxDepth from UnmarshalOptions.
Result<Value> decode(const RawNode& n) {
  if (isScalar(n)) return decodeScalar(n);
  if (n.IsSequence()) {
    Value::ListType items;
    items.reserve(n.children.size());
    for (const auto& c : n.children) {
      auto v = decode(c);
      if (!v) return v.error();
      items.push_back(std::move(*v));
    }
    return Value(std::move(items));
  }
  auto m = decodeMapping(n);
  if (!m) return m.error();
  return Value(std::move(*m));
}

}  // namespace

// Uses yaml.v3's message wording, the smaller kMaxDepth because decoding recurses, and the default
// alias limit.
ReadOptions UnmarshalOptions() {
  ReadOptions o;
  o.messages = ReadOptions::Messages::kYAMLv3;
  o.maxDepth = kMaxDepth;
  return o;
}

// For trees already read; depth is whatever limit the tree was read with.
Result<generic::Value> Decode(const RawNode& node) { return decode(node); }

// The first failing document's error is returned and no values are.
Result<std::vector<generic::Value>> UnmarshalAll(std::string_view text) {
  auto raw = ReadAll(text, UnmarshalOptions());
  if (!raw) return raw.error();
  std::vector<Value> out;
  out.reserve(raw->size());
  for (const auto& doc : *raw) {
    auto v = decode(doc);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

// Only the first document is read; a text with no document gives a null node, which decodes to a
// null Value.
Result<generic::Value> Unmarshal(std::string_view text) {
  auto doc = ReadFirst(text, UnmarshalOptions());
  if (!doc) return doc.error();
  return decode(*doc);
}

}  // namespace yaml
