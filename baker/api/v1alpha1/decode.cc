#include "baker/api/v1alpha1/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "platform/fields/fields.h"
#include "platform/fields/json.h"
#include "platform/json/dom.h"
#include "platform/json/writer.h"
#include "platform/strfmt/strfmt.h"
#include "platform/text/text.h"
#include "platform/yaml/reader.h"
#include "platform/yaml/yaml.h"

namespace v1alpha1::decode {
namespace {

// ---- YAML in its JSON form ------------------------------------------------------
//
// A YAML document is read as the JSON text Kubernetes tooling would convert it
// to, without building that text: plain scalars resolve by YAML 1.1 rules,
// mapping keys become texts and are visited in sorted order, a repeated key
// keeping its last value (the converted JSON object is a Go map).

// The deepest nesting accepted (the walks below recurse): enough for any real
// configuration, small enough that a hostile document cannot exhaust the stack.
// Alias copies are bounded by the reader's own default.
constexpr int kMaxDepth = 512;

// A scalar's JSON value.
struct Scalar {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString };
  Type type = Type::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // A value JSON cannot carry: "+Inf", "-Inf" or "NaN".
  const char* unsupported = nullptr;
};

template <size_t N>
bool oneOf(std::string_view s, const char* const (&set)[N]) {
  for (const char* x : set) {
    if (s == x) return true;
  }
  return false;
}

const char* const kNulls[] = {"", "~", "null", "Null", "NULL"};
const char* const kTrues[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
const char* const kFalses[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
const char* const kPosInfs[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
const char* const kNegInfs[] = {"-.inf", "-.Inf", "-.INF"};
const char* const kNaNs[] = {".nan", ".NaN", ".NAN"};

// YAML 1.1's plain scalars: null, booleans (yes/no/on/off/y/n too), integers
// by Go's ParseInt with base prefixes once "_" is dropped, floats; every
// other text (timestamps included) stays a text.
Scalar resolvePlain(std::string_view s) {
  Scalar r;
  const char c = s.empty() ? '\0' : s[0];
  // Only these first characters begin a null, a boolean, an infinity or NaN.
  if (s.size() <= 5 && (s.empty() || std::string_view("~nNyYtToOfF.+-").find(c) != std::string_view::npos)) {
    if (oneOf(s, kNulls)) return r;
    if (oneOf(s, kTrues) || oneOf(s, kFalses)) {
      r.type = Scalar::Type::kBool;
      r.b = oneOf(s, kTrues);
      return r;
    }
    if (oneOf(s, kPosInfs)) return r.unsupported = "+Inf", r;
    if (oneOf(s, kNegInfs)) return r.unsupported = "-Inf", r;
    if (oneOf(s, kNaNs)) return r.unsupported = "NaN", r;
  }
  r.type = Scalar::Type::kString;
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return r;

  std::string stripped;
  std::string_view plain = s;
  if (s.find('_') != std::string_view::npos) {
    stripped.reserve(s.size());
    for (char ch : s) {
      if (ch != '_') stripped += ch;
    }
    plain = stripped;
  }
  if (text::ParseIntStatus(plain, 64, r.i) == text::ParseStatus::kOk) {
    r.type = Scalar::Type::kInt;
    return r;
  }
  if (text::ParseUintStatus(plain, 64, r.u) == text::ParseStatus::kOk) {
    r.type = Scalar::Type::kUint;
    return r;
  }
  if (yaml::IsYAMLFloat(plain)) {
    r.d = std::strtod(std::string(plain).c_str(), nullptr);
    if (std::isinf(r.d)) {
      r.unsupported = r.d > 0 ? "+Inf" : "-Inf";
      return r;
    }
    r.type = Scalar::Type::kFloat;
  }
  return r;
}

// A scalar node's value: explicit string tags and local tags keep the text,
// other standard tags and untagged plain scalars resolve.
Scalar resolve(const yaml::RawNode& n) {
  const std::string& tag = n.tag;
  bool resolves = tag.empty() ? n.plain
                              : tag == "?" || (tag != "tag:yaml.org,2002:str" && tag != "tag:yaml.org,2002:binary" &&
                                               tag.rfind("tag:yaml.org,2002:", 0) == 0);
  if (!resolves) {
    Scalar r;
    r.type = Scalar::Type::kString;
    return r;
  }
  return resolvePlain(n.value);
}

// Go's JSON text of a number.
void appendNumber(std::string& out, const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::kInt: out += std::to_string(s.i); return;
    case Scalar::Type::kUint: out += std::to_string(s.u); return;
    default: (void)::json::AppendFloat(out, s.d); return;  // finite: resolvePlain refuses the rest
  }
}

// Checks what the conversion to JSON refuses, in document order: a collection
// or null as a mapping key, infinities and NaN as values (as keys they are
// spelt as YAML writes them).
errors::Error checkConvertible(const yaml::RawNode& n) {
  if (n.IsSequence()) {
    for (const auto& c : n.children) {
      if (auto err = checkConvertible(c)) return err;
    }
    return {};
  }
  if (n.IsMapping()) {
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const yaml::RawNode& k = n.children[i];
      if (k.IsSequence() || k.IsMapping()) return errors::New("yaml: unsupported map key: a collection");
      const Scalar ks = resolve(k);
      if (k.IsNull() || (ks.type == Scalar::Type::kNull && !ks.unsupported)) {
        return errors::New("yaml: unsupported map key of type: <nil>");
      }
      if (auto err = checkConvertible(n.children[i + 1])) return err;
    }
    return {};
  }
  Scalar s = resolve(n);
  if (s.unsupported) return errors::New(std::string("json: unsupported value: ") + s.unsupported);
  return {};
}

// A mapping key's text: numbers and booleans by their resolved value.
void keyText(const yaml::RawNode& k, std::string_view& key, std::string& owned) {
  Scalar s = resolve(k);
  if (s.unsupported) {
    const std::string& v = k.value;
    bool nan = v.find("nan") != std::string::npos || v.find("NaN") != std::string::npos ||
               v.find("NAN") != std::string::npos;
    key = nan ? ".nan" : (v[0] == '-' ? "-.inf" : ".inf");
    return;
  }
  switch (s.type) {
    case Scalar::Type::kString: key = k.value; return;
    case Scalar::Type::kBool: key = s.b ? "true" : "false"; return;
    case Scalar::Type::kFloat: owned = strfmt::FormatFloat(s.d); break;
    default: owned.clear(); appendNumber(owned, s); break;  // checkConvertible refused null keys
  }
  key = owned;
}

// One node of the YAML tree as the JSON value it converts to.
class YAMLValue final : public fields::Value {
 public:
  explicit YAMLValue(const yaml::RawNode& n) : n_(n) {
    if (!n.IsSequence() && !n.IsMapping()) s_ = resolve(n);
  }

  fields::Kind kind() override {
    if (n_.IsSequence()) return fields::Kind::Array;
    if (n_.IsMapping()) return fields::Kind::Object;
    switch (s_.type) {
      case Scalar::Type::kNull: return fields::Kind::Null;
      case Scalar::Type::kBool: return fields::Kind::Bool;
      case Scalar::Type::kString: return fields::Kind::String;
      default: return fields::Kind::Number;
    }
  }
  bool isScalar(Scalar::Type t) const { return !n_.IsSequence() && !n_.IsMapping() && s_.type == t; }
  bool String(std::string& out) override {
    if (!isScalar(Scalar::Type::kString)) return false;
    out = n_.value;
    return true;
  }
  bool Bool(bool& out) override {
    if (!isScalar(Scalar::Type::kBool)) return false;
    out = s_.b;
    return true;
  }
  fields::Num Int(int64_t& out) override {
    if (kind() != fields::Kind::Number) return fields::Num::kNotNumber;
    switch (s_.type) {
      case Scalar::Type::kInt: out = s_.i; return fields::Num::kOk;
      case Scalar::Type::kUint: return fields::Num::kOutOfRange;  // beyond int64 by construction
      default: {
        // A YAML 100.0 is the JSON number 100; a fraction never fits an integer.
        const double d = s_.d;
        if (d != std::floor(d)) return fields::Num::kNotInteger;
        if (!(d >= -0x1p63 && d < 0x1p63)) return fields::Num::kOutOfRange;
        out = static_cast<int64_t>(d);
        return fields::Num::kOk;
      }
    }
  }
  fields::Num Uint(uint64_t& out) override {
    if (kind() != fields::Kind::Number) return fields::Num::kNotNumber;
    switch (s_.type) {
      case Scalar::Type::kInt:
        if (s_.i < 0) return fields::Num::kOutOfRange;
        out = static_cast<uint64_t>(s_.i);
        return fields::Num::kOk;
      case Scalar::Type::kUint: out = s_.u; return fields::Num::kOk;
      default: {
        const double d = s_.d;
        if (d != std::floor(d)) return fields::Num::kNotInteger;
        if (!(d >= 0 && d < 0x1p64)) return fields::Num::kOutOfRange;
        out = static_cast<uint64_t>(d);
        return fields::Num::kOk;
      }
    }
  }
  bool Double(double& out) override {
    switch (kind() == fields::Kind::Number ? s_.type : Scalar::Type::kNull) {
      case Scalar::Type::kInt: out = static_cast<double>(s_.i); return true;
      case Scalar::Type::kUint: out = static_cast<double>(s_.u); return true;
      case Scalar::Type::kFloat: out = s_.d; return true;
      default: return false;
    }
  }
  bool Members(fields::FunctionRef<bool(std::string_view key, fields::Value& v)> fn) override {
    if (!n_.IsMapping()) return false;
    const size_t n = n_.children.size() / 2;
    struct Entry {
      std::string_view key;
      const yaml::RawNode* value;
    };
    std::vector<std::string> owned(n);  // texts of keys that are no texts; never reallocated
    std::vector<Entry> entries;
    entries.reserve(n);
    bool sorted = true;
    for (size_t i = 0; i < n; ++i) {
      Entry e{{}, &n_.children[2 * i + 1]};
      keyText(n_.children[2 * i], e.key, owned[i]);
      if (!entries.empty() && !(entries.back().key < e.key)) sorted = false;
      entries.push_back(e);
    }
    if (!sorted) {
      // Sorted by key, each key once with its last value.
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
      size_t out = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
        entries[out++] = entries[i];
      }
      entries.resize(out);
    }
    for (const Entry& e : entries) {
      YAMLValue child(*e.value);
      if (!fn(e.key, child)) return false;
    }
    return true;
  }
  bool Elements(fields::FunctionRef<bool(fields::Value& v)> fn) override {
    if (!n_.IsSequence()) return false;
    for (const auto& c : n_.children) {
      YAMLValue child(c);
      if (!fn(child)) return false;
    }
    return true;
  }
  bool RawJSON(std::string& out) override {
    out.clear();
    ::json::Writer w(out);
    write(w);
    return true;
  }
  size_t SizeHint() override { return n_.IsSequence() ? n_.children.size() : 0; }

  // Go's JSON text of the number this value is.
  std::string NumberText() const {
    std::string out;
    appendNumber(out, s_);
    return out;
  }

 private:
  void write(::json::Writer& w) {
    switch (kind()) {
      case fields::Kind::Object:
        w.BeginObject();
        Members([&](std::string_view key, fields::Value& v) {
          w.Key(key);
          static_cast<YAMLValue&>(v).write(w);
          return true;
        });
        w.EndObject();
        return;
      case fields::Kind::Array:
        w.BeginArray();
        Elements([&](fields::Value& v) {
          static_cast<YAMLValue&>(v).write(w);
          return true;
        });
        w.EndArray();
        return;
      case fields::Kind::Null: w.Null(); return;
      case fields::Kind::Bool: w.Bool(s_.b); return;
      case fields::Kind::String: w.String(n_.value); return;
      case fields::Kind::Number:
        if (s_.type == Scalar::Type::kInt) w.Int(s_.i);
        else if (s_.type == Scalar::Type::kUint) w.Uint(s_.u);
        else (void)w.Float(s_.d);
        return;
    }
  }

  const yaml::RawNode& n_;
  Scalar s_;
};

// ---- Typed reading ----------------------------------------------------------------

// ---- JSON text ------------------------------------------------------------------

// One value of the parsed JSON document, knowing its place (the index of the
// member or element at each level from the root): Go names a number by its
// text as written ("number 1e3"), which the parsed document no longer has,
// so the few who need it look it up again in the text by that place.
class JSONPlace final : public fields::Value {
 public:
  JSONPlace(simdjson::dom::element e, const JSONPlace* up, size_t index) : v_(e), up_(up), index_(index) {}

