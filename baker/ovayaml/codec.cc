// Decoding YAML text into generic values (the one reader parses; the scalar rules
// are yaml.v3's) and encoding values in yaml.v3's layout.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "baker/ovayaml/ovayaml.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/yaml/reader.h"

namespace ovayaml {
namespace {

// ---------------------------------------------------------------- scalars

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Go's strconv.ParseInt(s, 0, 64) / ParseUint(s, 0, 64) on text without "_".
bool parseGoInt(std::string_view s, bool allow_sign, int64_t* out_int, uint64_t* out_uint, bool* is_uint) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allow_sign) return false;
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (isDigit(c)) d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out_int = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
    *is_uint = false;
    return true;
  }
  if (v <= static_cast<uint64_t>(INT64_MAX)) {
    *out_int = static_cast<int64_t>(v);
    *is_uint = false;
  } else {
    *out_uint = v;
    *is_uint = true;
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == d) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && isDigit(s[i])) i++;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == d) return false;
  }
  return i == s.size();
}

bool parseFloat(const std::string& s, double* out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads 1 or 2 digits (Go's getnum for "1", "2", "15", "4", "5" layouts).
bool num12(std::string_view s, size_t* i, int* out) {
  if (*i >= s.size() || !isDigit(s[*i])) return false;
  int v = s[*i] - '0';
  (*i)++;
  if (*i < s.size() && isDigit(s[*i])) {
    v = v * 10 + (s[*i] - '0');
    (*i)++;
  }
  *out = v;
  return true;
}

// yaml.v3's parseTimestamp: 2006-1-2, optionally with a time of day.
bool isTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) i++;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  i++;
  int month = 0, day = 0;
  if (!num12(s, &i, &month) || i >= s.size() || s[i] != '-') return false;
  i++;
  if (!num12(s, &i, &day)) return false;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > mdays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0)) return false;
  if (i == s.size()) return true;
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  i++;
  int h = 0, m = 0, sec = 0;
  if (!num12(s, &i, &h) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!num12(s, &i, &m) || i >= s.size() || s[i] != ':') return false;
  i++;
  if (!num12(s, &i, &sec)) return false;
  if (h > 23 || m > 59 || sec > 59) return false;
  if (i < s.size() && s[i] == '.') {
    size_t d = ++i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == d) return false;
  }
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    return s.size() - i == 6 && isDigit(s[i + 1]) && isDigit(s[i + 2]) && s[i + 3] == ':' && isDigit(s[i + 4]) &&
           isDigit(s[i + 5]);
  }
  return false;
}

enum class Resolved { Str, Null, Bool, Int, Float, Timestamp, Merge };

// yaml.v3's resolve() for an untagged plain scalar; fills *out for values.
Resolved resolvePlain(const std::string& in, Value* out) {
  char hint = 0;
  if (in.empty()) {
    hint = 'N';
  } else {
    char c = in[0];
    if (c == '+' || c == '-') hint = 'S';
    else if (isDigit(c)) hint = 'D';
    else if (std::strchr("yYnNtTfFoO~", c) != nullptr) hint = 'M';
    else if (c == '.') hint = '.';
  }
  if (hint == 0) return Resolved::Str;
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    if (out) *out = Value();
    return Resolved::Null;
  }
  if (in == "true" || in == "True" || in == "TRUE") {
    if (out) *out = Value(true);
    return Resolved::Bool;
  }
  if (in == "false" || in == "False" || in == "FALSE") {
    if (out) *out = Value(false);
    return Resolved::Bool;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    if (out) *out = Value(std::nan(""));
    return Resolved::Float;
  }
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF") {
    if (out) *out = Value(HUGE_VAL);
    return Resolved::Float;
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") {
    if (out) *out = Value(-HUGE_VAL);
    return Resolved::Float;
  }
  if (in == "<<") return Resolved::Merge;
  if (hint == '.') {
    double f;
    if (yamlStyleFloat(in) && parseFloat(in, &f)) {
      if (out) *out = Value(f);
      return Resolved::Float;
    }
    return Resolved::Str;
  }
  if (hint == 'D' || hint == 'S') {
    if (isTimestamp(in)) return Resolved::Timestamp;
    std::string plain;
    plain.reserve(in.size());
    for (char c : in) {
      if (c != '_') plain += c;
    }
    int64_t iv = 0;
    uint64_t uv = 0;
    bool is_uint = false;
    if (parseGoInt(plain, true, &iv, &uv, &is_uint)) {
      if (out) *out = is_uint ? Value(uv) : Value(iv);
      return Resolved::Int;
    }
    double f;
    if (yamlStyleFloat(plain) && parseFloat(plain, &f)) {
      if (out) *out = Value(f);
      return Resolved::Float;
    }
  }
  return Resolved::Str;
}

