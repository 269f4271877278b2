// Decoding YAML text into generic values (the one reader parses; the scalar rules
// are yaml.v3's) and encoding values with the one emitter (yaml.v3's layout).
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
#include "platform/yaml/yaml.h"

namespace ovayaml {
namespace {

// ---------------------------------------------------------------- scalars

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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
    if (text::ParseIntStatus(plain, 64, iv) == text::ParseStatus::kOk) {
      if (out) *out = Value(iv);
      return Resolved::Int;
    }
    uint64_t uv = 0;
    if (text::ParseUintStatus(plain, 64, uv) == text::ParseStatus::kOk) {
      if (out) *out = Value(uv);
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

// ---------------------------------------------------------------- encode


Result<std::string> MarshalYAMLDocuments(const std::vector<YAMLDocument>& docs) {
  // One stream: "---" before every document but the first, "..." only when
  // the stream itself ends in a "|+" block.
  std::string out;
  yaml::Emitter e(out);
  for (const auto& doc : docs) {
    e.BeginDocument();
    yaml::EmitValue(e, Value(doc));
    e.EndDocument();
  }
  e.EndStream();
  return out;
}

std::string Encode(const Value& value) {
  std::string out;
  yaml::Emitter e(out);
  e.BeginDocument();
  yaml::EmitValue(e, value);
  e.EndDocument();
  e.EndStream();
  return out;
}

}  // namespace ovayaml
