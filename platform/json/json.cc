#include "platform/json/json.h"
#include "platform/json/dom.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include <simdjson.h>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace json {
namespace {

// Walks an nlohmann value (sorted or ordered keys alike) through the writer.
template <typename J>
errors::Error write(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      w.Null();
      return {};
    case nlohmann::detail::value_t::boolean:
      w.Bool(v.template get<bool>());
      return {};
    case nlohmann::detail::value_t::number_integer:
      w.Int(v.template get<int64_t>());
      return {};
    case nlohmann::detail::value_t::number_unsigned:
      w.Uint(v.template get<uint64_t>());
      return {};
    case nlohmann::detail::value_t::number_float:
      return w.Float(v.template get<double>());
    case nlohmann::detail::value_t::string:
      w.String(v.template get_ref<const std::string&>());
      return {};
    case nlohmann::detail::value_t::binary:
      w.String(text::Base64Encode(
          std::string_view(reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size())));
      return {};
    case nlohmann::detail::value_t::array:
      w.BeginArray();
      for (const auto& item : v) {
        if (auto err = write(w, item)) return err;
      }
      w.EndArray();
      return {};
    case nlohmann::detail::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        if (auto err = write(w, it.value())) return err;
      }
      w.EndObject();
      return {};
  }
  return {};
}

template <typename J>
Result<std::string> encode(const J& v, std::string_view prefix, std::string_view indent, bool pretty,
                           EncodeOptions opts) {
  std::string out;
  Writer w = pretty ? Writer(out, prefix, indent, opts) : Writer(out, opts);
  if (auto err = write(w, v)) return err;
  return out;
}

// ---- Go-style syntax check ----------------------------------------------------

// Go's scanner refuses nesting deeper than this.
constexpr size_t kGoMaxDepth = 10000;