// ---------------------------------------------------------------- decode

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// Builds values from the YAML reader's tree, with yaml.v3's messages.
class Decoder {
 public:
  // One document as a mapping (null gives an empty one).
  Result<YAMLDocument> document(const yaml::RawNode& root) {
    auto v = value(root);
    if (!v) return v.error();
    if (v->IsNull()) return YAMLDocument{};
    if (!v->IsMap()) {
      std::string what = v->IsList() ? "!!seq" : scalarTagName(*v) + " `" + root.value + "`";
      return errors::New(strfmt::Sprintf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into map[string]interface {}",
                                         root.line, what));
    }
    return std::move(v->AsMap());
  }

  static yaml::ReadOptions options() {
    yaml::ReadOptions o;
    o.messages = yaml::ReadOptions::Messages::kYAMLv3;
    o.maxDepth = kMaxDepth;
    return o;
  }

 private:
  static std::string scalarTagName(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Bool: return "!!bool";
      case Value::Kind::Int:
      case Value::Kind::Uint: return "!!int";
      case Value::Kind::Float: return "!!float";
      default: return "!!str";
    }
  }

  static bool isScalar(const yaml::RawNode& n) { return n.IsScalar() || n.IsNull(); }

  Result<Value> value(const yaml::RawNode& n) {
    if (isScalar(n)) return scalar(n);
    if (n.IsSequence()) {
      List items;
      items.reserve(n.children.size());
      for (const auto& c : n.children) {
        auto v = value(c);
        if (!v) return v.error();
        items.push_back(std::move(*v));
      }
      return Value(std::move(items));
    }
    auto m = mapping(n);
    if (!m) return m.error();
    return Value(std::move(*m));
  }

  Result<YAMLDocument> mapping(const yaml::RawNode& n) {
    YAMLDocument out;
    std::map<std::string, int> lines;
    std::vector<Value> merges;
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const yaml::RawNode& key = n.children[i];
      auto kv = value(key);
      if (!kv) return kv.error();
      auto val = value(n.children[i + 1]);
      if (!val) return val.error();
      bool merge_key = isScalar(key) && key.plain && key.value == "<<" &&
                       (key.tag.empty() || key.tag == "!" || key.tag == "tag:yaml.org,2002:merge");
      if (merge_key) {
        merges.push_back(std::move(*val));
        continue;
      }
      if (!isScalar(key)) return errors::New(strfmt::Sprintf("yaml: line %d: invalid map key: a key must be a scalar", key.line));
      std::string k = kv->IsString() ? kv->AsString() : key.value;
      if (auto it = lines.find(k); it != lines.end()) {
        return errors::New(strfmt::Sprintf("yaml: unmarshal errors:\n  line %d: mapping key %q already defined at line %d",
                                           key.line, k, it->second));
      }
      lines[k] = key.line;
      out.emplace(std::move(k), std::move(*val));
    }
    // Merged mappings fill in what the mapping does not set itself; in a
    // merge list the earlier mapping wins.
    for (const auto& mv : merges) {
      std::vector<const Value*> sources;
      if (mv.IsMap()) {
        sources.push_back(&mv);
      } else if (mv.IsList()) {
        for (const auto& s : mv.AsList()) {
          if (!s.IsMap()) return errors::New("yaml: map merge requires map or sequence of maps as the value");
          sources.push_back(&s);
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

  Result<Value> scalar(const yaml::RawNode& n) {
    const std::string& tag = n.tag;
    if (tag == kBinaryTag) {
      auto bytes = text::Base64Decode(n.value);
      if (!bytes) return errors::New(strfmt::Sprintf("yaml: line %d: cannot decode !!binary data", n.line));
      return Value(std::move(*bytes));
    }
    if (!n.plain || tag == "!" || tag == "tag:yaml.org,2002:str") return Value(n.value);
    Value v;
    switch (resolvePlain(n.value, &v)) {
      case Resolved::Str:
      case Resolved::Timestamp:  // kept as text, as yaml.v3 does for generic values
      case Resolved::Merge:
        return Value(n.value);
      default:
        return v;
    }
  }

  // The values are built recursively: a smaller nesting limit than the reader's.
  static constexpr int kMaxDepth = 2000;
};

// ---------------------------------------------------------------- encode

// Decodes one rune; invalid UTF-8 gives 0xFFFD with width 1 and *bad set.
char32_t rune(std::string_view s, size_t i, size_t* w, bool* bad) {
  int32_t r = text::DecodeRune(s, i, w);
  *bad = r < 0;
  return *bad ? char32_t{0xFFFD} : static_cast<char32_t>(r);
}

bool isPrintable(char32_t r) {
  return r == 0x0A || (r >= 0x20 && r <= 0x7E) || r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD && r != 0xFEFF) || (r >= 0x10000 && r <= 0x10FFFF);
}
bool isBreak(char32_t r) { return r == '\r' || r == '\n' || r == 0x85 || r == 0x2028 || r == 0x2029; }
bool isBlankOrEnd(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' ||
         (static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85);
}

struct Analysis {
  bool multiline = false, flow_plain = true, block_plain = true, single_quoted = true, block = true;
};

// libyaml's yaml_emitter_analyze_scalar.
Analysis analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.flow_plain = false;
    return a;
  }
  bool block_ind = false, flow_ind = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, prev_space = false, prev_break = false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") block_ind = flow_ind = true;
  bool preceded_by_ws = true;
  size_t i = 0;
  bool first = true;
  while (i < s.size()) {
    size_t w;
    bool bad;
    char32_t r = rune(s, i, &w, &bad);
    bool followed_by_ws = isBlankOrEnd(s, i + w);
    bool last = i + w >= s.size();
    if (first) {
      if (r < 0x80 && std::strchr("#,[]{}&*!|>'\"%@`", static_cast<int>(r)) != nullptr && r != 0) {
        flow_ind = block_ind = true;
      }
      if (r == '?' || r == ':') {
        flow_ind = true;
        if (followed_by_ws) block_ind = true;
      }
      if (r == '-' && followed_by_ws) flow_ind = block_ind = true;
    } else {
      if (r < 0x80 && r != 0 && std::strchr(",?[]{}", static_cast<int>(r)) != nullptr) flow_ind = true;
      if (r == ':') {
        flow_ind = true;
        if (followed_by_ws) block_ind = true;
      }
      if (r == '#' && preceded_by_ws) flow_ind = block_ind = true;
    }
    if (!isPrintable(r) || bad) special = true;
    if (isBreak(r)) line_breaks = true;
    if (r == ' ') {
      if (first) leading_space = true;
      if (last) trailing_space = true;
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (isBreak(r)) {
      if (first) leading_break = true;
      if (last) trailing_break = true;
      if (prev_space) space_break = true;
      prev_break = true;
      prev_space = false;
    } else {
      prev_space = prev_break = false;
    }
    preceded_by_ws = r == ' ' || r == '\t' || isBreak(r);
    i += w;
    first = false;
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.flow_plain = a.block_plain = false;
  if (trailing_space) a.block = false;
  if (break_space) a.flow_plain = a.block_plain = a.single_quoted = false;
  if (space_break || special) a.flow_plain = a.block_plain = a.single_quoted = a.block = false;
  if (line_breaks) a.flow_plain = a.block_plain = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

bool isOldBool(std::string_view s) {
  static const char* const words[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                                      "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  return std::any_of(std::begin(words), std::end(words), [&](const char* w) { return s == w; });
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool isBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i >= s.size() || !isDigit(s[i])) return false;
  i++;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) i++;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    i++;
    // [0-5]?[0-9]: one digit, or two with the first 0-5.
    if (i < s.size() && isDigit(s[i])) {
      if (i + 1 < s.size() && isDigit(s[i + 1]) && s[i] <= '5') {
        i += 2;
      } else {
        i += 1;
      }
    } else {
      return false;
    }
    groups++;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) i++;
  }
  return i == s.size();
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t w;
    bool bad;
    char32_t r = rune(s, i, &w, &bad);
    if (bad || !isPrintable(r) || r == 0xFEFF || isBreak(r) || r == '"' || r == '\\') {
      switch (r) {
        case 0: out += "\\0"; break;
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x85: out += "\\N"; break;
        case 0xA0: out += "\\_"; break;
        case 0x2028: out += "\\L"; break;
        case 0x2029: out += "\\P"; break;
        default: {
          char buf[16];
          if (bad) std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(s[i])));
          else if (r <= 0xFF) std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(r));
          else if (r <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
          else std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(r));
          out += buf;
        }
      }
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// Set when the text written last is a literal block that keeps its trailing
// line breaks ("|+"): a stream ending there is closed with "...".
thread_local bool open_ended = false;

