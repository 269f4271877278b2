#include "baker/api/v1alpha1/json_tree.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "baker/api/v1alpha1/scheme.h"
#include "platform/fields/fields.h"
#include "platform/fields/json.h"
#include "platform/json/writer.h"
#include "platform/strfmt/strfmt.h"
#include "platform/yaml/reader.h"

namespace v1alpha1::jsontree {

using nlohmann::json;

std::string KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

// ---- JSON text ----------------------------------------------------------------

Result<json> ParseJSON(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error …"
    std::string msg = e.what();
    if (auto close = msg.find("] "); close != std::string::npos && msg[0] == '[') msg.erase(0, close + 2);
    return errors::New(msg);
  }
}

// ---- YAML text ------------------------------------------------------------------

namespace {

// The deepest nesting accepted (the walk below recurses): enough for any real
// configuration, small enough that a hostile document cannot exhaust the stack.
// Alias copies are bounded by the reader's own default.
constexpr int kMaxDepth = 512;

const char* const kNulls[] = {"", "~", "null", "Null", "NULL"};
const char* const kTrues[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
const char* const kFalses[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};

template <size_t N>
bool oneOf(const std::string& s, const char* const (&set)[N]) {
  for (const char* x : set) {
    if (s == x) return true;
  }
  return false;
}

bool isDigitIn(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// strconv.ParseInt/ParseUint with base 0: 0x, 0o, 0b prefixes and a leading 0
// for octal. Returns nothing when the text is not such a number; sets
// *overflow when it is one but does not fit.
std::optional<unsigned __int128> parseBase0(std::string_view s, bool* negative, bool* overflow) {
  *negative = false;
  *overflow = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    *negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16, i += 2;
    else if (p == 'o' || p == 'O') base = 8, i += 2;
    else if (p == 'b' || p == 'B') base = 2, i += 2;
    else base = 8, i += 1;
  }
  if (i >= s.size()) return std::nullopt;
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (!isDigitIn(s[i], base)) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digitValue(s[i]));
    if (v > UINT64_MAX) *overflow = true, v = UINT64_MAX;
  }
  return v;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool isYAMLFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

struct Resolved {
  json value;
  errors::Error err;  // a value JSON cannot carry (infinities, NaN)
};

Resolved resolvePlain(const std::string& s) {
  if (oneOf(s, kNulls)) return {json(nullptr), {}};
  if (oneOf(s, kTrues)) return {json(true), {}};
  if (oneOf(s, kFalses)) return {json(false), {}};
  for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == inf) return {json(), errors::New("json: unsupported value: +Inf")};
  }
  for (const char* inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) return {json(), errors::New("json: unsupported value: -Inf")};
  }
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    if (s == nan) return {json(), errors::New("json: unsupported value: NaN")};
  }
  if (s.empty()) return {json(s), {}};
  char c = s[0];
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return {json(s), {}};

  std::string plain;
  for (char ch : s) {
    if (ch != '_') plain += ch;
  }
  bool neg = false, overflow = false;
  if (auto v = parseBase0(plain, &neg, &overflow); v && !overflow) {
    if (neg && *v <= static_cast<unsigned __int128>(INT64_MAX) + 1) {
      return {json(static_cast<int64_t>(-static_cast<__int128>(*v))), {}};
    }
    if (!neg && *v <= INT64_MAX) return {json(static_cast<int64_t>(*v)), {}};
    if (!neg && plain[0] != '+') return {json(static_cast<uint64_t>(*v)), {}};
  }
  if (isYAMLFloat(plain)) {
    double d = std::strtod(plain.c_str(), nullptr);
    if (std::isinf(d)) return {json(), errors::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf")};
    return {json(d), {}};
  }
  return {json(s), {}};
}

Resolved resolveScalar(const std::string& tag, const std::string& text) {
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:binary") return {json(text), {}};
  if (tag == "?" || tag.rfind("tag:yaml.org,2002:", 0) == 0) return resolvePlain(text);
  return {json(text), {}};  // a local tag: the text as written
}

struct Abort {
  std::string message;
};

// Mapping keys become texts: numbers and booleans by their resolved value.
std::string keyText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return strfmt::FormatFloat(v.get<double>());
  throw Abort{"yaml: unsupported map key of type: <nil>"};
}

