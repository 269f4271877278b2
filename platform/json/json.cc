#include "platform/json/json.h"

#include <cctype>
#include <cstdint>
#include <vector>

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

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string enc;
  // Go converts the byte to the rune of the same value.
  if (c < 0x80) {
    enc += static_cast<char>(c);
  } else {
    enc += static_cast<char>(0xC0 | (c >> 6));
    enc += static_cast<char>(0x80 | (c & 0x3F));
  }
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
    if (depth > 10000) return errors::New("exceeded max depth");
    char c = cur();
    switch (c) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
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

  errors::Error object(int depth) {
    ++i_;  // '{'
    skipSpace();
    if (!eof() && cur() == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      if (eof() || cur() != '"') return syntax("looking for beginning of object key string");
      if (auto err = string()) return err;
      skipSpace();
      if (eof() || cur() != ':') return syntax("after object key");
      ++i_;
      skipSpace();
      if (auto err = value(depth)) return err;
      skipSpace();
      if (eof()) return syntax("");
      if (cur() == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (cur() == '}') {
        ++i_;
        return {};
      }
      return syntax("after object key:value pair");
    }
  }

  errors::Error array(int depth) {
    ++i_;  // '['
    skipSpace();
    if (!eof() && cur() == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      if (auto err = value(depth)) return err;
      skipSpace();
      if (eof()) return syntax("");
      if (cur() == ',') {
        ++i_;
        skipSpace();
        continue;
      }
      if (cur() == ']') {
        ++i_;
        return {};
      }
      return syntax("after array element");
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

template <typename J>
Result<J> parse(std::string_view text) {
  if (auto err = Validate(text)) return err;
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // Only texts the Go scanner accepts get here (invalid UTF-8 inside strings).
    return errors::New(std::string("json: ") + e.what());
  }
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

Result<nlohmann::json> Parse(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) { return parse<nlohmann::ordered_json>(text); }

}  // namespace json
