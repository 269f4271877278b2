#include "platform/fields/yaml.h"

#include <cmath>
#include <limits>

#include "platform/json/writer.h"
#include "platform/strfmt/strfmt.h"
#include "platform/yaml/yaml.h"

namespace fields {

namespace {

using yaml::RawNode;

const std::string kTagPrefix = "tag:yaml.org,2002:";

// What a scalar reads as for a typed target: yaml.v3 resolves plain untagged
// scalars (and those tagged !!int, !!float, !!bool) by their text; quoted and
// block scalars, and every other tag, are texts.
bool resolves(const RawNode& n) {
  return n.tag.empty() ? n.plain
                       : n.tag == kTagPrefix + "int" || n.tag == kTagPrefix + "float" || n.tag == kTagPrefix + "bool";
}

generic::Value resolve(const RawNode& n) {
  if (resolves(n)) return yaml::ResolvePlain(n.value);
  return generic::Value(n.value);
}

bool writeJSON(::json::Writer& w, const RawNode& n) {
  switch (n.kind) {
    case RawNode::Kind::Null: w.Null(); return true;
    case RawNode::Kind::Sequence:
      w.BeginArray();
      for (const RawNode& e : n.children) {
        if (!writeJSON(w, e)) return false;
      }
      w.EndArray();
      return true;
    case RawNode::Kind::Mapping:
      w.BeginObject();
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        if (n.children[i].kind == RawNode::Kind::Sequence || n.children[i].kind == RawNode::Kind::Mapping) {
          return false;  // JSON keys are texts
        }
        w.Key(n.children[i].IsNull() ? std::string_view() : std::string_view(n.children[i].value));
        if (!writeJSON(w, n.children[i + 1])) return false;
      }
      w.EndObject();
      return true;
    case RawNode::Kind::Scalar: break;
  }
  generic::Value r = resolve(n);
  switch (r.kind()) {
    case generic::Value::Kind::Null: w.Null(); return true;
    case generic::Value::Kind::Bool: w.Bool(r.AsBool()); return true;
    case generic::Value::Kind::Int: w.Int(r.AsInt()); return true;
    case generic::Value::Kind::Uint: w.Uint(r.AsUint()); return true;
    case generic::Value::Kind::Float: return !w.Float(r.AsFloat());
    default: {
      // A resolved timestamp is written in RFC 3339 form.
      yaml::Timestamp t;
      if (resolves(n) && yaml::ParseTimestamp(n.value, &t)) {
        w.String(t.Format());
      } else {
        w.String(n.value);
      }
      return true;
    }
  }
}

}  // namespace

// ---- Values ----

Kind YAMLValue::kind() {
  switch (n_.kind) {
    case RawNode::Kind::Null: return Kind::Null;
    case RawNode::Kind::Sequence: return Kind::Array;
    case RawNode::Kind::Mapping: return Kind::Object;
    case RawNode::Kind::Scalar: break;
  }
  switch (resolve(n_).kind()) {
    case generic::Value::Kind::Null: return Kind::Null;
    case generic::Value::Kind::Bool: return Kind::Bool;
    case generic::Value::Kind::Int:
    case generic::Value::Kind::Uint:
    case generic::Value::Kind::Float: return Kind::Number;
    default: return Kind::String;
  }
}

// Any scalar fills a text with its text as written.
bool YAMLValue::String(std::string& out) {
  if (!n_.IsScalar()) return false;
  out = n_.value;
  return true;
}

bool YAMLValue::Bool(bool& out) {
  if (!n_.IsScalar()) return false;
  generic::Value r = resolve(n_);
  if (r.kind() == generic::Value::Kind::Bool) {
    out = r.AsBool();
    return true;
  }
  if (r.kind() != generic::Value::Kind::String) return false;
  // yaml.v3 still reads YAML 1.1's words into a typed bool.
  static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* t : kTrue) {
    if (n_.value == t) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (n_.value == f) {
      out = false;
      return true;
    }
  }
  return false;
}

Num YAMLValue::Int(int64_t& out) {
  if (!n_.IsScalar()) return Num::kNotNumber;
  generic::Value r = resolve(n_);
  switch (r.kind()) {
    case generic::Value::Kind::Int: out = r.AsInt(); return Num::kOk;
    case generic::Value::Kind::Uint: return Num::kOutOfRange;
    case generic::Value::Kind::Float: {
      // yaml.v3 truncates a float that fits.
      double d = r.AsFloat();
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return Num::kOutOfRange;
      out = static_cast<int64_t>(d);
      return Num::kOk;
    }
    default: return Num::kNotNumber;
  }
}

Num YAMLValue::Uint(uint64_t& out) {
  if (!n_.IsScalar()) return Num::kNotNumber;
  generic::Value r = resolve(n_);
  switch (r.kind()) {
    case generic::Value::Kind::Int:
      if (r.AsInt() < 0) return Num::kOutOfRange;
      out = static_cast<uint64_t>(r.AsInt());
      return Num::kOk;
    case generic::Value::Kind::Uint: out = r.AsUint(); return Num::kOk;
    case generic::Value::Kind::Float: {
      double d = r.AsFloat();
      if (!(d >= 0 && d < 18446744073709551616.0)) return Num::kOutOfRange;
      out = static_cast<uint64_t>(d);
      return Num::kOk;
    }
    default: return Num::kNotNumber;
  }
}