// Deeper than Go's limit, so simdjson never refuses a depth Go accepts; the
// few texts near the limit are checked by the scanner after parsing.
constexpr size_t kParserMaxDepth = kGoMaxDepth + 2;

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string enc;
  text::AppendRune(enc, c);  // Go converts the byte to the rune of the same value
  std::string q = text::Quote(enc);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  errors::Error Run() {
    skipSpace();
    if (auto err = value(0)) return err;
    skipSpace();
    if (i_ < s_.size()) return syntax("after top-level value");
    return {};
  }

 private:
  errors::Error syntax(std::string_view context) {
    if (i_ >= s_.size()) return errors::New("unexpected end of JSON input");
    return errors::New("invalid character " + quoteChar(static_cast<unsigned char>(s_[i_])) + " " +
                       std::string(context));
  }
  bool eof() const { return i_ >= s_.size(); }
  char cur() const { return s_[i_]; }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  errors::Error value(int depth) {
    if (eof()) return syntax("");
    if (depth > static_cast<int>(kGoMaxDepth)) return errors::New("exceeded max depth");
    char c = cur();
    switch (c) {
      case '{':
        return container(depth + 1, true);
      case '[':
        return container(depth + 1, false);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || isDigit(c)) return number();
        return syntax("looking for beginning of value");
    }
  }

  // An object (`keyed`: "key": value members) or an array, up to its closing
  // bracket.
  errors::Error container(int depth, bool keyed) {
    const char close = keyed ? '}' : ']';
    ++i_;  // '{' or '['
    skipSpace();
    if (!eof() && cur() == close) {
      ++i_;
      return {};
    }
    for (;;) {
      if (keyed) {
        if (eof() || cur() != '"') return syntax("looking for beginning of object key string");
        if (auto err = string()) return err;
        skipSpace();
        if (eof() || cur() != ':') return syntax("after object key");
        ++i_;
        skipSpace();
      }
      if (auto err = value(depth)) return err;
      skipSpace();
      if (eof()) return syntax("");
      if (cur() == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (cur() == close) {
        ++i_;
        return {};
      }
      return syntax(keyed ? "after object key:value pair" : "after array element");
    }
  }

  errors::Error string() {
    ++i_;  // opening quote
    while (!eof()) {
      auto c = static_cast<unsigned char>(cur());
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        if (eof()) return syntax("");
        char e = cur();
        if (e == 'u') {
          ++i_;
          for (int k = 0; k < 4; ++k) {
            if (eof()) return syntax("");
            if (!std::isxdigit(static_cast<unsigned char>(cur()))) {
              return syntax("in \\u hexadecimal character escape");
            }
            ++i_;
          }
          continue;
        }
        if (e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't' && e != '\\' && e != '/' && e != '"') {
          return syntax("in string escape code");
        }
        ++i_;
        continue;
      }
      if (c < 0x20) return syntax("in string literal");
      ++i_;
    }
    return syntax("");
  }

  errors::Error literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (eof()) return syntax("");
      if (cur() != word[k]) {
        return syntax("in literal " + std::string(word) + " (expecting " +
                      quoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
      ++i_;
    }
    return {};
  }

  errors::Error number() {
    if (cur() == '-') {
      ++i_;
      if (eof()) return syntax("");
      if (!isDigit(cur())) return syntax("in numeric literal");
    }
    if (cur() == '0') {
      ++i_;
    } else {
      while (!eof() && isDigit(cur())) ++i_;
    }
    if (!eof() && cur() == '.') {
      ++i_;
      if (eof()) return syntax("");
      if (!isDigit(cur())) return syntax("after decimal point in numeric literal");
      while (!eof() && isDigit(cur())) ++i_;
    }
    if (!eof() && (cur() == 'e' || cur() == 'E')) {
      ++i_;
      if (!eof() && (cur() == '+' || cur() == '-')) ++i_;
      if (eof()) return syntax("");
      if (!isDigit(cur())) return syntax("in exponent of numeric literal");
      while (!eof() && isDigit(cur())) ++i_;
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- Parsing: simdjson builds the tree, Go's rules decide what is valid ----------
//
// simdjson and Go's scanner agree on the grammar; where simdjson refuses a
// text Go takes, Go's decoder wins: invalid UTF-8 inside strings and escaped
// lone surrogates become U+FFFD, integers beyond 64 bits become floats (as
// they always have here), and a float beyond float64's range is Go's
// "cannot unmarshal number" error. Such texts are rewritten (repair) and
// parsed again; every other refusal is explained by the Go-style scanner.

bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the u-escape (backslash, u, four hex digits) at s[i] (i at the backslash), or -1.
int32_t escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// Rewrites a text the Go scanner accepted into one simdjson takes with the
// meaning Go's decoder gives it.
Result<std::string> repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '"') {
          out += '"';
          ++i;
          break;
        }
        if (b == '\\') {
          if (s[i + 1] != 'u') {
            out.append(s.substr(i, 2));
            i += 2;
            continue;
          }
          const int32_t r = escapedUnit(s, i);
          if (r >= 0xD800 && r < 0xE000) {
            const int32_t r2 = escapedUnit(s, i + 6);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              out.append(s.substr(i, 12));
              i += 12;
            } else {
              out += "\\ufffd";  // Go: a surrogate without its pair is U+FFFD
              i += 6;
            }
            continue;
          }
          out.append(s.substr(i, 6));
          i += 6;
          continue;
        }
        if (b < 0x80) {
          out += static_cast<char>(b);
          ++i;
          continue;
        }
        size_t size = 0;
        if (text::DecodeRune(s, i, &size) < 0) {
          out += "\xEF\xBF\xBD";  // Go: each invalid byte is U+FFFD
          ++i;
          continue;
        }
        out.append(s.substr(i, size));
        i += size;
      }
      continue;
    }
    if (c == '-' || isDigitByte(c)) {
      size_t j = i;
      bool integer = true;
      while (j < s.size() && (isDigitByte(s[j]) || s[j] == '-' || s[j] == '+' || s[j] == '.' || s[j] == 'e' ||
                              s[j] == 'E')) {
        if (s[j] == '.' || s[j] == 'e' || s[j] == 'E') integer = false;
        ++j;
      }
      const std::string token(s.substr(i, j - i));
      i = j;
      if (integer) {
        bool fits;
        if (token[0] == '-') {
          int64_t v;
          auto r = std::from_chars(token.data(), token.data() + token.size(), v);
          fits = r.ec == std::errc();
        } else {
          uint64_t v;
          auto r = std::from_chars(token.data(), token.data() + token.size(), v);
          fits = r.ec == std::errc();
        }
        if (fits) {
          out += token;
          continue;
        }
      }
      if (std::isinf(std::strtod(token.c_str(), nullptr))) {
        return errors::New("json: cannot unmarshal number " + token + " into Go value of type float64");
      }
      out += token;
      if (integer) out += ".0";  // beyond 64 bits: the nearest float, as before
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Builds the nlohmann tree from simdjson's document without recursion (Go
// allows 10,000 levels). Non-negative integers are unsigned and negative ones
// signed, as nlohmann's own reader made them; a repeated key keeps its first
// place and its last value.
template <typename J>
class Builder {
 public:
  // Returns the deepest nesting seen.
  size_t Build(simdjson::dom::element root, J& out) {
    size_t deepest = 0;
    fill(root, out);
    while (!stack_.empty()) {
      deepest = std::max(deepest, stack_.size());
      Frame& f = stack_.back();
      if (f.object) {
        if (f.oi == f.oe) {
          stack_.pop_back();
          continue;
        }
        auto field = *f.oi;
        ++f.oi;
        fill(field.value, member(*f.target, field.key));  // may push (and move the frames)
      } else {
        if (f.ai == f.ae) {
          stack_.pop_back();
          continue;
        }
        auto item = *f.ai;
        ++f.ai;
        auto& arr = f.target->template get_ref<typename J::array_t&>();
        arr.emplace_back();
        fill(item, arr.back());
      }
    }
    return deepest;
  }

 private:
  struct Frame {
    J* target;
    bool object;
    simdjson::dom::array::iterator ai{}, ae{};
    simdjson::dom::object::iterator oi{}, oe{};
  };

  // The member `key` of `obj`, added when missing. Sorted objects take the
  // end as the place to try first: documents written by Go list map keys in
  // order, which makes each insertion constant time.
  static J& member(J& obj, std::string_view key) {
    auto& members = obj.template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, nlohmann::json>) {
      return members.emplace_hint(members.end(), std::string(key), J())->second;
    } else {
      return members[std::string(key)];
    }
  }

  void fill(simdjson::dom::element e, J& slot) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::ARRAY: {
        simdjson::dom::array a = e.get_array().value_unsafe();
        slot = J::array();
        slot.template get_ref<typename J::array_t&>().reserve(a.size());
        Frame f{&slot, false};
        f.ai = a.begin();
        f.ae = a.end();
        stack_.push_back(f);
        return;
      }
      case element_type::OBJECT: {
        simdjson::dom::object o = e.get_object().value_unsafe();
        slot = J::object();
        Frame f{&slot, true};
        f.oi = o.begin();
        f.oe = o.end();
        stack_.push_back(f);
        return;
      }
      case element_type::INT64: {
        const int64_t v = e.get_int64().value_unsafe();
        if (v >= 0) {
          slot = static_cast<uint64_t>(v);
        } else {
          slot = v;
        }
        return;
      }
      case element_type::UINT64:
        slot = e.get_uint64().value_unsafe();
        return;
      case element_type::DOUBLE:
        slot = e.get_double().value_unsafe();
        return;
      case element_type::STRING:
        slot = std::string(e.get_string().value_unsafe());
        return;
      case element_type::BOOL:
        slot = e.get_bool().value_unsafe();
        return;
      case element_type::NULL_VALUE:
        slot = nullptr;
        return;
    }
  }

  std::vector<Frame> stack_;
};

