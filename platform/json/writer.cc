#include "platform/json/writer.h"

#include <array>
#include <cstring>
#include <cmath>

#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"

namespace json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// The bytes a string literal cannot hold as they are: controls, the quote and
// the backslash, the HTML ones when they are escaped, and every byte of a
// multi-byte sequence (checked as UTF-8 one rune at a time).
using ByteTable = std::array<bool, 256>;
constexpr ByteTable specialBytes(bool html) {
  ByteTable t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || (html && (b == '<' || b == '>' || b == '&'));
  }
  return t;
}
constexpr ByteTable kSpecial = specialBytes(false);
constexpr ByteTable kSpecialHTML = specialBytes(true);

}  // namespace

void AppendString(std::string& out, std::string_view s, EncodeOptions opts) {
  const ByteTable& special = opts.escapeHTML ? kSpecialHTML : kSpecial;
  size_t i = 0;
  while (i < s.size() && !special[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {  // nothing to escape: most keys and values
    const size_t n = out.size();
    out.resize(n + s.size() + 2);
    char* p = out.data() + n;
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '"';
    return;
  }
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!special[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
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
  const double abs = std::fabs(v);
  if (abs == 0) {  // Go keeps the sign of zero: "-0"
    out += std::signbit(v) ? "-0" : "0";
    return {};
  }
  const strfmt::Decimal d = strfmt::ShortestDecimal(v);
  const std::string& digits = d.digits;
  if (d.negative) out += '-';
  if (abs < 1e-6 || abs >= 1e21) {
    // Go's 'e' form with the shortest digits. The exponent here is at most -7
    // or at least 21, so Go's two-digit minimum never pads it, except that
    // encoding/json turns e-07 into e-7: the digits go out as they are.
    const int exp = d.point - 1;
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return {};
  }
  // The fixed form from the shortest digits, padded with zeros as Go does
  // (1e20 is "100000000000000000000", -2^63 is "-9223372036854775808" in
  // exact digits but "-9223372036854776000" in Go's).
  const int point = d.point;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return {};
}

Writer::Writer(std::string& out, EncodeOptions opts) : out_(out), pretty_(false), opts_(opts) {}

Writer::Writer(std::string& out, std::string_view prefix, std::string_view indent, EncodeOptions opts)
    : out_(out), prefix_(prefix), indent_(indent), pretty_(true), opts_(opts) {}

void Writer::newline(size_t depth) {
  if (!pretty_) return;
  // "\n", the prefix and the indents of the deepest level so far, of which
  // each line takes the start it needs.
  const size_t want = 1 + prefix_.size() + depth * indent_.size();
  if (lines_.size() < want) {
    if (lines_.empty()) lines_ = "\n" + prefix_;
    while (lines_.size() < want) lines_ += indent_;
  }
  out_.append(lines_, 0, want);
}

// The separator before an array element or an object key; nothing before the
// value that follows a key, nor before the top-level value.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  newline(empty_.size());
}

void Writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  empty_.push_back(true);
}

void Writer::close(char bracket) {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty) newline(empty_.size());
  out_ += bracket;
}

void Writer::BeginObject() { open('{'); }
void Writer::EndObject() { close('}'); }
void Writer::BeginArray() { open('['); }
void Writer::EndArray() { close(']'); }

void Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k, opts_);
  if (pretty_) out_.append(": ", 2);
  else out_ += ':';
  afterKey_ = true;
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t i) {
  beforeValue();
  out_ += std::to_string(i);
}

void Writer::Uint(uint64_t u) {
  beforeValue();
  out_ += std::to_string(u);
}

errors::Error Writer::Float(double f) {
  if (std::isnan(f) || std::isinf(f)) return AppendFloat(out_, f);  // the error, nothing written
  beforeValue();
  return AppendFloat(out_, f);
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s, opts_);
}

}  // namespace json
