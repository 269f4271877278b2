#include "platform/json/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";


template <typename J>
class Encoder {
 public:
  Encoder(std::string& out, std::string_view prefix, std::string_view indent, bool pretty, EncodeOptions opts)
      : out_(out), prefix_(prefix), indent_(indent), pretty_(pretty), opts_(opts) {}

  errors::Error Write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_ += "null";
        return {};
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return {};
      case nlohmann::detail::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        return {};
      case nlohmann::detail::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        return {};
      case nlohmann::detail::value_t::number_float:
        return AppendFloat(out_, v.template get<double>());
      case nlohmann::detail::value_t::string:
        AppendString(out_, v.template get_ref<const std::string&>(), opts_);
        return {};
      case nlohmann::detail::value_t::binary:
        out_ += '"';
        out_ += text::Base64Encode(
            std::string_view(reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size()));
        out_ += '"';
        return {};
      case nlohmann::detail::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return {};
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          if (auto err = Write(item, depth + 1)) return err;
        }
        newline(depth);
        out_ += ']';
        return {};
      }
      case nlohmann::detail::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return {};
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          AppendString(out_, it.key(), opts_);
          out_ += pretty_ ? ": " : ":";
          if (auto err = Write(it.value(), depth + 1)) return err;
        }
        newline(depth);
        out_ += '}';
        return {};
      }
    }
    return {};
  }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view prefix_, indent_;
  bool pretty_;
  EncodeOptions opts_;
};

template <typename J>
Result<std::string> encode(const J& v, std::string_view prefix, std::string_view indent, bool pretty,
                           EncodeOptions opts) {
  std::string out;
  Encoder<J> enc(out, prefix, indent, pretty, opts);
  if (auto err = enc.Write(v, 0)) return err;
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
  std::string q = strfmt::Quote(enc);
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

void AppendString(std::string& out, std::string_view s, EncodeOptions opts) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool plain = b >= 0x20 && b != '"' && b != '\\' && (!opts.escapeHTML || (b != '<' && b != '>' && b != '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t size = 0;
    int32_t r = text::DecodeRune(s, i, &size);
    if (r < 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  flush(i);
  out += '"';
}

errors::Error AppendFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return errors::New("json: unsupported value: " + strfmt::FormatFloat(v));
  }
  char buf[64];
  const double abs = std::fabs(v);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // Go writes e-7, not e-07 (positive exponents keep their two digits).
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return {};
    }
  }
  out.append(text);
  return {};
}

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