// simdjson's document of `text` with Go's verdict: Go's message for texts it
// refuses, and a rewritten copy for texts it takes and simdjson refuses.
// Nesting is not checked here (see checkDepth).
Result<simdjson::dom::element> parseDOM(simdjson::dom::parser& parser, std::string_view text) {
  if (parser.allocate(std::max<size_t>(text.size(), 64), kParserMaxDepth) != simdjson::SUCCESS) {
    return errors::New("json: out of memory");
  }
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS) return root;
  // Go's message for texts it refuses too.
  if (auto err = Validate(text)) return err;
  auto fixed = repair(text);
  if (!fixed) return fixed.error();
  // The document keeps copies of its strings: the rewritten text may go.
  if (auto ec = parser.parse(fixed->data(), fixed->size()).get(root); ec != simdjson::SUCCESS) {
    return errors::New(std::string("json: ") + simdjson::error_message(ec));
  }
  return root;
}

// simdjson's limit lies above Go's: a document nested `deepest` levels (its
// containers, the root included) is checked by Go's scanner when it comes
// near Go's limit.
errors::Error checkDepth(std::string_view text, size_t deepest) {
  if (deepest + 2 >= kGoMaxDepth) return Validate(text);
  return {};
}

// The deepest nesting of containers in a document, without recursion.
size_t domDepth(simdjson::dom::element root) {
  using simdjson::dom::element_type;
  struct Frame {
    bool object;
    simdjson::dom::array::iterator ai{}, ae{};
    simdjson::dom::object::iterator oi{}, oe{};
  };
  std::vector<Frame> stack;
  size_t deepest = 0;
  auto enter = [&](simdjson::dom::element e) {
    if (e.type() == element_type::ARRAY) {
      simdjson::dom::array a = e.get_array().value_unsafe();
      Frame f{false};
      f.ai = a.begin();
      f.ae = a.end();
      stack.push_back(f);
    } else if (e.type() == element_type::OBJECT) {
      simdjson::dom::object o = e.get_object().value_unsafe();
      Frame f{true};
      f.oi = o.begin();
      f.oe = o.end();
      stack.push_back(f);
    }
    deepest = std::max(deepest, stack.size());
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.object ? f.oi == f.oe : f.ai == f.ae) {
      stack.pop_back();
      continue;
    }
    simdjson::dom::element next = f.object ? (*f.oi).value : *f.ai;
    if (f.object) {
      ++f.oi;
    } else {
      ++f.ai;
    }
    enter(next);  // may move the frames
  }
  return deepest;
}

