// Go's strconv number and boolean parsers with their exact error texts.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/text/text.h"

namespace text {
namespace {

errors::Error numError(const char* fn, std::string_view s, bool range) {
  return errors::New(std::string("strconv.") + fn + ": parsing " + Quote(s) + ": " +
                     (range ? "value out of range" : "invalid syntax"));
}

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's underscoreOK: underscores only between digits or after a base prefix.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's ParseUint with base 0 and the given bit size.
ParseStatus parseUint0(std::string_view s, int bitSize, uint64_t& out) {
  out = 0;
  if (s.empty()) return ParseStatus::kSyntax;
  std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = bitSize >= 64 ? UINT64_MAX : (uint64_t{1} << bitSize) - 1;
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return ParseStatus::kSyntax;
    }
    if (d >= base) return ParseStatus::kSyntax;
    if (n >= cutoff) {
      out = maxVal;
      return ParseStatus::kRange;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return ParseStatus::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return ParseStatus::kSyntax;
  out = n;
  return ParseStatus::kOk;
}

}  // namespace

ParseStatus ParseUintStatus(std::string_view s, int bitSize, uint64_t& out) {
  if (bitSize == 0) bitSize = 64;
  uint64_t un = 0;
  ParseStatus st = parseUint0(s, bitSize, un);
  if (st == ParseStatus::kOk) out = un;
  return st;
}

ParseStatus ParseIntStatus(std::string_view s, int bitSize, int64_t& out) {
  if (bitSize == 0) bitSize = 64;
  if (s.empty()) return ParseStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  ParseStatus st = parseUint0(s, bitSize, un);
  if (st != ParseStatus::kOk) return st;
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && un >= cutoff) return ParseStatus::kRange;
  if (neg && un > cutoff) return ParseStatus::kRange;
  if (neg) {
    out = un == cutoff ? static_cast<int64_t>(-static_cast<int64_t>(cutoff - 1) - 1) : -static_cast<int64_t>(un);
  } else {
    out = static_cast<int64_t>(un);
  }
  return ParseStatus::kOk;
}

Result<int64_t> ParseInt(std::string_view s, int bitSize) {
  int64_t v = 0;
  switch (ParseIntStatus(s, bitSize, v)) {
    case ParseStatus::kOk: return v;
    case ParseStatus::kSyntax: return numError("ParseInt", s, false);
    case ParseStatus::kRange: return numError("ParseInt", s, true);
  }
  return v;
}

Result<int64_t> Atoi(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return numError("Atoi", s, false);
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return numError("Atoi", s, false);
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return numError("Atoi", s, true);
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return numError("ParseBool", s, false);
}

Result<double> ParseFloat(std::string_view s) {
  // strtod accepts leading blanks and some forms Go refuses; check the shape first.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return numError("ParseFloat", s, false);
  std::string digits;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    digits += c;
  }
  if (underscores && !underscoreOK(s)) return numError("ParseFloat", s, false);
  const std::string lowered = ToLowerASCII(digits);
  std::string_view body = lowered;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity") {
    return lowered[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body == "nan") {
    if (lowered[0] == '+' || lowered[0] == '-') return numError("ParseFloat", s, false);
    return std::numeric_limits<double>::quiet_NaN();
  }
  for (char c : body) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'p' || c == 'x' ||
          c == '+' || c == '-')) {
      return numError("ParseFloat", s, false);
    }
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(digits.c_str(), &end);
  if (end != digits.c_str() + digits.size() || digits.empty()) return numError("ParseFloat", s, false);
  if (errno == ERANGE && std::isinf(v)) return numError("ParseFloat", s, true);
  return v;
}

}  // namespace text
