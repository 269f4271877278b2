/*
 * Renders values as text in the manner of Go's fmt package. Each argument is an Arg that records
 * its kind and the type name used in error output. Format walks a printf-like format string, reads
 * each directive's flags, width, precision and verb into a Spec, and hands the next Arg to
 * formatArg, which renders it by kind and pads it. Bad verbs and missing or extra arguments are
 * reported inline in the output rather than failing. FormatFloat and FormatDuration give the
 * shortest float text and hour-minute-second duration text; EscapeNonPrintable escapes unprintable
 * runes in a string.
 */
#include "platform/strfmt/strfmt.h"

#include "platform/text/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace strfmt {

// ---- Arg constructors -------------------------------------------------------

Arg Arg::Bool(bool b) { Arg a; a.kind_ = Kind::Bool; a.b_ = b; return a; }
Arg Arg::Int(int64_t v) { Arg a; a.kind_ = Kind::Int; a.i_ = v; return a; }
Arg Arg::Uint(uint64_t v) { Arg a; a.kind_ = Kind::Uint; a.u_ = v; return a; }
Arg Arg::Float(double v) { Arg a; a.kind_ = Kind::Float; a.f_ = v; return a; }
Arg Arg::String(std::string s) { Arg a; a.kind_ = Kind::String; a.s_ = std::move(s); return a; }
Arg Arg::Err(errors::Error e) {
  // An error that tests false becomes a Nil argument, so it prints as <nil> and reports the type
  // <nil>.
  if (!e) return Arg::Nil();
  Arg a; a.kind_ = Kind::Error; a.err_ = std::move(e); return a;
}
Arg Arg::Duration(int64_t nanos) { Arg a; a.kind_ = Kind::Duration; a.i_ = nanos; return a; }
// elemType is kept in s_ only for TypeName; an elemType of "uint8" makes the list print as a
// string of bytes under %s, %q, %x and %X.
Arg Arg::List(std::vector<Arg> items, std::string elemType) {
  Arg a; a.kind_ = Kind::List; a.items_ = std::move(items); a.s_ = std::move(elemType); return a;
}
Arg Arg::Map(std::vector<std::pair<Arg, Arg>> entries) {
  Arg a; a.kind_ = Kind::Map; a.entries_ = std::move(entries); return a;
}
// text is what %v and %s print; typeName is what TypeName reports, and for any type name other
// than "struct" a %s ignores the precision and prints the whole text.
Arg Arg::Custom(std::string text, std::string typeName) {
  Arg a; a.kind_ = Kind::Custom; a.s_ = std::move(text); a.entries_ = {}; a.items_ = {};
  a.err_ = {}; a.i_ = 0;
  a.u_ = 0;
  a.f_ = 0;
  a.b_ = false;
  // The type name rides in a one-element list so that s_ stays the text.
  a.items_.push_back(Arg::String(std::move(typeName)));
  return a;
}

// These names appear in %!verb(type=value) and %!(EXTRA type=value) output; a List built with an
// empty elemType reports "[]interface {}".
std::string Arg::TypeName() const {
  switch (kind_) {
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Error: return "*errors.errorString";
    case Kind::Duration: return "time.Duration";
    case Kind::List: return "[]" + (s_.empty() ? std::string("interface {}") : s_);
    case Kind::Map: return "map[string]interface {}";
    case Kind::Custom: return items_.empty() ? "struct" : items_[0].s();
  }
  return "?";
}

// ---- Unicode helpers --------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

// Byte length of the UTF-8 sequence at byte i, used to cut text to a precision counted in runes.
size_t runeWidth(std::string_view s, size_t i) {
  size_t n = 1;
  text::DecodeRune(s, i, &n);
  return n;
}