// The literal block form: header ("|", "|4-", "|+") and the indented lines.
// `indicator` is where the lines sit relative to the parent's indentation: 4
// under a key (as yaml.v3 writes it), 2 for a sequence entry (yaml.v3 writes 4
// there too, which does not read back).
std::string literal(std::string_view s, int indent, int indicator) {
  std::string out = "|";
  if (!s.empty() && (s[0] == ' ' || s[0] == '\n')) out += std::to_string(indicator);
  if (s.empty() || s.back() != '\n') {
    out += '-';
  } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
    out += '+';
    open_ended = true;
  }
  out += '\n';
  bool at_line_start = true;
  for (char c : s) {
    if (c == '\n') {
      out += '\n';
      at_line_start = true;
      continue;
    }
    if (at_line_start) out += spaces(indent);
    at_line_start = false;
    out += c;
  }
  if (!at_line_start) out += '\n';
  return out;
}

// How yaml.v3 writes a string. `content_indent` is where literal lines go;
// keys never use the literal form. Returns the text without a line break,
// except for literal blocks, which end with one.
std::string stringText(std::string_view s, bool is_key, int content_indent, bool* is_block, int indicator = 4) {
  *is_block = false;
  open_ended = false;
  if (!text::ValidUTF8(s)) return "!!binary " + text::Base64Encode(s);
  Resolved r = resolvePlain(std::string(s), nullptr);
  bool can_plain = r == Resolved::Str && !isBase60Float(s) && !isOldBool(s);
  Analysis a = analyze(s);
  // Line breaks other than LF do not survive plain, single-quoted or literal
  // text (readers fold or normalise them); only escapes keep them.
  if (s.find('\r') != std::string_view::npos || s.find("\xC2\x85") != std::string_view::npos ||
      s.find("\xE2\x80\xA8") != std::string_view::npos || s.find("\xE2\x80\xA9") != std::string_view::npos) {
    return doubleQuoted(s);
  }
  if (s.find('\n') != std::string_view::npos) {
    if (!is_key && a.block) {
      *is_block = true;
      return literal(s, content_indent, indicator);
    }
    return doubleQuoted(s);
  }
  if (can_plain) {
    if (a.block_plain && !s.empty()) return std::string(s);
    if (a.single_quoted) return singleQuoted(s);
    return doubleQuoted(s);
  }
  return doubleQuoted(s);
}