json scalarJSON(const yaml::RawNode& n, bool key) {
  if (n.IsNull() && key) throw Abort{"yaml: unsupported map key of type: <nil>"};
  const std::string tag = !n.tag.empty() ? n.tag : n.plain ? "?" : "!";
  Resolved r = resolveScalar(tag, n.value);
  if (!r.err) return std::move(r.value);
  if (!key) throw Abort{r.err.Message()};  // a JSON limit, not a YAML one
  // Infinite and NaN keys are spelt as YAML writes them.
  const std::string& v = n.value;
  bool nan = v.find("nan") != std::string::npos || v.find("NaN") != std::string::npos ||
             v.find("NAN") != std::string::npos;
  return json(nan ? ".nan" : (v[0] == '-' ? "-.inf" : ".inf"));
}

// The reader bounds the nesting (kMaxDepth) and the alias expansion, so this
// walk recurses at most kMaxDepth levels.
json toJSON(const yaml::RawNode& n) {
  if (n.IsSequence()) {
    json out = json::array();
    for (const auto& c : n.children) out.push_back(toJSON(c));
    return out;
  }
  if (n.IsMapping()) {
    json out = json::object();
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const yaml::RawNode& k = n.children[i];
      if (k.IsSequence() || k.IsMapping()) throw Abort{"yaml: unsupported map key: a collection"};
      out[keyText(scalarJSON(k, true))] = toJSON(n.children[i + 1]);
    }
    return out;
  }
  return scalarJSON(n, false);
}

}  // namespace

Result<json> YAMLToJSON(std::string_view text) {
  yaml::ReadOptions opts;
  opts.messages = yaml::ReadOptions::Messages::kYAMLv3;
  opts.maxDepth = kMaxDepth;
  auto root = yaml::ReadFirst(text, opts);
  if (!root) return root.error();
  try {
    return toJSON(*root);
  } catch (const Abort& a) {
    return errors::New(a.message);
  }
}

// ---- Typed reading ----------------------------------------------------------------
//
// The image's types are field tables decoded by the one engine (platform/fields),
// over the JSON tree both input forms already become: the parse and conversion
// errors keep their texts, and nothing is parsed twice.

namespace {

// One node of the tree as the engine's source value.
class TreeValue final : public fields::Value {
 public:
  explicit TreeValue(const json& node) : node_(node) {}
  const json& node() const { return node_; }

  fields::Kind kind() override {
    switch (node_.type()) {
      case json::value_t::string: return fields::Kind::String;
      case json::value_t::boolean: return fields::Kind::Bool;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float: return fields::Kind::Number;
      case json::value_t::array: return fields::Kind::Array;
      case json::value_t::object: return fields::Kind::Object;
      default: return fields::Kind::Null;
    }
  }
  bool String(std::string& out) override {
    if (!node_.is_string()) return false;
    out = node_.get_ref<const std::string&>();
    return true;
  }
  bool Bool(bool& out) override {
    if (!node_.is_boolean()) return false;
    out = node_.get<bool>();
    return true;
  }
  fields::Num Int(int64_t& out) override {
    switch (node_.type()) {
      case json::value_t::number_integer: out = node_.get<int64_t>(); return fields::Num::kOk;
      case json::value_t::number_unsigned: {
        uint64_t u = node_.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return fields::Num::kOutOfRange;
        out = static_cast<int64_t>(u);
        return fields::Num::kOk;
      }
      case json::value_t::number_float: {
        // A YAML 100.0 is the JSON number 100; a fraction never fits an integer.
        double d = node_.get<double>();
        if (d != std::floor(d)) return std::isinf(d) ? fields::Num::kOutOfRange : fields::Num::kNotInteger;
        if (!(d >= -0x1p63 && d < 0x1p63)) return fields::Num::kOutOfRange;
        out = static_cast<int64_t>(d);
        return fields::Num::kOk;
      }
      default: return fields::Num::kNotNumber;
    }
  }
  fields::Num Uint(uint64_t& out) override {
    switch (node_.type()) {
      case json::value_t::number_unsigned: out = node_.get<uint64_t>(); return fields::Num::kOk;
      case json::value_t::number_integer: {
        int64_t i = node_.get<int64_t>();
        if (i < 0) return fields::Num::kOutOfRange;
        out = static_cast<uint64_t>(i);
        return fields::Num::kOk;
      }
      case json::value_t::number_float: {
        double d = node_.get<double>();
        if (d != std::floor(d)) return std::isinf(d) ? fields::Num::kOutOfRange : fields::Num::kNotInteger;
        if (!(d >= 0 && d < 0x1p64)) return fields::Num::kOutOfRange;
        out = static_cast<uint64_t>(d);
        return fields::Num::kOk;
      }
      default: return fields::Num::kNotNumber;
    }
  }
  bool Double(double& out) override {
    if (!node_.is_number()) return false;
    out = node_.get<double>();
    return true;
  }
  bool Members(fields::FunctionRef<bool(std::string_view key, fields::Value& v)> fn) override {
    if (!node_.is_object()) return false;
    for (auto it = node_.begin(); it != node_.end(); ++it) {
      TreeValue child(it.value());
      if (!fn(it.key(), child)) return false;
    }
    return true;
  }
  bool Elements(fields::FunctionRef<bool(fields::Value& v)> fn) override {
    if (!node_.is_array()) return false;
    for (const json& e : node_) {
      TreeValue child(e);
      if (!fn(child)) return false;
    }
    return true;
  }
  bool RawJSON(std::string& out) override {
    out = node_.dump(-1, ' ', false, json::error_handler_t::replace);
    return true;
  }
  size_t SizeHint() override { return node_.is_array() ? node_.size() : 0; }

