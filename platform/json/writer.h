// The one JSON writer: texts as Go's encoding/json writes them, without
// depending on any JSON value type. json.h walks nlohmann values with it; the
// output writer and the JSON log handler write their own values with it.
//
//   std::string out;
//   json::Writer w(out, "", "  ");     // json.MarshalIndent's layout; Writer(out) is compact
//   w.BeginObject();
//   w.Key("name"); w.String("n");
//   w.Key("list"); w.BeginArray(); w.EndArray();
//   w.EndObject();                      // {\n  "name": "n",\n  "list": []\n}
//
// Strings are escaped for HTML safety ("<" ">" "&" as \u003c \u003e \u0026)
// unless the options say otherwise, U+2028/U+2029 are escaped, invalid UTF-8
// becomes \ufffd, and floats use Go's shortest form with the exponent form
// outside 1e-6 <= |x| < 1e21. NaN and infinities fail with
// "json: unsupported value: NaN" like Go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace json {

struct EncodeOptions {
  bool escapeHTML = true;  // "<" ">" "&" as \u003c \u003e \u0026
};

// Appends `s` as a JSON string literal (with the quotes).
void AppendString(std::string& out, std::string_view s, EncodeOptions opts = {});

// Appends a float64 in Go's JSON form; fails for NaN and infinities (and then
// appends nothing).
errors::Error AppendFloat(std::string& out, double v);

// Appends values to `out` with the separators and layout between them. The
// caller keeps the nesting right (a Key before every object member); `out`
// may be emptied between calls (flushed), the writer keeps no positions in it.
class Writer {
 public:
  // Compact text (json.Marshal).
  explicit Writer(std::string& out, EncodeOptions opts = {});
  // Indented text (json.MarshalIndent): every line after the first begins with
  // `prefix`, nesting adds one `indent` per level, empty arrays and objects
  // stay "[]" and "{}".
  Writer(std::string& out, std::string_view prefix, std::string_view indent, EncodeOptions opts = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);

  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  // Fails (writing nothing) for NaN and infinities.
  errors::Error Float(double f);
  void String(std::string_view s);

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline(size_t depth);

  std::string& out_;
  std::string prefix_, indent_;
  bool pretty_;
  EncodeOptions opts_;
  std::string lines_;         // "\n", prefix and indents, for newline()
  std::vector<char> empty_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace json