// Negative values, values above U+10FFFF and surrogates print as U+FFFD. A single quote is escaped
// and a double quote is not, since the result sits in single quotes; other runes reuse Quote's
// escaping with its double quotes swapped for single ones, so 65 gives 'A'.
std::string quoteRune(int64_t v) {
  char32_t r = (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) ? 0xFFFD : static_cast<char32_t>(v);
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string enc;
  text::AppendRune(enc, r);
  std::string q = text::Quote(enc);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// A message such as "No such file or directory" becomes "no such file or directory", while one
// whose second letter is also upper case is left as it is.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lower-case the first letter of a sentence, not of an acronym.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// With op "open" the message reads "open <path>: <errno text>".
errors::Error PathError(std::string_view op, const std::string& path, int err) {
  return errors::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

// ---- Numbers ----------------------------------------------------------------

Decimal ShortestDecimal(double v) {
  char buf[64];
  // Scientific to_chars with no precision gives the shortest digits that read back as the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-d.ddde+XX"
  Decimal d;
  if (!sci.empty() && sci[0] == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  for (char c : sci.substr(0, epos)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // The sign after 'e' is skipped when it is '+' because from_chars does not accept a leading
  // plus; a '-' is left for it to parse.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // point counts the digits before the decimal point: 1234.5 prints as "1.2345e+03", giving digits
  // "12345" and point 4.
  d.point = exp + 1;
  return d;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero is handled here because its exponent would not fit the rules below; the sign of negative
  // zero is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const Decimal d = ShortestDecimal(v);
  const std::string& digits = d.digits;
  const int exp = d.point - 1;
  std::string out = d.negative ? "-" : "";
  // Go's %v is %g with the shortest digits, and with the shortest digits the
  // exponent form starts below 1e-4 and from 1e+06 on.
  if (exp < -4 || exp >= 6) {
    // 1234567 has exponent 6 and prints as "1.234567e+06"; 0.00001 prints as "1e-05".
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  if (exp < 0) {
    // 0.00123 has digits "123" and exponent -3, so two zeros follow the point: "0.00123".
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1200 has digits "12" and exponent 3, so two zeros are appended.
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 12.5 has digits "125" and exponent 1: the point goes after two digits.
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

std::string FormatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  bool neg = nanos < 0;
  // The magnitude is taken as unsigned so that the most negative value negates without overflow.
  uint64_t u = neg ? (0 - static_cast<uint64_t>(nanos)) : static_cast<uint64_t>(nanos);

  // Fraction of v/10^prec without trailing zeros (and no point when zero).
  auto frac = [](uint64_t v, int prec, uint64_t* rest) {
    // Peels the prec lowest digits of v, dropping zeros until the first nonzero one. For 1500000
    // with prec 6 only ".5" remains and *rest is 1, giving "1.5ms".
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) digits.insert(digits.begin(), '.');
    *rest = v;
    return digits;
  };

  std::string out;
  // Under a second the unit is chosen by size, with the count split at the unit so that the
  // remainder becomes the fraction.
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000ULL) { prec = 0; unit = "ns"; }
    else if (u < 1000000ULL) { prec = 3; unit = "\xC2\xB5s"; }
    else { prec = 6; unit = "ms"; }
    uint64_t rest;
    std::string f = frac(u, prec, &rest);
    out = std::to_string(rest) + f + unit;
  } else {
    // From one second on, nanoseconds split into seconds with a fraction, then minutes and hours:
    // 3723.5e9 gives "1h2m3.5s", and one hour gives "1h0m0s".
    uint64_t rest;
    std::string f = frac(u, 9, &rest);
    out = std::to_string(rest % 60) + f + "s";
    rest /= 60;
    if (rest > 0) {
      out = std::to_string(rest % 60) + "m" + out;
      rest /= 60;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// ---- The formatter ----------------------------------------------------------

namespace {

// A width or precision of -1 means the directive gave none.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// The space flag puts a space between bytes: "hi" gives "6869", or "68 69" with the space flag.
std::string hexOf(std::string_view bytes, bool upper, bool spaced) {
  const char* digits = upper ? "0123456789ABCDEF" : kHex;
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i > 0) out += ' ';
    auto c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Digits are made in the verb's base, precision zero-fills them to at least prec digits, and the 0
// flag fills to the width only when there is no precision and no '-' flag. For %05d of -42 the pad
// is 5-3, giving "-0042".
std::string intText(bool neg, uint64_t mag, const Spec& sp) {
  std::string digits;
  switch (sp.verb) {
    case 'x': case 'X': {
      char buf[32];
      std::snprintf(buf, sizeof buf, sp.verb == 'x' ? "%" PRIx64 : "%" PRIX64, mag);
      digits = buf;
      // Only hex gets a # prefix here; octal and binary get none.
      if (sp.sharp) digits = (sp.verb == 'x' ? "0x" : "0X") + digits;
      break;
    }
    case 'o': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%" PRIo64, mag);
      digits = buf;
      break;
    }
    case 'b': {
      if (mag == 0) digits = "0";
      while (mag) { digits.insert(digits.begin(), static_cast<char>('0' + (mag & 1))); mag >>= 1; }
      break;
    }
    default:
      digits = std::to_string(mag);
  }
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (sp.zero && !sp.minus && sp.width > 0 && sp.prec < 0) {
    int pad = sp.width - static_cast<int>(sign.size() + digits.size());
    if (pad > 0) digits.insert(0, static_cast<size_t>(pad), '0');
  }
  return sign + digits;
}

// The width counts runes, not bytes. Callers pass numeric as true for integers, floats and
// durations, which are then filled only with spaces, since intText has already done any zero fill.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t n = text::RuneCount(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  char c = (sp.zero && !numeric) ? '0' : ' ';
  return std::string(fill, c) + s;
}

std::string badVerb(const Arg& a, char verb);

std::string formatArg(const Arg& a, const Spec& sp);

std::string sortedMapText(const Arg& a, const Spec& sp) {
  // Entries are copied and stably sorted by key kind, then by value within the kind, then by
  // printed text for other kinds, so equal keys keep their input order. Inner width is cleared so
  // that only the whole map is padded.
  std::vector<std::pair<Arg, Arg>> entries = a.entries();
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    const Arg& k1 = x.first;
    const Arg& k2 = y.first;
    if (k1.kind() != k2.kind()) return static_cast<int>(k1.kind()) < static_cast<int>(k2.kind());
    switch (k1.kind()) {
      case Arg::Kind::Int: return k1.i() < k2.i();
      case Arg::Kind::Uint: return k1.u() < k2.u();
      case Arg::Kind::Float: return k1.f() < k2.f();
      case Arg::Kind::Bool: return !k1.b() && k2.b();
      default: return ToString(k1) < ToString(k2);
    }
  });
  Spec inner = sp;
  inner.width = -1;
  std::string out = "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ' ';
    out += formatArg(entries[i].first, inner);
    out += ':';
    out += formatArg(entries[i].second, inner);
  }
  return out + "]";
}

std::string formatArg(const Arg& a, const Spec& sp) {
  const char v = sp.verb;
  switch (a.kind()) {
    case Arg::Kind::Nil:
      // Any verb but %v gives, for example, "%!d(<nil>)".
      if (v == 'v') return pad("<nil>", sp, false);
      return std::string("%!") + v + "(<nil>)";
    case Arg::Kind::Bool:
      if (v == 'v' || v == 't') return pad(a.b() ? "true" : "false", sp, false);
      return badVerb(a, v);
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      // Int and Uint share one path as a sign and a magnitude; the unsigned negation keeps the
      // most negative int in range.
      bool neg = a.kind() == Arg::Kind::Int && a.i() < 0;
      uint64_t mag = a.kind() == Arg::Kind::Uint ? a.u()
                     : (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()));
      switch (v) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b': {
          Spec s2 = sp;
          // %v on an integer prints decimal; pad gets the caller's spec so the width still
          // applies.
          if (v == 'v') s2.verb = 'd';
          return pad(intText(neg, mag, s2), sp, true);
        }
        case 'q': return pad(quoteRune(a.kind() == Arg::Kind::Int ? a.i() : static_cast<int64_t>(a.u())), sp, false);
        case 'c': {
          std::string s;
          text::AppendRune(s, static_cast<char32_t>(mag));
          return pad(s, sp, false);
        }
        default: return badVerb(a, v);
      }
    }
    case Arg::Kind::Float: {
      char buf[512];
      switch (v) {
        case 'v': case 'g':
          if (sp.prec < 0) return pad((sp.plus && a.f() >= 0 ? "+" : "") + FormatFloat(a.f()), sp, true);
          std::snprintf(buf, sizeof buf, "%.*g", sp.prec, a.f());
          return pad(buf, sp, true);
        case 'f': case 'F':
          std::snprintf(buf, sizeof buf, sp.plus ? "%+.*f" : "%.*f", sp.prec < 0 ? 6 : sp.prec, a.f());
          return pad(buf, sp, true);
        case 'e': case 'E':
          std::snprintf(buf, sizeof buf, v == 'e' ? "%.*e" : "%.*E", sp.prec < 0 ? 6 : sp.prec, a.f());
          return pad(buf, sp, true);
        default: return badVerb(a, v);
      }
    }
    case Arg::Kind::String:
    case Arg::Kind::Error:
    case Arg::Kind::Custom: {
      // An Error prints its message; String and Custom print their stored text.
      const std::string& text = a.kind() == Arg::Kind::Error ? a.err().Message() : a.s();
      switch (v) {
        case 'v': case 's': case 'w': {
          if (v == 'w' && a.kind() != Arg::Kind::Error) return badVerb(a, v);
          if (v == 's' && a.kind() == Arg::Kind::Custom && a.TypeName() != "struct") return pad(text, sp, false);
          if (sp.prec >= 0) {
            std::string cut;
            size_t i = 0;
            // The precision counts runes: %.2s of "héllo" gives "hé".
            for (int k = 0; k < sp.prec && i < text.size(); ++k) i += runeWidth(text, i);
            cut = text.substr(0, i);
            return pad(cut, sp, false);
          }
          return pad(text, sp, false);
        }
        case 'q':
          // %#q uses backquotes only when the text has no backquote and no control byte other than
          // tab; otherwise it uses Quote, or QuoteToASCII with the + flag.
          if (sp.sharp && text.find('`') == std::string::npos) {
            bool plain = std::none_of(text.begin(), text.end(), [](char c) {
              return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
            });
            if (plain) return pad("`" + text + "`", sp, false);
          }
          return pad(sp.plus ? text::QuoteToASCII(text) : text::Quote(text), sp, false);
        case 'x': case 'X':
          return pad(hexOf(text, v == 'X', sp.space), sp, false);
        default: return badVerb(a, v);
      }
    }
    case Arg::Kind::Duration:
      switch (v) {
        // A duration prints as text under %v and %s, and as a count of nanoseconds under %d, %x
        // and %X.
        case 'v': case 's': return pad(FormatDuration(a.i()), sp, false);
        case 'd': case 'x': case 'X': {
          Spec s2 = sp;
          bool neg = a.i() < 0;
          uint64_t mag = neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i());
          return pad(intText(neg, mag, s2), sp, true);
        }
        default: return badVerb(a, v);
      }
    case Arg::Kind::List: {
      // Each item is cut to one byte and the result is formatted again as a String, so a byte list
      // of 104 and 105 prints as "hi" under %s.
      if (a.TypeName() == "[]uint8" && (v == 's' || v == 'q' || v == 'x' || v == 'X')) {
        std::string bytes;
        for (const auto& it : a.items()) bytes += static_cast<char>(it.kind() == Arg::Kind::Uint ? it.u() : it.i());
        return formatArg(Arg::String(bytes), sp);
      }
      // Elements are joined by spaces with the width cleared, so only the bracketed whole is
      // padded.
      Spec inner = sp;
      inner.width = -1;
      std::string out = "[";
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (i) out += ' ';
        out += formatArg(a.items()[i], inner);
      }
      return pad(out + "]", sp, false);
    }
    case Arg::Kind::Map:
      return pad(sortedMapText(a, sp), sp, false);
  }
  return "";
}