 private:
  const json& node_;
};

// Go's JSON text of a number.
std::string numberText(const json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    char buf[64];
    double a = std::fabs(d);
    std::to_chars_result res;
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      std::string s(buf, res.ptr);
      auto e = s.find('e');
      if (e != std::string::npos && e + 3 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
      return s;
    }
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, res.ptr);
  }
  return v.dump();
}

// The image document's policy: encoding/json's wording, a number that is of
// the right kind but does not fit named with its text ("number 1.5"), and
// the first error stops decoding.
class ImageSource final : public fields::Source {
 public:
  bool OnMismatch(fields::Value& v, const fields::Mismatch& m, const fields::Context& where) override {
    const json& node = static_cast<TreeValue&>(v).node();
    const std::string what = m.badNumber ? "number " + numberText(node) : KindOf(node);
    err_ = strfmt::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", what, where.FieldName(),
                          m.goType);
    return false;
  }
  // An error of a value's own syntax (a quantity), returned as it is.
  bool Stop(errors::Error err) {
    err_ = std::move(err);
    return false;
  }
  errors::Error TakeError() { return std::move(err_); }

 private:
  errors::Error err_;
};

// The disk size: a quantity written as a text or a number; anything else is
// handed to the quantity parser as its JSON text, whose error is the message.
struct DiskSizeCodec {
  static std::string GoType() { return "resource.Quantity"; }
  static bool Decode(fields::Value& v, std::optional<quantity::Quantity>& out, fields::Context& c, std::string_view) {
    const json& node = static_cast<TreeValue&>(v).node();
    if (node.is_null()) {
      out.reset();
      return true;
    }
    std::string text;
    if (node.is_string()) text = node.get<std::string>();
    else if (node.is_number()) text = numberText(node);
    else text = node.dump(-1, ' ', false, json::error_handler_t::replace);  // keys may hold invalid UTF-8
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

}  // namespace

}  // namespace v1alpha1::jsontree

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

namespace v1alpha1::jsontree {
namespace {

// The metadata is left out when nothing in it is set, as the document has
// always been written (Go's omitempty never leaves out a struct).
struct MetadataCodec : fields::Codec<ObjectMeta> {
  static bool Empty(const ObjectMeta& m) { return m == ObjectMeta{}; }
};

}  // namespace
}  // namespace v1alpha1::jsontree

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
         Field<&Spec::diskSize, v1alpha1::jsontree::DiskSizeCodec>("diskSize").OmitEmpty())
KR_TABLE(Image, Field<&Image::apiVersion>("apiVersion").OmitEmpty(), Field<&Image::kind>("kind").OmitEmpty(),
         Field<&Image::metadata, v1alpha1::jsontree::MetadataCodec>("metadata").OmitEmpty(), Field<&Image::spec>("spec"))

#undef KR_TABLE

}  // namespace fields

namespace v1alpha1::jsontree {

errors::Error DecodeImage(const json& doc, Image* out) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return strfmt::Errorf("json: cannot unmarshal %s into Go value of type v1alpha1.Image", KindOf(doc));
  }
  ImageSource src;
  fields::Context c(src);
  TreeValue v(doc);
  if (!fields::Decode(v, *out, c)) return src.TakeError();
  return {};
}

}  // namespace v1alpha1::jsontree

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