  fields::Kind kind() override { return v_.kind(); }
  bool String(std::string& out) override { return v_.String(out); }
  bool Bool(bool& out) override { return v_.Bool(out); }
  fields::Num Int(int64_t& out) override { return v_.Int(out); }
  fields::Num Uint(uint64_t& out) override { return v_.Uint(out); }
  bool Double(double& out) override { return v_.Double(out); }
  bool RawJSON(std::string& out) override { return v_.RawJSON(out); }
  size_t SizeHint() override { return v_.SizeHint(); }
  bool Members(fields::FunctionRef<bool(std::string_view key, fields::Value& v)> fn) override {
    size_t i = 0;
    return v_.Members([&](std::string_view key, fields::Value& child) {
      JSONPlace c(static_cast<fields::JSONValue&>(child).element(), this, i++);
      return fn(key, c);
    });
  }
  bool Elements(fields::FunctionRef<bool(fields::Value& v)> fn) override {
    size_t i = 0;
    return v_.Elements([&](fields::Value& child) {
      JSONPlace c(static_cast<fields::JSONValue&>(child).element(), this, i++);
      return fn(c);
    });
  }

  simdjson::dom::element element() const { return v_.element(); }
  std::vector<size_t> Place() const {
    std::vector<size_t> out;
    for (const JSONPlace* p = this; p->up_; p = p->up_) out.push_back(p->index_);
    return {out.rbegin(), out.rend()};
  }