// Go's strconv.FormatFloat(v, 'g', -1, 64).
std::string formatFloat(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  int prec = 1;
  for (; prec <= 17; prec++) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  // buf: [-]d[.ddd]e[+-]xx
  std::string s = buf;
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// yaml.v3's ordering of string keys ("natural": digit runs compare as numbers).
bool keyLess(const std::string& as, const std::string& bs) {
  std::vector<char32_t> ar, br;
  for (size_t i = 0; i < as.size();) {
    size_t w;
    bool bad;
    ar.push_back(rune(as, i, &w, &bad));
    i += w;
  }
  for (size_t i = 0; i < bs.size();) {
    size_t w;
    bool bad;
    br.push_back(rune(bs, i, &w, &bad));
    i += w;
  }
  auto digit = [](char32_t r) { return r >= '0' && r <= '9'; };
  auto letter = [](char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0xAA; };
  bool digits = false;
  for (size_t i = 0; i < ar.size() && i < br.size(); i++) {
    if (ar[i] == br[i]) {
      digits = digit(ar[i]);
      continue;
    }
    bool al = letter(ar[i]), bl = letter(br[i]);
    if (al && bl) return ar[i] < br[i];
    if (al || bl) return digits ? al : bl;
    uint64_t an = 0, bn = 0;
    if (ar[i] == '0' || br[i] == '0') {
      for (size_t j = i; j-- > 0 && digit(ar[j]);) {
        if (ar[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < ar.size() && digit(ar[ai]); ai++) an = an * 10 + (ar[ai] - '0');
    for (; bi < br.size() && digit(br[bi]); bi++) bn = bn * 10 + (br[bi] - '0');
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    if (ai != bi) return ai < bi;
    return ar[i] < br[i];
  }
  return ar.size() < br.size();
}

int nextIndent(int n) { return 4 * ((n + 4) / 4); }

bool isEmptyCollection(const Value& v) {
  return (v.IsMap() && v.AsMap().empty()) || (v.IsList() && v.AsList().empty());
}

// A scalar (or empty collection) as text; literal blocks end with a line break.
std::string scalarText(const Value& v, int content_indent, bool* is_block, int indicator = 4) {
  *is_block = false;
  open_ended = false;
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Uint: return std::to_string(v.AsUint());
    case Value::Kind::Float: return formatFloat(v.AsFloat());
    case Value::Kind::String: return stringText(v.AsString(), false, content_indent, is_block, indicator);
    case Value::Kind::List: return "[]";
    case Value::Kind::Map: return "{}";
  }
  return "null";
}

void emitMap(std::string& out, const YAMLDocument& m, int indent, bool first_inline);
void emitSeq(std::string& out, const List& l, int indent, bool first_inline);

// Writes a value that follows "key:" or "-" on the current line.
void emitAfterIndicator(std::string& out, const Value& v, int parent_indent, bool in_seq) {
  bool nested = (v.IsMap() || v.IsList()) && !isEmptyCollection(v);
  if (!nested) {
    bool block = false;
    int content = in_seq ? parent_indent + 2 : nextIndent(parent_indent);
    std::string t = scalarText(v, content, &block, content - parent_indent);
    out += ' ';
    out += t;
    if (!block) out += '\n';
    return;
  }
  if (in_seq) {
    out += ' ';
    if (v.IsMap()) emitMap(out, v.AsMap(), parent_indent + 2, true);
    else emitSeq(out, v.AsList(), parent_indent + 2, true);
    return;
  }
  out += '\n';
  if (v.IsMap()) emitMap(out, v.AsMap(), nextIndent(parent_indent), false);
  else emitSeq(out, v.AsList(), nextIndent(parent_indent), false);
}

void emitMap(std::string& out, const YAMLDocument& m, int indent, bool first_inline) {
  std::vector<const std::pair<const std::string, Value>*> entries;
  entries.reserve(m.size());
  for (const auto& kv : m) entries.push_back(&kv);
  std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return keyLess(a->first, b->first); });
  bool first = true;
  for (const auto* kv : entries) {
    if (!(first && first_inline)) out += spaces(indent);
    first = false;
    bool block = false;
    // A plain "<<" key would read back as a merge; quote it.
    out += kv->first == "<<" ? doubleQuoted(kv->first) : stringText(kv->first, true, 0, &block);
    out += ':';
    emitAfterIndicator(out, kv->second, indent, false);
  }
}

void emitSeq(std::string& out, const List& l, int indent, bool first_inline) {
  bool first = true;
  for (const auto& item : l) {
    if (!(first && first_inline)) out += spaces(indent);
    first = false;
    out += '-';
    emitAfterIndicator(out, item, indent, true);
  }
}

}  // namespace