bool YAMLValue::Double(double& out) {
  if (!n_.IsScalar()) return false;
  generic::Value r = resolve(n_);
  switch (r.kind()) {
    case generic::Value::Kind::Int: out = static_cast<double>(r.AsInt()); return true;
    case generic::Value::Kind::Uint: out = static_cast<double>(r.AsUint()); return true;
    case generic::Value::Kind::Float: out = r.AsFloat(); return true;
    default: return false;
  }
}

bool YAMLValue::Members(FunctionRef<bool(std::string_view key, Value& v)> fn) {
  if (!n_.IsMapping()) return false;
  const auto& kids = n_.children;
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    const RawNode& key = kids[i];
    std::string_view name;
    if (key.IsScalar()) {
      name = key.value;
    } else if (!key.IsNull()) {
      if (!src_.OnBadKey(key)) return false;
      continue;
    }
    YAMLValue v(kids[i + 1], src_);
    if (!fn(name, v)) return false;
  }
  return true;
}

bool YAMLValue::Elements(FunctionRef<bool(Value& v)> fn) {
  if (!n_.IsSequence()) return false;
  for (const RawNode& e : n_.children) {
    YAMLValue v(e, src_);
    if (!fn(v)) return false;
  }
  return true;
}

bool YAMLValue::RawJSON(std::string& out) {
  out.clear();
  ::json::Writer w(out);
  if (writeJSON(w, n_)) return true;
  out.clear();
  return false;
}

// ---- yaml.v3's policy ----

void YAMLSource::Record(const RawNode& n, std::string_view goType) {
  std::string what = n.ShortTag();
  if (n.IsScalar()) what += " `" + n.value + "`";
  lines_.push_back(strfmt::Sprintf("  line %d: cannot unmarshal %s into %s", n.line, what, goType));
}

bool YAMLSource::OnMismatch(Value& v, const Mismatch& m, const Context&) {
  Record(static_cast<YAMLValue&>(v).node(), m.goType);
  return true;
}

bool YAMLSource::OnBadKey(const RawNode& key) {
  Record(key, "string");
  return true;
}

errors::Error YAMLSource::TakeError() {
  if (lines_.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& line : lines_) msg += "\n" + line;
  lines_.clear();
  return errors::New(msg);
}

// ---- The tree sink ----

RawNode& YAMLTreeSink::place(RawNode n) {
  if (stack_.empty()) {
    root_ = std::move(n);
    return root_;
  }
  // Only the innermost open collection grows, so the pointers below it stay valid.
  auto& kids = stack_.back()->children;
  kids.push_back(std::move(n));
  return kids.back();
}

void YAMLTreeSink::open(RawNode::Kind kind) {
  RawNode n;
  n.kind = kind;
  stack_.push_back(&place(std::move(n)));
}

void YAMLTreeSink::Key(std::string_view k) { String(k); }

void YAMLTreeSink::Null() {
  RawNode n;
  n.value = "null";
  place(std::move(n));
}

void YAMLTreeSink::String(std::string_view s) {
  RawNode n;
  n.kind = RawNode::Kind::Scalar;
  n.value = std::string(s);
  place(std::move(n));
}

void YAMLTreeSink::Bool(bool b) { String(b ? "true" : "false"); }
void YAMLTreeSink::Int(int64_t i) { String(std::to_string(i)); }
void YAMLTreeSink::Uint(uint64_t u) { String(std::to_string(u)); }

errors::Error YAMLTreeSink::Float(double d) {
  if (std::isnan(d)) String(".nan");
  else if (std::isinf(d)) String(d > 0 ? ".inf" : "-.inf");
  else String(strfmt::Sprintf("%v", d));
  return {};
}

errors::Error YAMLTreeSink::RawJSON(std::string_view text) {
  auto doc = yaml::ReadFirst(text);
  if (!doc) return doc.error();
  place(std::move(*doc));
  return {};
}

void YAMLTreeSink::Node(const RawNode& n) { place(n); }

// ---- Free-form members ----

bool Codec<yaml::RawNode>::Decode(Value& v, yaml::RawNode& out, Context& c, std::string_view as) {
  auto* y = dynamic_cast<YAMLValue*>(&v);
  if (y == nullptr) return c.Fail(v, as.empty() ? std::string_view("interface {}") : as);
  out = y->node();
  return true;
}

errors::Error Codec<yaml::RawNode>::Encode(Sink& s, const yaml::RawNode& n) {
  if (auto* tree = dynamic_cast<YAMLTreeSink*>(&s)) {
    tree->Node(n);
    return {};
  }
  // Another sink gets the node's JSON form.
  std::string text;
  ::json::Writer w(text);
  if (!writeJSON(w, n)) return errors::New("yaml: a value with no JSON form");
  return s.RawJSON(text);
}

}  // namespace fields
