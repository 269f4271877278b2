// Go-style formatting of messages: the verbs %s %d %v %q %x %w (plus %t %f %g
// %X %c and %%), with flags, width and precision, producing the exact texts of
// Go's fmt package. Errorf builds an errors::Error and keeps every %w operand
// reachable as a cause.
//
//   strfmt::Errorf("error reading config file %v: %w", path, err)
//   strfmt::Sprintf("plugin %q: version cannot be empty", name)
//
// Any value converts to an Arg: texts, integers, booleans, floats, errors,
// std::chrono durations (printed like Go's time.Duration), vectors and maps
// (printed "[a b]" and "map[k:v]"), optionals (empty = <nil>), nullptr, and
// user types for which an ADL-visible `std::string GoString(const T&)` exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

namespace strfmt {

class Arg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Error, Duration, List, Map, Custom };

  Arg() = default;  // nil
  static Arg Nil() { return Arg(); }
  static Arg Bool(bool b);
  static Arg Int(int64_t v);
  static Arg Uint(uint64_t v);
  static Arg Float(double v);
  static Arg String(std::string s);
  static Arg Err(errors::Error e);
  static Arg Duration(int64_t nanos);
  static Arg List(std::vector<Arg> items, std::string elemType = "");
  static Arg Map(std::vector<std::pair<Arg, Arg>> entries);
  // A value with its own default text form; `typeName` appears in bad-verb texts.
  static Arg Custom(std::string text, std::string typeName = "struct");

  Kind kind() const { return kind_; }
  bool b() const { return b_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const std::string& s() const { return s_; }
  const errors::Error& err() const { return err_; }
  const std::vector<Arg>& items() const { return items_; }
  const std::vector<std::pair<Arg, Arg>>& entries() const { return entries_; }
  // Go type name used in "%!d(string=x)" texts.
  std::string TypeName() const;

 private:
  Kind kind_ = Kind::Nil;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  errors::Error err_;
  std::vector<Arg> items_;
  std::vector<std::pair<Arg, Arg>> entries_;
};

namespace detail {
template <typename T, typename = void>
struct HasGoString : std::false_type {};
template <typename T>
struct HasGoString<T, std::void_t<decltype(GoString(std::declval<const T&>()))>> : std::true_type {};
}  // namespace detail

template <typename T>
Arg ToArg(const T& v);

inline Arg ToArg(const Arg& a) { return a; }
inline Arg ToArg(std::nullptr_t) { return Arg::Nil(); }
inline Arg ToArg(const char* s) { return s ? Arg::String(s) : Arg::Nil(); }
inline Arg ToArg(char* s) { return s ? Arg::String(s) : Arg::Nil(); }
inline Arg ToArg(const std::string& s) { return Arg::String(s); }
inline Arg ToArg(std::string_view s) { return Arg::String(std::string(s)); }
inline Arg ToArg(const errors::Error& e) { return Arg::Err(e); }
inline Arg ToArg(bool b) { return Arg::Bool(b); }

template <typename T>
Arg ToArg(const T& v) {
  if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Arg::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Arg::Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return Arg::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Arg::Float(static_cast<double>(v));
  } else if constexpr (detail::HasGoString<T>::value) {
    return Arg::Custom(GoString(v));
  } else {
    static_assert(sizeof(T) == 0, "strfmt: no conversion to Arg for this type; define GoString(const T&)");
  }
}

template <typename Rep, typename Period>
Arg ToArg(const std::chrono::duration<Rep, Period>& d) {
  return Arg::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

template <typename T>
Arg ToArg(const std::optional<T>& o) {
  return o ? ToArg(*o) : Arg::Nil();
}

template <typename T, typename A>
Arg ToArg(const std::vector<T, A>& v) {
  std::vector<Arg> items;
  items.reserve(v.size());
  for (const auto& x : v) items.push_back(ToArg(x));
  std::string elem;
  if constexpr (std::is_same_v<T, std::string>) elem = "string";
  else if constexpr (std::is_same_v<T, uint8_t>) elem = "uint8";
  else if constexpr (std::is_integral_v<T>) elem = "int";
  return Arg::List(std::move(items), elem);
}

template <typename K, typename V, typename C, typename A>
Arg ToArg(const std::map<K, V, C, A>& m) {
  std::vector<std::pair<Arg, Arg>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(ToArg(k), ToArg(v));
  return Arg::Map(std::move(entries));
}

template <typename K, typename V, typename H, typename E, typename A>
Arg ToArg(const std::unordered_map<K, V, H, E, A>& m) {
  std::vector<std::pair<Arg, Arg>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(ToArg(k), ToArg(v));
  return Arg::Map(std::move(entries));
}

// Formats `format` with already converted arguments. When `wrapped` is given,
// the error operands of %w are appended to it.
std::string Format(std::string_view format, const std::vector<Arg>& args,
                   std::vector<errors::Error>* wrapped = nullptr);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Format(format, std::vector<Arg>{ToArg(args)...});
}

template <typename... A>
errors::Error Errorf(std::string_view format, const A&... args) {
  std::vector<errors::Error> wrapped;
  std::string text = Format(format, std::vector<Arg>{ToArg(args)...}, &wrapped);
  return errors::Error::Make(std::move(text), std::move(wrapped), nullptr);
}

// The default text of a value (%v).
std::string ToString(const Arg& a);

// `s` with what a terminal would act on or show wrongly escaped as Quote
// escapes it (control characters such as ESC, BEL, CR and NUL, C1 controls,
// other non-printable runes, invalid UTF-8), without the surrounding quotes and
// leaving '"' and '\\' alone. ASCII bytes listed in `keep` stay as they are.
// For server-given values printed in tables and in one-line messages.
std::string EscapeNonPrintable(std::string_view s, std::string_view keep = {});

// Go's time.Duration.String(): "1m30s", "1.5ms", "0s".
std::string FormatDuration(int64_t nanos);
inline std::string FormatDuration(std::chrono::nanoseconds d) { return FormatDuration(d.count()); }

// Go's %v of a float64 (shortest form, exponent for large and small values).
std::string FormatFloat(double v);

// The shortest decimal digits that read back as a finite, non-zero `v`:
// |v| = 0.<digits> x 10^point ("15", 1 for 1.5; "1", -3 for 0.0001). The
// float writers lay them out in their own forms.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
Decimal ShortestDecimal(double v);

// The text of an errno value as Go writes it: strerror with a lower-case first
// letter ("no such file or directory").
std::string ErrnoText(int err);

// Go's *PathError text as an error: "<op> <path>: <errno text>".
errors::Error PathError(std::string_view op, const std::string& path, int err);

}  // namespace strfmt