Result<std::vector<YAMLDocument>> DecodeDocuments(std::string_view text) {
  auto raw = yaml::ReadAll(text, Decoder::options());
  if (!raw) return raw.error();
  Decoder dec;
  std::vector<YAMLDocument> out;
  out.reserve(raw->size());
  for (const auto& r : *raw) {
    auto doc = dec.document(r);
    if (!doc) return doc.error();
    out.push_back(std::move(*doc));
  }
  return out;
}

Result<YAMLDocument> DecodeFirstDocument(std::string_view text) {
  auto raw = yaml::ReadFirst(text, Decoder::options());
  if (!raw) return raw.error();
  return Decoder().document(*raw);
}


// One document; *ends_open tells whether it ends in a "|+" block.
std::string encodeDocument(const Value& value, bool* ends_open) {
  open_ended = false;
  std::string out;
  if (value.IsMap() && !value.AsMap().empty()) {
    emitMap(out, value.AsMap(), 0, false);
  } else if (value.IsList() && !value.AsList().empty()) {
    emitSeq(out, value.AsList(), 0, false);
  } else {
    bool block = false;
    out = scalarText(value, 4, &block);
    if (!block) out += '\n';
  }
  *ends_open = open_ended;
  return out;
}

Result<std::string> MarshalYAMLDocuments(const std::vector<YAMLDocument>& docs) {
  // One encoder for the stream: "---" before every document but the first,
  // "..." only when the stream itself ends in a "|+" block.
  std::string out;
  bool ends_open = false;
  for (size_t i = 0; i < docs.size(); i++) {
    if (i > 0) out += "---\n";
    out += encodeDocument(Value(docs[i]), &ends_open);
  }
  if (ends_open) out += "...\n";
  return out;
}

std::string Encode(const Value& value) {
  bool ends_open = false;
  std::string out = encodeDocument(value, &ends_open);
  if (ends_open) out += "...\n";
  return out;
}

}  // namespace ovayaml