 private:
  fields::JSONValue v_;
  const JSONPlace* up_;
  size_t index_;
};

// The text of the scalar at `place` in `text` as written; nothing when the
// text cannot be walked again (invalid UTF-8, which the parse repaired).
std::optional<std::string> literalAt(std::string_view text, const std::vector<size_t>& place) {
  namespace od = simdjson::ondemand;
  od::parser parser;
  simdjson::padded_string padded(text);
  od::document doc;
  od::value v;
  // As deep as the text was allowed to be (Go's 10,000 levels).
  if (parser.allocate(padded.size(), 10'002) != simdjson::SUCCESS ||
      parser.iterate(padded).get(doc) != simdjson::SUCCESS || doc.get_value().get(v) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  for (size_t index : place) {
    od::json_type t;
    if (v.type().get(t) != simdjson::SUCCESS) return std::nullopt;
    size_t i = 0;
    bool found = false;
    if (t == od::json_type::object) {
      od::object o;
      if (v.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
      for (auto field : o) {
        if (i++ != index) continue;
        if (field.value().get(v) != simdjson::SUCCESS) return std::nullopt;
        found = true;
        break;
      }
    } else if (t == od::json_type::array) {
      od::array a;
      if (v.get_array().get(a) != simdjson::SUCCESS) return std::nullopt;
      for (auto item : a) {
        if (i++ != index) continue;
        if (item.get(v) != simdjson::SUCCESS) return std::nullopt;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  std::string_view token = v.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return std::string(token);
}

// ---- Typed reading ----------------------------------------------------------------

// Go's JSON text of a number: as written in JSON `text`, as converted from YAML.
std::string numberText(fields::Value& v, std::string_view text) {
  if (auto* y = dynamic_cast<YAMLValue*>(&v)) return y->NumberText();
  const auto& place = static_cast<JSONPlace&>(v);
  if (auto literal = literalAt(text, place.Place())) return *literal;
  simdjson::dom::element e = place.element();
  std::string out;
  switch (e.type()) {
    case simdjson::dom::element_type::INT64: return std::to_string(int64_t(e));
    case simdjson::dom::element_type::UINT64: return std::to_string(uint64_t(e));
    default: (void)::json::AppendFloat(out, double(e)); return out;  // finite: the parser refuses the rest
  }
}

// The image document's policy: encoding/json's wording, a number that is of
// the right kind but does not fit named with its text ("number 1.5"), and
// the first error stops decoding.
class ImageSource final : public fields::Source {
 public:
  // `text`: the JSON text decoded (empty for YAML).
  explicit ImageSource(std::string_view text) : text_(text) {}
  std::string NumberText(fields::Value& v) const { return numberText(v, text_); }

  bool OnMismatch(fields::Value& v, const fields::Mismatch& m, const fields::Context& where) override {
    std::string what(fields::JSONTypeWord(v.kind()));
    if (m.badNumber) what += " " + NumberText(v);
    err_ = fields::UnmarshalTypeError(what, m, where);
    return false;
  }
  // An error of a value's own syntax (a quantity), returned as it is.
  bool Stop(errors::Error err) {
    err_ = std::move(err);
    return false;
  }
  errors::Error TakeError() { return std::move(err_); }

 private:
  std::string_view text_;
  errors::Error err_;
};

// The disk size: a quantity written as a text or a number; anything else is
// handed to the quantity parser as its JSON text, whose error is the message.
struct DiskSizeCodec {
  static std::string GoType() { return "resource.Quantity"; }
  static bool Decode(fields::Value& v, std::optional<quantity::Quantity>& out, fields::Context& c, std::string_view) {
    std::string text;
    switch (v.kind()) {
      case fields::Kind::Null: out.reset(); return true;
      case fields::Kind::String: v.String(text); break;
      case fields::Kind::Number: text = static_cast<ImageSource&>(c.source()).NumberText(v); break;
      default: v.RawJSON(text); break;
    }
    // Surrounding white space is tolerated, as Kubernetes quantities allow.
    size_t b = text.find_first_not_of(" \t\r\n\v\f");
    size_t e = text.find_last_not_of(" \t\r\n\v\f");
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    auto q = quantity::ParseQuantity(text);
    if (!q) return static_cast<ImageSource&>(c.source()).Stop(q.error());
    out = std::move(*q);
    return true;
  }
  static errors::Error Encode(fields::Sink& s, const std::optional<quantity::Quantity>& q) {
    if (!q) s.Null();
    else s.String(q->String());
    return {};
  }
  static bool Empty(const std::optional<quantity::Quantity>& q) { return !q; }
};

// What the type-meta probe reads: encoding/json folds the keys' case.
struct TypeMetaProbe {
  std::string apiVersion;
  std::string kind;
};

}  // namespace
}  // namespace v1alpha1::decode

namespace fields {
using namespace v1alpha1;  // NOLINT(google-build-using-namespace): the tables below name every type

#define KR_TABLE(T, ...)                                                        \
  template <>                                                                   \
  struct Describe<T> {                                                          \
    static const Struct& Table() {                                              \
      static const Struct t(#T, "v1alpha1." #T, {__VA_ARGS__});                 \
      return t;                                                                 \
    }                                                                           \
  };

template <>
struct Describe<ObjectMeta> {
  static const Struct& Table() {
    static const Struct t("ObjectMeta", "v1.ObjectMeta",
                          {
                              Field<&ObjectMeta::name>("name").OmitEmpty(),
                              Field<&ObjectMeta::generateName>("generateName").OmitEmpty(),
                              Field<&ObjectMeta::namespace_>("namespace").OmitEmpty(),
                              Field<&ObjectMeta::uid>("uid").OmitEmpty(),
                              Field<&ObjectMeta::resourceVersion>("resourceVersion").OmitEmpty(),
                              Field<&ObjectMeta::generation>("generation").OmitEmpty(),
                              Field<&ObjectMeta::labels>("labels").OmitEmpty(),
                              Field<&ObjectMeta::annotations>("annotations").OmitEmpty(),
                              Field<&ObjectMeta::finalizers>("finalizers").OmitEmpty(),
                          });
    return t;
  }
};
}  // namespace fields

namespace v1alpha1::decode {
namespace {

// The metadata is left out when nothing in it is set, as the document has
// always been written (Go's omitempty never leaves out a struct).
struct MetadataCodec : fields::Codec<ObjectMeta> {
  static bool Empty(const ObjectMeta& m) { return m == ObjectMeta{}; }
};

}  // namespace
}  // namespace v1alpha1::decode

namespace fields {

KR_TABLE(OSSpec, Field<&OSSpec::name>("name"), Field<&OSSpec::version>("version"), Field<&OSSpec::image>("image"),
         Field<&OSSpec::gtoolsPath>("gtoolsPath"), Field<&OSSpec::virtualSwitch>("virtualSwitch").OmitEmpty())
KR_TABLE(KubernetesSpec, Field<&KubernetesSpec::image>("image"))
KR_TABLE(Package, Field<&Package::name>("name"), Field<&Package::version>("version").OmitEmpty())
KR_TABLE(PackageSpec, Field<&PackageSpec::present>("present"), Field<&PackageSpec::absent>("absent").OmitEmpty())
KR_TABLE(Repomd, Field<&Repomd::name>("name"), Field<&Repomd::baseURL>("baseURL"),
         Field<&Repomd::enabled>("enabled").OmitEmpty(), Field<&Repomd::sslVerify>("sslVerify").OmitEmpty(),
         Field<&Repomd::priority>("priority").OmitEmpty(), Field<&Repomd::snapshot>("snapshot").OmitEmpty(),
         Field<&Repomd::skipMdFilelists>("skipMdFilelists").OmitEmpty())
KR_TABLE(Deb, Field<&Deb::name>("name"), Field<&Deb::url>("url"), Field<&Deb::suites>("suites"),
         Field<&Deb::components>("components"))
KR_TABLE(NuGet, Field<&NuGet::name>("name"), Field<&NuGet::location>("location"))
KR_TABLE(RepositorySpec, Field<&RepositorySpec::repomds>("repomds").OmitEmpty(), Field<&RepositorySpec::debs>("debs").OmitEmpty(),
         Field<&RepositorySpec::nugets>("nugets").OmitEmpty(), Field<&RepositorySpec::customRepoLifecycle>("customRepoLifecycle").OmitEmpty(),
         Field<&RepositorySpec::baseRepoLifecycle>("baseRepoLifecycle").OmitEmpty())
KR_TABLE(ServiceOpts, Field<&ServiceOpts::name>("name"), Field<&ServiceOpts::status>("status"),
         Field<&ServiceOpts::mask>("mask").OmitEmpty(), Field<&ServiceOpts::override_>("override").OmitEmpty())
KR_TABLE(Sysctl, Field<&Sysctl::key>("key"), Field<&Sysctl::value>("value"))
KR_TABLE(KernelParameter, Field<&KernelParameter::name>("name"), Field<&KernelParameter::value>("value"))
KR_TABLE(WindowsRegistry, Field<&WindowsRegistry::key>("key"), Field<&WindowsRegistry::name>("name"),
         Field<&WindowsRegistry::type>("type"), Field<&WindowsRegistry::stringValue>("stringValue").OmitEmpty(),
         Field<&WindowsRegistry::integerValue>("integerValue"))
KR_TABLE(VMX, Field<&VMX::version>("version"))
KR_TABLE(CustomOVFProperties, Field<&CustomOVFProperties::vmx>("vmx"))
KR_TABLE(WindowsLocalAccount, Field<&WindowsLocalAccount::name>("name"),
         Field<&WindowsLocalAccount::password>("password"), Field<&WindowsLocalAccount::description>("description").OmitEmpty(),
         Field<&WindowsLocalAccount::displayName>("displayName").OmitEmpty(), Field<&WindowsLocalAccount::group>("group").OmitEmpty())
KR_TABLE(WindowsProperties, Field<&WindowsProperties::productKey>("productKey").OmitEmpty(),
         Field<&WindowsProperties::localAccounts>("localAccounts").OmitEmpty())
KR_TABLE(Spec, Field<&Spec::osSpec>("osSpec"), Field<&Spec::kubernetesSpec>("kubernetesSpec"),
         Field<&Spec::packages>("packages").OmitEmpty(), Field<&Spec::repositorySpec>("repositorySpec").OmitEmpty(),
         Field<&Spec::services>("services").OmitEmpty(), Field<&Spec::sysctls>("sysctls").OmitEmpty(),
         Field<&Spec::kernelParameters>("kernelParameters").OmitEmpty(), Field<&Spec::windowsRegistries>("windowsRegistries").OmitEmpty(),
         Field<&Spec::customOVFProperties>("customOVFProperties").OmitEmpty(),
         Field<&Spec::windowsProperties>("windowsProperties").OmitEmpty(),
         Field<&Spec::diskSize, v1alpha1::decode::DiskSizeCodec>("diskSize").OmitEmpty())
KR_TABLE(Image, Field<&Image::apiVersion>("apiVersion").OmitEmpty(), Field<&Image::kind>("kind").OmitEmpty(),
         Field<&Image::metadata, v1alpha1::decode::MetadataCodec>("metadata").OmitEmpty(), Field<&Image::spec>("spec"))

#undef KR_TABLE

}  // namespace fields

namespace fields {

template <>
struct Describe<v1alpha1::decode::TypeMetaProbe> {
  static const Struct& Table() {
    using P = v1alpha1::decode::TypeMetaProbe;
    static const Struct t = Struct("",
                                   "struct { APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; "
                                   "Kind string \"json:\\\"kind,omitempty\\\"\" }",
                                   {Field<&P::apiVersion>("apiVersion"), Field<&P::kind>("kind")})
                                .CaseInsensitive();
    return t;
  }
};

}  // namespace fields

namespace v1alpha1::decode {
namespace {

// `text`: the JSON text `root` was parsed from (empty for YAML).
errors::Error readTypeMeta(fields::Value& root, std::string_view text, GroupVersionKind* gvk) {
  TypeMetaProbe probe;
  ImageSource src(text);
  fields::Context c(src);
  if (!fields::Decode(root, probe, c)) {
    return strfmt::Errorf("couldn't get version/kind; json parse error: %s", src.TakeError().Message());
  }
  auto gv = kube::ParseGroupVersion(probe.apiVersion);
  if (!gv) return gv.error();
  *gvk = gv->WithKind(probe.kind);
  return {};
}

errors::Error decodeImage(fields::Value& root, std::string_view text, Image* out) {
  ImageSource src(text);
  fields::Context c(src);
  if (!fields::Decode(root, *out, c)) return src.TakeError();
  return {};
}

class JSONDocument final : public Document {
 public:
  // `data` must outlive the document.
  errors::Error Parse(std::string_view data) {
    auto root = ::json::ParseDOM(parser_, data);
    if (!root) return strfmt::Errorf("couldn't get version/kind; json parse error: %s", root.error().Message());
    root_ = *root;
    text_ = data;
    return {};
  }
  errors::Error TypeMeta(GroupVersionKind* gvk) override {
    JSONPlace v(root_, nullptr, 0);
    return readTypeMeta(v, text_, gvk);
  }
  errors::Error DecodeImage(Image* out) override {
    JSONPlace v(root_, nullptr, 0);
    return decodeImage(v, text_, out);
  }

 private:
  simdjson::dom::parser parser_;
  simdjson::dom::element root_;
  std::string_view text_;
};

class YAMLDocument final : public Document {
 public:
  errors::Error Parse(std::string_view data) {
    yaml::ReadOptions opts;
    opts.messages = yaml::ReadOptions::Messages::kYAMLv3;
    opts.maxDepth = kMaxDepth;
    auto root = yaml::ReadFirst(data, opts);
    if (!root) return strfmt::Errorf("error converting YAML to JSON: %s", root.error().Message());
    if (auto err = checkConvertible(*root)) return strfmt::Errorf("error converting YAML to JSON: %s", err.Message());
    root_ = std::move(*root);
    return {};
  }
  errors::Error TypeMeta(GroupVersionKind* gvk) override {
    YAMLValue v(root_);
    return readTypeMeta(v, {}, gvk);
  }
  errors::Error DecodeImage(Image* out) override {
    YAMLValue v(root_);
    return decodeImage(v, {}, out);
  }

 private:
  yaml::RawNode root_;
};

bool looksLikeJSON(std::string_view data) {
  for (char c : data) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{';
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Document>> Document::Read(std::string_view data) {
  if (looksLikeJSON(data)) {
    auto doc = std::make_unique<JSONDocument>();
    if (auto err = doc->Parse(data)) return err;
    return std::unique_ptr<Document>(std::move(doc));
  }
  auto doc = std::make_unique<YAMLDocument>();
  if (auto err = doc->Parse(data)) return err;
  return std::unique_ptr<Document>(std::move(doc));
}

}  // namespace v1alpha1::decode

namespace v1alpha1 {

std::string EncodeJSON(const Image& image) {
  // Go's json.Marshal form; there are no floats, so nothing can fail. Invalid
  // UTF-8 comes out as \ufffd rather than being refused.
  std::string out;
  ::json::Writer w(out);
  (void)fields::EncodeJSON(w, image);
  return out;
}

}  // namespace v1alpha1