template <typename J>
Result<J> parse(std::string_view text) {
  simdjson::dom::parser parser;
  auto root = parseDOM(parser, text);
  if (!root) return root.error();
  J out;
  const size_t deepest = Builder<J>().Build(*root, out);
  if (auto err = checkDepth(text, deepest)) return err;
  return out;
}

}  // namespace

Result<std::string> Marshal(const nlohmann::json& v, EncodeOptions opts) { return encode(v, "", "", false, opts); }
Result<std::string> Marshal(const nlohmann::ordered_json& v, EncodeOptions opts) {
  return encode(v, "", "", false, opts);
}
Result<std::string> MarshalIndent(const nlohmann::json& v, std::string_view prefix, std::string_view indent,
                                  EncodeOptions opts) {
  return encode(v, prefix, indent, true, opts);
}
Result<std::string> MarshalIndent(const nlohmann::ordered_json& v, std::string_view prefix, std::string_view indent,
                                  EncodeOptions opts) {
  return encode(v, prefix, indent, true, opts);
}

errors::Error Validate(std::string_view text) { return Checker(text).Run(); }

Result<std::string> RepairForSimdjson(std::string_view text) { return repair(text); }

Result<simdjson::dom::element> ParseDOM(simdjson::dom::parser& parser, std::string_view text) {
  auto root = parseDOM(parser, text);
  if (!root) return root.error();
  // Only a text of that many bytes can nest that deep.
  if (text.size() + 2 >= kGoMaxDepth) {
    if (auto err = checkDepth(text, domDepth(*root))) return err;
  }
  return root;
}

Result<nlohmann::json> Parse(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) { return parse<nlohmann::ordered_json>(text); }

nlohmann::json ParseOrDiscard(std::string_view text) {
  auto v = Parse(text);
  if (!v) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*v);
}

}  // namespace json