// The value is printed with a default Spec, so %d of the string "x" gives "%!d(string=x)".
std::string badVerb(const Arg& a, char verb) {
  Spec sv;
  return std::string("%!") + verb + "(" + a.TypeName() + "=" + formatArg(a, sv) + ")";
}

}  // namespace

// The text of %v with no flags, width or precision.
std::string ToString(const Arg& a) { return formatArg(a, Spec{}); }

std::string Format(std::string_view format, const std::vector<Arg>& args,
                   std::vector<errors::Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  const size_t n = format.size();
  // Literal runs up to the next '%' are copied in one append.
  for (size_t i = 0; i < n;) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    // A lone '%' at the end gives "%!(NOVERB)" and ends the output.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < n; ++i) {
      char f = format[i];
      // '-' clears the 0 flag, and a later '0' is ignored, so left-justifying always wins over
      // zero fill.
      if (f == '-') { sp.minus = true; sp.zero = false; }
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = !sp.minus;
      else break;
    }
    // A width or precision: '*' takes the next argument (when it is an int),
    // digits are read as a decimal number; with neither `into` stays as it is.
    auto number = [&](int& into) {
      if (i < n && format[i] == '*') {
        ++i;
        // '*' uses up an argument slot even when that argument is not an Int; then the value stays
        // as it was.
        if (argi < args.size() && args[argi].kind() == Arg::Kind::Int) into = static_cast<int>(args[argi].i());
        ++argi;
        return;
      }
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // The -1 that marks "none" is reset to 0 before the first digit, so "%10.3f" gives width
        // 10 and precision 3.
        into = (into < 0 ? 0 : into) * 10 + (format[i] - '0');
        ++i;
      }
    };
    number(sp.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A '.' with no digits after it means precision 0, as in "%.f".
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // "%%" takes no argument, and any flags or width before it are dropped.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // Format("%d %d", {Int(1)}) gives "1 %!d(MISSING)".
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    // %w of an error adds it to *wrapped, when wrapped is given, and prints it as %v. Any other
    // argument goes to formatArg with 'w' and is reported as a bad verb; an error that tests false
    // arrives as Nil and gives "%!w(<nil>)".
    if (sp.verb == 'w') {
      if (a.kind() == Arg::Kind::Error) {
        if (wrapped) wrapped->push_back(a.err());
        Spec sv = sp;
        sv.verb = 'v';
        out += formatArg(a, sv);
      } else {
        out += formatArg(a, sp);
      }
      continue;
    }
    out += formatArg(a, sp);
  }
  // Unused arguments are listed at the end: Format("x", {Int(1), String("a")}) gives "x%!(EXTRA
  // int=1, string=a)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeName() + "=" + ToString(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace strfmt

namespace strfmt {

std::string EscapeNonPrintable(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Printable ASCII bytes pass through, and so do ASCII bytes listed in keep; keep has no effect
    // on bytes from 0x80 up.
    if ((b >= 0x20 && b < 0x7f) || (b < 0x80 && keep.find(static_cast<char>(b)) != std::string_view::npos)) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t n = 1;
    // Other bytes are read as one rune of n bytes; printable runes are copied as their original
    // bytes.
    int32_t r = text::DecodeRune(s, i, &n);
    if (r >= 0 && text::IsPrintRune(static_cast<char32_t>(r))) {
      out.append(s.substr(i, n));
    } else {
      // Quote's escape of this one rune (or byte), without the quotes.
      std::string q = text::Quote(s.substr(i, n));
      out.append(q, 1, q.size() - 2);
    }
    i += n;
  }
  return out;
}

}  // namespace strfmt
