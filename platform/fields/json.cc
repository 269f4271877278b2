/*
 * Adapts a parsed simdjson document to the field engine's Value interface and replays raw JSON
 * text through a json::Writer. JSONValue wraps one element and answers kind, scalar and container
 * queries. Members and Elements wrap each child in a new JSONValue and stop when the callback
 * returns false. JSONSource keeps the first mismatch as an encoding/json-style error.
 * JSONSink::RawJSON parses text, then writeElement walks it recursively in document order.
 */
#include "platform/fields/json.h"

#include "platform/strfmt/strfmt.h"

namespace fields {

namespace {

using simdjson::dom::element_type;

// Writes a parsed value through the writer, keys in their order.
errors::Error writeElement(::json::Writer& w, simdjson::dom::element e) {
  switch (e.type()) {
    case element_type::OBJECT:
      w.BeginObject();
      for (auto kv : simdjson::dom::object(e)) {
        w.Key(kv.key);
        if (auto err = writeElement(w, kv.value)) return err;
      }
      w.EndObject();
      return {};
    case element_type::ARRAY:
      w.BeginArray();
      for (auto v : simdjson::dom::array(e)) {
        if (auto err = writeElement(w, v)) return err;
      }
      w.EndArray();
      return {};
    case element_type::STRING: w.String(std::string_view(e)); return {};
    case element_type::INT64: w.Int(int64_t(e)); return {};
    case element_type::UINT64: w.Uint(uint64_t(e)); return {};
    // Float is the only writer call here that can fail; its error ends the walk and leaves the
    // output partly written.
    case element_type::DOUBLE: return w.Float(double(e));
    case element_type::BOOL: w.Bool(bool(e)); return {};
    // NULL_VALUE and any type not listed above are written as null.
    default: w.Null(); return {};
  }
}

}  // namespace

Kind JSONValue::kind() {
  switch (e_.type()) {
    case element_type::OBJECT: return Kind::Object;
    case element_type::ARRAY: return Kind::Array;
    case element_type::STRING: return Kind::String;
    case element_type::BOOL: return Kind::Bool;
    case element_type::NULL_VALUE: return Kind::Null;
    // INT64, UINT64 and DOUBLE all report Number; Int and Uint tell them apart.
    default: return Kind::Number;
  }
}

bool JSONValue::String(std::string& out) {
  std::string_view s;
  if (e_.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s.data(), s.size());
  return true;
}

bool JSONValue::Bool(bool& out) { return e_.get_bool().get(out) == simdjson::SUCCESS; }

Num JSONValue::Int(int64_t& out) {
  switch (e_.type()) {
    case element_type::INT64: out = int64_t(e_); return Num::kOk;
    // simdjson types a number UINT64 only when it is above the int64 range, for example
    // 9223372036854775808.
    case element_type::UINT64: return Num::kOutOfRange;
    // A number written with a fraction or exponent, even 1.0, is a DOUBLE and is refused.
    case element_type::DOUBLE: return Num::kNotInteger;
    default: return Num::kNotNumber;
  }
}

Num JSONValue::Uint(uint64_t& out) {
  switch (e_.type()) {
    case element_type::INT64: {
      int64_t i = int64_t(e_);
      // A negative number such as -1 gives kOutOfRange instead of wrapping to 2^64-1.
      if (i < 0) return Num::kOutOfRange;
      out = static_cast<uint64_t>(i);
      return Num::kOk;
    }
    case element_type::UINT64: out = uint64_t(e_); return Num::kOk;
    case element_type::DOUBLE: return Num::kNotInteger;
    default: return Num::kNotNumber;
  }
}

bool JSONValue::Double(double& out) { return e_.get_double().get(out) == simdjson::SUCCESS; }

bool JSONValue::Members(FunctionRef<bool(std::string_view key, Value& v)> fn) {
  simdjson::dom::object o;
  // A false result means either that the value is not an object or that fn asked to stop.
  if (e_.get_object().get(o) != simdjson::SUCCESS) return false;
  for (auto kv : o) {
    // v lives only for this iteration, so fn must not keep a reference to it.
    JSONValue v(kv.value);
    if (!fn(kv.key, v)) return false;
  }
  return true;
}

bool JSONValue::Elements(FunctionRef<bool(Value& v)> fn) {
  simdjson::dom::array a;
  if (e_.get_array().get(a) != simdjson::SUCCESS) return false;
  for (auto e : a) {
    JSONValue v(e);
    if (!fn(v)) return false;
  }
  return true;
}

bool JSONValue::RawJSON(std::string& out) {
  out = simdjson::minify(e_);
  return true;
}

size_t JSONValue::SizeHint() {
  simdjson::dom::array a;
  // Objects and scalars give 0, and only arrays report their element count.
  return e_.get_array().get(a) == simdjson::SUCCESS ? a.size() : 0;
}

std::string_view JSONTypeWord(Kind k) {
  switch (k) {
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Null: return "null";
    default: return "number";
  }
}

errors::Error UnmarshalTypeError(std::string_view what, const Mismatch& m, const Context& where) {
  // A root value outside any struct uses Go's shorter text, which names only the target type.
  if (where.structName().empty() && where.atRoot()) {
    return strfmt::Errorf("json: cannot unmarshal %s into Go value of type %s", what, m.goType);
  }
  return strfmt::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", what, where.FieldName(),
                        m.goType);
}

bool JSONSource::OnMismatch(Value& v, const Mismatch& m, const Context& where) {
  // Only the first mismatch is kept. Each call returns false, so decoding stops.
  if (err_) return false;
  err_ = UnmarshalTypeError(JSONTypeWord(v.kind()), m, where);
  return false;
}

errors::Error JSONSink::RawJSON(std::string_view text) {
  simdjson::dom::parser parser;
  // padded_string copies the text and adds the padding that simdjson's parser requires.
  simdjson::padded_string padded(text);
  simdjson::dom::element e;
  if (auto ec = parser.parse(padded).get(e); ec != simdjson::SUCCESS) {
    return strfmt::Errorf("json: error calling MarshalJSON for type json.RawMessage: %s", simdjson::error_message(ec));
  }
  return writeElement(w_, e);
}

}  // namespace fields
