#include "platform/cli/duration.h"

#include <cstdint>
#include <string>

namespace cli {
namespace {

// Go's time package quotes with its own rule: bytes outside printable ASCII
// become \xHH, and only '"' and '\' are backslash-escaped.
std::string timeQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

constexpr uint64_t kMaxDur = uint64_t{1} << 63;

// Consumes leading [0-9]*; false on overflow.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > kMaxDur / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxDur) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading [0-9]* after a '.', keeping as many digits as fit.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kMaxDur - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxDur) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool unitOf(std::string_view u, uint64_t& unit) {
  if (u == "ns") unit = 1;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
  else if (u == "ms") unit = 1000000;
  else if (u == "s") unit = 1000000000;
  else if (u == "m") unit = 60ULL * 1000000000;
  else if (u == "h") unit = 3600ULL * 1000000000;
  else return false;
  return true;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return errors::New("time: invalid duration " + timeQuote(orig)); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl = s.size();
      leadingFraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    for (; i < s.size(); i++) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return errors::New("time: missing unit in duration " + timeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!unitOf(u, unit)) {
      return errors::New("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
    }
    if (v > kMaxDur / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDur) return invalid();
    }
    d += v;
    if (d > kMaxDur) return invalid();
  }
  if (neg) {
    // -(1<<63) is representable.
    return std::chrono::nanoseconds(d == kMaxDur ? INT64_MIN : -static_cast<int64_t>(d));
  }
  if (d > kMaxDur - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace cli
