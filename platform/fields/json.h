// The JSON source and sink of the field engine (fields.h): values of a
// simdjson document decoded with encoding/json's rules, and typed values
// written through json::Writer.
//
//   simdjson::dom::element root = ...;
//   OSImage img;
//   if (auto err = fields::DecodeJSON(root, img)) return err;
//   // err: "json: cannot unmarshal number into Go struct field OSInfo.spec.os.arch of type string"
//
//   std::string out;
//   json::Writer w(out);
//   if (auto err = fields::EncodeJSON(w, img)) return err;
//
// encoding/json stops at the first value that does not fit (in document
// order) and returns it; so does this source. Numbers that do not fit an
// integer target are named "number" alone: the parsed document keeps no
// number text.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "platform/errors/error.h"
#include "platform/fields/fields.h"
#include "platform/json/writer.h"

namespace fields {

// One value of a parsed simdjson document.
class JSONValue final : public Value {
 public:
  explicit JSONValue(simdjson::dom::element e) : e_(e) {}
  Kind kind() override;
  bool String(std::string& out) override;
  bool IsString() override { return e_.is_string(); }
  bool Bool(bool& out) override;
  Num Int(int64_t& out) override;
  Num Uint(uint64_t& out) override;
  bool Double(double& out) override;
  bool Members(FunctionRef<bool(std::string_view key, Value& v)> fn) override;
  bool Elements(FunctionRef<bool(Value& v)> fn) override;
  bool RawJSON(std::string& out) override;
  size_t SizeHint() override;

  simdjson::dom::element element() const { return e_; }

 private:
  simdjson::dom::element e_;
};

// The JSON word Go uses for a value's kind in unmarshal errors: "number",
// "string", "object", "array", "bool", "null".
std::string_view JSONTypeWord(Kind k);

// encoding/json's UnmarshalTypeError text for a mismatch at `where`; `what` is
// the JSON word of the value, with its number text where Go gives one.
errors::Error UnmarshalTypeError(std::string_view what, const Mismatch& m, const Context& where);

// encoding/json's policy: the first mismatch is the error, decoding stops.
class JSONSource final : public Source {
 public:
  bool OnMismatch(Value& v, const Mismatch& m, const Context& where) override;
  errors::Error TakeError() { return std::move(err_); }

 private:
  errors::Error err_;
};

// Decodes `e` into `out`; the error reads like encoding/json's.
template <typename T>
errors::Error DecodeJSON(simdjson::dom::element e, T& out) {
  JSONSource src;
  Context c(src);
  JSONValue v(e);
  if (Decode(v, out, c)) return {};
  return src.TakeError();
}
// The same keeping only the members `keep` names; the others are checked,
// with the same errors.
template <typename T>
errors::Error DecodeJSON(simdjson::dom::element e, T& out, const Only& keep) {
  JSONSource src;
  Context c(src);
  JSONValue v(e);
  if (Decode(v, out, c, keep)) return {};
  return src.TakeError();
}

// Writes through a json::Writer.
class JSONSink final : public Sink {
 public:
  explicit JSONSink(::json::Writer& w) : w_(w) {}
  void BeginObject() override { w_.BeginObject(); }
  void EndObject() override { w_.EndObject(); }
  void BeginArray() override { w_.BeginArray(); }
  void EndArray() override { w_.EndArray(); }
  void Key(std::string_view k) override { w_.Key(k); }
  void Null() override { w_.Null(); }
  void Bool(bool b) override { w_.Bool(b); }
  void Int(int64_t i) override { w_.Int(i); }
  void Uint(uint64_t u) override { w_.Uint(u); }
  errors::Error Float(double d) override { return w_.Float(d); }
  void String(std::string_view s) override { w_.String(s); }
  errors::Error RawJSON(std::string_view text) override;

 private:
  ::json::Writer& w_;
};

template <typename T>
errors::Error EncodeJSON(::json::Writer& w, const T& v) {
  JSONSink s(w);
  return Encode(s, v);
}

}  // namespace fields
