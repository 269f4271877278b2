#include "platform/quantity/quantity.h"

#include <algorithm>
#include <climits>

namespace quantity {

const errors::Error& ErrFormatWrong() {
  static const errors::Error e = errors::New(
      "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  return e;
}

const errors::Error& ErrSuffix() {
  static const errors::Error e = errors::New("unable to parse quantity's suffix");
  return e;
}

const errors::Error& ErrNumeric() {
  static const errors::Error e = errors::New("unable to parse numeric part of quantity");
  return e;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- Magnitudes as decimal digit strings ------------------------------------

// Drops leading zeros; trailing zeros move into the exponent.
void normalize(std::string& digits, int64_t& exp) {
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    digits.clear();
    exp = 0;
    return;
  }
  digits.erase(0, first);
  size_t last = digits.find_last_not_of('0');
  exp += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
}

void mulSmall(std::string& digits, uint32_t m) {
  uint64_t carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    uint64_t v = static_cast<uint64_t>(digits[i] - '0') * m + carry;
    digits[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry) {
    digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

// Adds one unit in the last place.
void increment(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// Compares two normalized non-zero magnitudes.
int cmpMagnitude(const std::string& a, int64_t ea, const std::string& b, int64_t eb) {
  // The position of the leading digit decides first; it never overflows since
  // exponents stay far inside int64.
  int64_t ta = static_cast<int64_t>(a.size()) + ea;
  int64_t tb = static_cast<int64_t>(b.size()) + eb;
  if (ta != tb) return ta < tb ? -1 : 1;
  size_t n = std::min(a.size(), b.size());
  int c = a.compare(0, n, b, 0, n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;  // no trailing zeros: the longer one has more
}

const std::string kMaxInt64 = "9223372036854775807";

// ---- The text grammar ---------------------------------------------------------

struct Parts {
  bool positive = true;
  std::string_view value;  // sign, digits and fraction as written
  std::string_view num;    // integer digits without leading zeros ("0" if none)
  std::string_view denom;  // fraction digits
  std::string_view suffix;
};

// Splits a quantity text into sign, number and suffix. The number may be "5.",
// ".5" or even "." (zero); the suffix is letters of [eEinumkKMGTP] optionally
// followed by a signed integer.
errors::Error splitQuantity(std::string_view str, Parts* p) {
  size_t pos = 0;
  const size_t end = str.size();
  if (pos < end) {
    if (str[0] == '-') {
      p->positive = false;
      ++pos;
    } else if (str[0] == '+') {
      ++pos;
    }
  }
  // Leading zeros.
  for (size_t i = pos;; ++i) {
    if (i >= end) {
      p->num = "0";
      p->value = "0";
      return {};
    }
    if (str[i] != '0') break;
    ++pos;
  }
  // A run of digits from pos into `into`; true when it runs to the end of the
  // text, which is then all number.
  auto digits = [&](std::string_view* into) {
    size_t i = pos;
    while (i < end && isDigit(str[i])) ++i;
    *into = str.substr(pos, i - pos);
    pos = i;
    if (i < end) return false;
    p->value = str;
    return true;
  };
  if (digits(&p->num)) return {};  // integer digits
  if (p->num.empty()) p->num = "0";
  if (pos < end && str[pos] == '.') {
    ++pos;
    if (digits(&p->denom)) return {};  // fraction digits
  }
  p->value = str.substr(0, pos);
  // Suffix letters, then an optional signed number.
  size_t suffixStart = pos;
  for (size_t i = pos;; ++i) {
    if (i >= end) {
      p->suffix = str.substr(suffixStart);
      return {};
    }
    if (std::string_view("eEinumkKMGTP").find(str[i]) == std::string_view::npos) {
      pos = i;
      break;
    }
  }
  if (pos < end && (str[pos] == '-' || str[pos] == '+')) ++pos;
  for (size_t i = pos;; ++i) {
    if (i >= end) {
      p->suffix = str.substr(suffixStart);
      return {};
    }
    if (!isDigit(str[i])) break;
  }
  return ErrFormatWrong();
}

struct Suffix {
  int base;      // 10 or 2
  int exponent;  // of the base
  Format format;
};

bool interpretSuffix(std::string_view s, Suffix* out) {
  static const struct {
    std::string_view text;
    Suffix suffix;
  } table[] = {
      {"n", {10, -9, Format::DecimalSI}}, {"u", {10, -6, Format::DecimalSI}}, {"m", {10, -3, Format::DecimalSI}},
      {"", {10, 0, Format::DecimalSI}},   {"k", {10, 3, Format::DecimalSI}},  {"M", {10, 6, Format::DecimalSI}},
      {"G", {10, 9, Format::DecimalSI}},  {"T", {10, 12, Format::DecimalSI}}, {"P", {10, 15, Format::DecimalSI}},
      {"E", {10, 18, Format::DecimalSI}}, {"Ki", {2, 10, Format::BinarySI}},  {"Mi", {2, 20, Format::BinarySI}},
      {"Gi", {2, 30, Format::BinarySI}},  {"Ti", {2, 40, Format::BinarySI}},  {"Pi", {2, 50, Format::BinarySI}},
      {"Ei", {2, 60, Format::BinarySI}},
  };
  for (const auto& e : table) {
    if (e.text == s) {
      *out = e.suffix;
      return true;
    }
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    // A decimal exponent: a signed integer that must fit 32 bits (a larger one
    // could not be meant as a quantity).
    std::string_view n = s.substr(1);
    size_t i = 0;
    bool neg = false;
    if (n[0] == '+' || n[0] == '-') {
      neg = n[0] == '-';
      ++i;
    }
    if (i == n.size()) return false;
    int64_t v = 0;
    for (; i < n.size(); ++i) {
      if (!isDigit(n[i])) return false;
      v = v * 10 + (n[i] - '0');
      if (v > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (neg) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = {10, static_cast<int>(v), Format::DecimalExponent};
    return true;
  }
  return false;
}

bool parseSmallInt(std::string_view s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// ---- Parsing ------------------------------------------------------------------

Result<Quantity> ParseQuantity(std::string_view str) {
  if (str.empty()) return ErrFormatWrong();
  Parts p;
  if (auto err = splitQuantity(str, &p)) return err;
  Suffix suf;
  if (!interpretSuffix(p.suffix, &suf)) return ErrSuffix();

  Quantity q;
  q.format_ = suf.format;
  q.neg_ = !p.positive;

  // Small values that keep their exact digits in 64 bits: decide whether the
  // text is already canonical and can be printed back as written.
  int64_t precision = -1;
  int64_t scale = 0;
  int64_t mantissaShift = 0;
  if (suf.format == Format::BinarySI) {
    if (p.denom.empty()) {
      mantissaShift = suf.exponent;
      precision = 15 - static_cast<int64_t>(p.num.size()) - static_cast<int64_t>(static_cast<float>(suf.exponent) * 3 / 10) - 1;
    }
  } else {
    scale = suf.exponent;
    precision = 18 - static_cast<int64_t>(p.num.size() + p.denom.size());
  }
  if (precision >= 0) {
    scale -= static_cast<int64_t>(p.denom.size());
    if (scale >= -9) {
      std::string shifted = std::string(p.num) + std::string(p.denom);
      int64_t value = 0;
      if (!parseSmallInt(shifted, &value)) return ErrNumeric();
      __int128 result = static_cast<__int128>(value) << mantissaShift;
      if (result <= INT64_MAX) {
        bool canonical;
        if (suf.format == Format::BinarySI) {
          canonical = suf.exponent % 10 == 0 && (value & 0x07) != 0;
        } else {
          canonical = scale % 3 == 0 && !endsWith(shifted, "000") && shifted[0] != '0';
        }
        q.digits_ = std::to_string(static_cast<int64_t>(result));
        q.exp_ = scale;
        normalize(q.digits_, q.exp_);
        if (q.digits_.empty()) q.neg_ = false;
        if (canonical) q.verbatim_ = std::string(str);
        return q;
      }
    }
  }

  // Any other value: exact decimal arithmetic on the digits.
  std::string digits;
  int64_t exp = 0;
  for (char c : p.value) {
    if (isDigit(c)) digits += c;
  }
  if (digits.empty()) return ErrNumeric();
  if (auto dot = p.value.find('.'); dot != std::string_view::npos) {
    exp = -static_cast<int64_t>(p.value.size() - dot - 1);
  }
  if (suf.base == 10) {
    exp += suf.exponent;
  } else {
    for (int e = suf.exponent; e > 0; e -= 10) mulSmall(digits, 1024);
  }
  normalize(digits, exp);

  // Anything finer than one nano is rounded up (away from zero) to the next nano.
  if (!digits.empty() && exp < -9) {
    int64_t drop = -9 - exp;
    if (drop >= static_cast<int64_t>(digits.size())) {
      digits = "1";
    } else {
      digits.resize(digits.size() - static_cast<size_t>(drop));
      increment(digits);  // the dropped digits hold a non-zero one (no trailing zeros)
    }
    exp = -9;
    normalize(digits, exp);
  }
  if (suf.format == Format::BinarySI && !digits.empty()) {
    // Binary amounts are capped to the int64 range; below one they print as decimals.
    if (cmpMagnitude(digits, exp, kMaxInt64, 0) > 0) {
      digits = kMaxInt64;
      exp = 0;
    }
    if (cmpMagnitude(digits, exp, "1", 0) < 0) q.format_ = Format::DecimalSI;
  }
  q.digits_ = std::move(digits);
  q.exp_ = exp;
  if (q.digits_.empty()) q.neg_ = false;
  return q;
}

// ---- Integers ---------------------------------------------------------------

Quantity::Quantity(int64_t value, Format format) : format_(format) {
  neg_ = value < 0;
  uint64_t mag = neg_ ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  digits_ = std::to_string(mag);
  exp_ = 0;
  normalize(digits_, exp_);
  if (digits_.empty()) neg_ = false;
}

// ---- Comparison and value -----------------------------------------------------

int Quantity::Cmp(const Quantity& o) const {
  int sa = Sign(), sb = o.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int c = cmpMagnitude(digits_, exp_, o.digits_, o.exp_);
  return neg_ ? -c : c;
}

int64_t Quantity::Value() const {
  if (digits_.empty()) return 0;
  std::string whole;
  bool fraction = false;
  if (exp_ >= 0) {
    if (static_cast<int64_t>(digits_.size()) + exp_ > 19) return neg_ ? INT64_MIN : INT64_MAX;
    whole = digits_ + std::string(static_cast<size_t>(exp_), '0');
  } else {
    int64_t keep = static_cast<int64_t>(digits_.size()) + exp_;
    if (keep > 0) whole = digits_.substr(0, static_cast<size_t>(keep));
    fraction = true;  // normalized: the dropped part is never all zeros
  }
  if (whole.empty()) whole = "0";
  if (fraction) increment(whole);
  if (whole.size() > 19) return neg_ ? INT64_MIN : INT64_MAX;
  unsigned __int128 v = 0;
  for (char c : whole) v = v * 10 + static_cast<unsigned>(c - '0');
  if (neg_) return v > static_cast<unsigned __int128>(INT64_MAX) + 1 ? INT64_MIN : static_cast<int64_t>(-v);
  return v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v);
}

// ---- Canonical text -------------------------------------------------------------

std::string Quantity::String() const {
  if (!verbatim_.empty()) return verbatim_;
  if (digits_.empty()) return "0";
  std::string sign = neg_ ? "-" : "";

  Format format = format_;
  if (format == Format::BinarySI) {
    // Binary only for integers of at least 1024 in magnitude; the others would
    // lose their exact value in a power of 1024.
    if (exp_ < 0 || cmpMagnitude(digits_, exp_, "1024", 0) < 0) format = Format::DecimalSI;
  }
  if (format == Format::BinarySI) {
    // Parsed binary amounts are capped to int64, so the integer fits.
    uint64_t v = 0;
    for (char c : digits_) v = v * 10 + static_cast<uint64_t>(c - '0');
    for (int64_t i = 0; i < exp_; ++i) v *= 10;
    static const char* const kSuffixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    int power = 0;
    while (v % 1024 == 0 && power < 6) {
      v /= 1024;
      ++power;
    }
    return sign + std::to_string(v) + kSuffixes[power];
  }

  std::string mantissa = digits_;
  int64_t exp = exp_;
  while (exp % 3 != 0) {
    mantissa += '0';
    --exp;
  }
  if (format == Format::DecimalExponent) {
    return sign + mantissa + (exp == 0 ? "" : "e" + std::to_string(exp));
  }
  // Decimal SI stops at exa: larger amounts keep "E" with a longer mantissa.
  while (exp > 18) {
    mantissa += "000";
    exp -= 3;
  }
  static const char* const kSI[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  return sign + mantissa + kSI[(exp + 9) / 3];
}

}  // namespace quantity
