/*
 * Decodes YAML into typed fields under yaml.v3's resolution rules, and encodes typed fields back
 * into a YAML tree. Scalar questions (kind, text, bool, integers, double) are answered by shared
 * helpers over a node head, so a built tree (YAMLValue) and a node read live from the text
 * (YAMLTextValue) answer alike. Mismatches and collection keys go to YAMLSource, which collects
 * one line each and joins them into one error in TakeError. YAMLTreeSink appends each encoded
 * value into the innermost open collection kept on a stack. Free-form members travel whole as
 * RawNodes through Codec<RawNode>.
 */
#include "platform/fields/yaml.h"

#include <cmath>
#include <limits>

#include "platform/json/writer.h"
#include "platform/strfmt/strfmt.h"
#include "platform/yaml/yaml.h"

namespace fields {

namespace {

using yaml::RawNode;
using Head = yaml::NodeReader::Head;

// The yaml.org core tag prefix; resolves matches a tag's first characters against it.
const std::string kTagPrefix = "tag:yaml.org,2002:";

// What a scalar reads as for a typed target: yaml.v3 resolves plain untagged
// scalars (and those tagged !!int, !!float, !!bool) by their text; quoted and
// block scalars, and every other tag, are texts.
bool resolves(std::string_view tag, bool plain) {
  // An untagged scalar resolves only when plain: unquoted 12 is a number, while quoted "12" stays
  // text.
  if (tag.empty()) return plain;
  // A tag outside the core prefix, such as a local !foo, keeps the scalar as text.
  if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) return false;
  std::string_view t = tag.substr(kTagPrefix.size());
  // Only these three core tags resolve; !!str or any other core tag keeps the text as written.
  return t == "int" || t == "float" || t == "bool";
}
bool resolves(const RawNode& n) { return resolves(n.tag, n.plain); }

generic::Value resolve(std::string_view tag, bool plain, std::string_view value) {
  // A tagged !!int, !!float or !!bool scalar goes through the same plain resolution, so the tag
  // alone does not force the kind.
  if (resolves(tag, plain)) return yaml::ResolvePlain(value);
  return generic::Value(value);
}
generic::Value resolve(const RawNode& n) { return resolve(n.tag, n.plain, n.value); }

// ---- Scalars, whether read from a tree or from the text ----

Kind kindOf(const Head& h) {
  // Null and collections map straight from the head; only scalars need resolving.
  switch (h.kind) {
    case RawNode::Kind::Null: return Kind::Null;
    case RawNode::Kind::Sequence: return Kind::Array;
    case RawNode::Kind::Mapping: return Kind::Object;
    case RawNode::Kind::Scalar: break;
  }
  // A scalar's kind is that of its resolved value: plain true is Bool, plain 1.5 is Number, and
  // quoted "1.5" is String.
  switch (resolve(h.tag, h.plain, h.value).kind()) {
    case generic::Value::Kind::Null: return Kind::Null;
    case generic::Value::Kind::Bool: return Kind::Bool;
    case generic::Value::Kind::Int:
    case generic::Value::Kind::Uint:
    case generic::Value::Kind::Float: return Kind::Number;
    default: return Kind::String;
  }
}

// Any scalar fills a text with its text as written.
bool stringOf(const Head& h, std::string& out) {
  // Any scalar gives its text, even one that would resolve: plain 12 gives "12".
  if (h.kind != RawNode::Kind::Scalar) return false;
  out.assign(h.value);
  return true;
}

bool boolOf(const Head& h, bool& out) {
  if (h.kind != RawNode::Kind::Scalar) return false;
  generic::Value r = resolve(h.tag, h.plain, h.value);
  if (r.kind() == generic::Value::Kind::Bool) {
    out = r.AsBool();
    return true;
  }
  // Only text falls through to the YAML 1.1 words; a scalar resolving to a number or null is
  // refused.
  if (r.kind() != generic::Value::Kind::String) return false;
  // yaml.v3 still reads YAML 1.1's words into a typed bool.
  static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  // The raw text is compared case-exactly, so quoted "yes" also reads as true, but yEs is refused.
  for (const char* t : kTrue) {
    if (h.value == t) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (h.value == f) {
      out = false;
      return true;
    }
  }
  return false;
}

Num intOf(const Head& h, int64_t& out) {
  if (h.kind != RawNode::Kind::Scalar) return Num::kNotNumber;
  generic::Value r = resolve(h.tag, h.plain, h.value);
  switch (r.kind()) {
    case generic::Value::Kind::Int: out = r.AsInt(); return Num::kOk;
    // A Uint result is reported as out of range, not converted.
    case generic::Value::Kind::Uint: return Num::kOutOfRange;
    case generic::Value::Kind::Float: {
      // yaml.v3 truncates a float that fits.
      double d = r.AsFloat();
      // The range is [-2^63, 2^63); the negated test also sends NaN to kOutOfRange. The cast
      // truncates toward zero: 2.9 gives 2, and -2.9 gives -2.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return Num::kOutOfRange;
      out = static_cast<int64_t>(d);
      return Num::kOk;
    }
    default: return Num::kNotNumber;
  }
}

Num uintOf(const Head& h, uint64_t& out) {
  if (h.kind != RawNode::Kind::Scalar) return Num::kNotNumber;
  generic::Value r = resolve(h.tag, h.plain, h.value);
  switch (r.kind()) {
    case generic::Value::Kind::Int:
      // A negative value is refused, not wrapped: -1 is out of range.
      if (r.AsInt() < 0) return Num::kOutOfRange;
      out = static_cast<uint64_t>(r.AsInt());
      return Num::kOk;
    case generic::Value::Kind::Uint: out = r.AsUint(); return Num::kOk;
    case generic::Value::Kind::Float: {
      double d = r.AsFloat();
      // The range is [0, 2^64), and NaN fails. A value such as -0.5, which would truncate to 0, is
      // still refused.
      if (!(d >= 0 && d < 18446744073709551616.0)) return Num::kOutOfRange;
      out = static_cast<uint64_t>(d);
      return Num::kOk;
    }
    default: return Num::kNotNumber;
  }
}

bool doubleOf(const Head& h, double& out) {
  if (h.kind != RawNode::Kind::Scalar) return false;
  generic::Value r = resolve(h.tag, h.plain, h.value);
  switch (r.kind()) {
    // Every numeric kind widens to double; integers above 2^53 may lose precision.
    case generic::Value::Kind::Int: out = static_cast<double>(r.AsInt()); return true;
    case generic::Value::Kind::Uint: out = static_cast<double>(r.AsUint()); return true;
    case generic::Value::Kind::Float: out = r.AsFloat(); return true;
    default: return false;
  }
}

// Writes a tree as JSON. Returns false when the tree has no JSON form: a collection used as a key,
// or a float the writer refuses. The output may then hold a partial text.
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
      // Keys and values alternate in children; a trailing odd child is not written.
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        if (n.children[i].kind == RawNode::Kind::Sequence || n.children[i].kind == RawNode::Kind::Mapping) {
          return false;  // JSON keys are texts
        }
        // A null key is written as an empty key; a scalar key keeps its text even when it would
        // resolve to a number.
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
    // The writer's Float result is truthy on failure, so it is negated.
    case generic::Value::Kind::Float: return !w.Float(r.AsFloat());
    default: {
      // A resolved timestamp is written in RFC 3339 form.
      yaml::Timestamp t;
      // Only resolving scalars are tried as timestamps; a quoted date stays text as written.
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

// ---- Values of a tree ----

Head YAMLValue::head() const { return Head::Of(n_); }
// Each accessor wraps the tree node in a Head, so trees share the scalar helpers with text values.
Kind YAMLValue::kind() { return kindOf(head()); }
bool YAMLValue::String(std::string& out) { return stringOf(head(), out); }
bool YAMLValue::Bool(bool& out) { return boolOf(head(), out); }
Num YAMLValue::Int(int64_t& out) { return intOf(head(), out); }
Num YAMLValue::Uint(uint64_t& out) { return uintOf(head(), out); }
bool YAMLValue::Double(double& out) { return doubleOf(head(), out); }

bool YAMLValue::Members(FunctionRef<bool(std::string_view key, Value& v)> fn) {
  if (!n_.IsMapping()) return false;
  const auto& kids = n_.children;
  // Pairs sit at even and odd indices; a trailing odd child is ignored.
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    const RawNode& key = kids[i];
    std::string_view name;
    // A null key gives an empty name; a collection key goes to OnBadKey and its pair is skipped; a
    // false from the policy stops the walk.
    if (key.IsScalar()) {
      name = key.value;
    } else if (!key.IsNull()) {
      if (!src_.OnBadKey(key)) return false;
      continue;
    }
    // The value refers into the tree and is valid only for this callback.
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
  // Cleared on failure, so a partial JSON text never leaks to the caller.
  if (writeJSON(w, n_)) return true;
  out.clear();
  return false;
}

// ---- Values read straight from the text ----

namespace {

// A node as the reader hands it out: scalars are read from its head; a
// collection read live is walked as the reader reads on, and what of it the
// decode leaves unread is passed over when the value goes; a node the reader
// built whole is read as a tree.
class YAMLTextValue final : public YAMLNodeValue {
 public:
  // open_ starts true only for a live collection, whose unread remainder the destructor skips.
  // That keeps the reader positioned after this node even when a callback stops early.
  YAMLTextValue(yaml::NodeReader& r, const Head& h, YAMLSource& src) : r_(r), h_(h), src_(src), open_(h.IsLive()) {}
  ~YAMLTextValue() override {
    if (open_) r_.Skip();
  }
  YAMLTextValue(const YAMLTextValue&) = delete;
  YAMLTextValue& operator=(const YAMLTextValue&) = delete;

  Kind kind() override { return kindOf(h_); }
  bool String(std::string& out) override { return stringOf(h_, out); }
  bool IsString() override { return h_.kind == RawNode::Kind::Scalar; }
  bool Bool(bool& out) override { return boolOf(h_, out); }
  Num Int(int64_t& out) override { return intOf(h_, out); }
  Num Uint(uint64_t& out) override { return uintOf(h_, out); }
  bool Double(double& out) override { return doubleOf(h_, out); }

  bool Members(FunctionRef<bool(std::string_view key, Value& v)> fn) override {
    // A head that comes with a built tree, such as an anchor or alias, is walked from that tree.
    if (h_.tree != nullptr) return YAMLValue(*h_.tree, src_).Members(fn);
    // A second walk of an already-read live collection fails.
    if (!open_ || h_.kind != RawNode::Kind::Mapping) return false;
    std::string key;  // the key's text outlives its head while its value is read
    Head kh, vh;
    while (r_.Next(kh)) {
      bool badKey = false;
      if (kh.tree != nullptr) {
        // An alias or an anchored key: the tree's text is copied before the value is read.
        badKey = !kh.tree->IsScalar() && !kh.tree->IsNull();
        if (badKey && !src_.OnBadKey(*kh.tree)) return false;
        key.assign(kh.tree->IsScalar() ? std::string_view(kh.tree->value) : std::string_view());
      } else if (kh.IsLive()) {
        RawNode k;
        if (!r_.Build(kh, k)) return false;
        badKey = true;
        if (!src_.OnBadKey(k)) return false;
      } else {
        // A head-only scalar key is copied; a null key gives an empty name.
        key.assign(kh.kind == RawNode::Kind::Scalar ? kh.value : std::string_view());
      }
      // A key with no value after it can only mean the reader failed.
      if (!r_.Next(vh)) return false;
      // Built even for a skipped pair, so its destructor reads past the value before the next key.
      YAMLTextValue v(r_, vh, src_);
      if (badKey) continue;  // the pair is skipped
      if (!fn(key, v)) return false;
    }
    // Next returns false both at the end and on failure; failed() tells them apart.
    if (r_.failed()) return false;
    // Cleared so the destructor does not skip past the end this loop already reached.
    open_ = false;
    return true;
  }

  bool Elements(FunctionRef<bool(Value& v)> fn) override {
    if (h_.tree != nullptr) return YAMLValue(*h_.tree, src_).Elements(fn);
    if (!open_ || h_.kind != RawNode::Kind::Sequence) return false;
    Head eh;
    while (r_.Next(eh)) {
      YAMLTextValue v(r_, eh, src_);
      // An early stop leaves open_ set, so the destructor skips the remaining elements.
      if (!fn(v)) return false;
    }
    if (r_.failed()) return false;
    open_ = false;
    return true;
  }

  bool RawJSON(std::string& out) override {
    RawNode n;
    if (!Node(n)) return false;
    return YAMLValue(n, src_).RawJSON(out);
  }
  // A live collection's length is unknown until it is read, so the hint is 0.
  size_t SizeHint() override { return h_.tree != nullptr ? YAMLValue(*h_.tree, src_).SizeHint() : 0; }
  Head head() const override { return h_; }
  bool Node(RawNode& out) override {
    // A live collection that was walked or built has had its text consumed and cannot be built
    // again.
    if (h_.IsLive() && !open_) return false;  // already read
    // Cleared before Build, so the destructor never skips text that Build consumed, whether or not
    // Build succeeds.
    open_ = false;
    return r_.Build(h_, out);
  }

 private:
  yaml::NodeReader& r_;
  const Head h_;
  YAMLSource& src_;
  bool open_;  // a live collection not yet read to its end
};

}  // namespace

YAMLTextDecode detail::DecodeYAMLText(std::string_view text, YAMLSource& src, const yaml::ReadOptions& opts,
                                      FunctionRef<void(Value&, Context&)> decode) {
  YAMLTextDecode res;
  yaml::NodeReader r(text, opts);
  Context c(src);
  Head h;
  // Root fails without a reader failure only when there is no document; decode then gets a null
  // tree node.
  if (r.Root(h)) {
    res.root = h.kind;
    // v ends at the block's close, skipping any unread text before Finish runs.
    YAMLTextValue v(r, h, src);
    decode(v, c);
  } else if (!r.failed()) {
    const RawNode none;  // no document: a null root
    YAMLValue v(none, src);
    decode(v, c);
  }
  res.read = r.Finish();
  // TakeError clears the collected lines, so the source can serve another decode.
  res.decode = src.TakeError();
  return res;
}

// ---- yaml.v3's policy ----

void YAMLSource::Record(const Head& n, std::string_view goType) {
  std::string what = yaml::ShortTag(n.kind, n.tag, n.plain, n.value);
  if (n.kind == RawNode::Kind::Scalar) what += " `" + std::string(n.value) + "`";
  lines_.push_back(strfmt::Sprintf("  line %d: cannot unmarshal %s into %s", n.line, what, goType));
}

void YAMLSource::Record(const RawNode& n, std::string_view goType) { Record(Head::Of(n), goType); }

bool YAMLSource::OnMismatch(Value& v, const Mismatch& m, const Context&) {
  // Returning true lets decoding go on past the mismatch.
  Record(static_cast<YAMLNodeValue&>(v).head(), m.goType);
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
  // Clearing the lines keeps them from showing up again in a later error.
  lines_.clear();
  return errors::New(msg);
}

// ---- The tree sink ----

RawNode& YAMLTreeSink::place(RawNode n) {
  // With nothing open, each placed node becomes the root, replacing any earlier one.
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
  // The pushed pointer is popped by EndObject or EndArray; a begin without its end leaves later
  // values inside it.
  stack_.push_back(&place(std::move(n)));
}

void YAMLTreeSink::Key(std::string_view k) { String(k); }

void YAMLTreeSink::Null() {
  RawNode n;
  // A null node carries the text "null".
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
  // NaN and the infinities take YAML's .nan, .inf and -.inf spellings; every other value is
  // formatted with %v.
  if (std::isnan(d)) String(".nan");
  else if (std::isinf(d)) String(d > 0 ? ".inf" : "-.inf");
  else String(strfmt::Sprintf("%v", d));
  return {};
}

errors::Error YAMLTreeSink::RawJSON(std::string_view text) {
  // The JSON is read as YAML and its first document is placed; on a read error nothing is placed.
  auto doc = yaml::ReadFirst(text);
  if (!doc) return doc.error();
  place(std::move(*doc));
  return {};
}

void YAMLTreeSink::Node(const RawNode& n) { place(n); }

// ---- Free-form members ----

bool Codec<yaml::RawNode>::Decode(Value& v, yaml::RawNode& out, Context& c, std::string_view as) {
  auto* y = dynamic_cast<YAMLNodeValue*>(&v);
  // Only a YAML value can become a node; any other value is a mismatch, named by `as` or else
  // "interface {}".
  if (y == nullptr) return c.Fail(v, as.empty() ? std::string_view("interface {}") : as);
  return y->Node(out);
}

errors::Error Codec<yaml::RawNode>::Encode(Sink& s, const yaml::RawNode& n) {
  // A tree sink takes the node unchanged, so its tags and styles survive; any other sink gets its
  // JSON text.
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
