#include "baker/api/v1alpha1/json_tree.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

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

namespace {

// Where a value sits: the innermost record type and the dotted key path from
// the top, as the messages name them.
struct Ctx {
  std::string structName;
  std::string path;
  Ctx field(const char* key) const { return {structName, path.empty() ? key : path + "." + key}; }
  Ctx inside(std::string name) const { return {std::move(name), path}; }
};

errors::Error typeError(const std::string& what, const Ctx& ctx, const std::string& goType) {
  return strfmt::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, ctx.structName,
                        ctx.path, goType);
}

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

errors::Error read(const json& v, const Ctx& ctx, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(KindOf(v), ctx, "string");
  *out = v.get<std::string>();
  return {};
}

errors::Error read(const json& v, const Ctx& ctx, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(KindOf(v), ctx, "bool");
  *out = v.get<bool>();
  return {};
}

template <typename Int>
errors::Error readInt(const json& v, const Ctx& ctx, const char* goType, Int* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(KindOf(v), ctx, goType);
  constexpr auto lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    if (x >= std::numeric_limits<Int>::min() && x <= std::numeric_limits<Int>::max()) {
      *out = static_cast<Int>(x);
      return {};
    }
  } else if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      *out = static_cast<Int>(x);
      return {};
    }
  } else {
    // A YAML 100.0 is the JSON number 100; a fraction never fits an integer.
    double d = v.get<double>();
    if (d == std::floor(d) && d >= lo && d < hi) {
      *out = static_cast<Int>(d);
      return {};
    }
  }
  return typeError("number " + numberText(v), ctx, goType);
}

errors::Error read(const json& v, const Ctx& ctx, int32_t* out) { return readInt(v, ctx, "int32", out); }
errors::Error read(const json& v, const Ctx& ctx, int64_t* out) { return readInt(v, ctx, "int64", out); }

errors::Error read(const json& v, const Ctx& ctx, std::optional<bool>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  bool b = false;
  if (auto err = read(v, ctx, &b)) return err;
  *out = b;
  return {};
}

errors::Error read(const json& v, const Ctx& ctx, std::optional<quantity::Quantity>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  std::string text;
  if (v.is_string()) text = v.get<std::string>();
  else if (v.is_number()) text = numberText(v);
  else text = v.dump(-1, ' ', false, json::error_handler_t::replace);  // keys may hold invalid UTF-8
  // Surrounding white space is tolerated, as Kubernetes quantities allow.
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  auto q = quantity::ParseQuantity(text);
  if (!q) return q.error();
  *out = std::move(*q);
  return {};
}

errors::Error read(const json& v, const Ctx& ctx, std::map<std::string, std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_object()) return typeError(KindOf(v), ctx, "map[string]string");
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (auto err = read(it.value(), ctx, &s)) return err;
    (*out)[it.key()] = std::move(s);
  }
  return {};
}

// Records: each has a Go type name and a list of keys.
template <typename T>
struct Record;

template <typename T>
std::string goTypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else return Record<T>::kType;
}

// Every reader is declared before any is defined, so that the generic ones
// (lists, optional records) see the record readers.
template <typename T>
errors::Error read(const json& v, const Ctx& ctx, std::vector<T>* out);
template <typename T, typename = decltype(Record<T>::kType)>
errors::Error read(const json& v, const Ctx& ctx, T* out);
template <typename T, typename = decltype(Record<T>::kType)>
errors::Error read(const json& v, const Ctx& ctx, std::optional<T>* out);

template <typename T>
errors::Error read(const json& v, const Ctx& ctx, std::vector<T>* out) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_array()) return typeError(KindOf(v), ctx, "[]" + goTypeName<T>());
  out->assign(v.size(), T{});
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto err = read(v[i], ctx, &(*out)[i])) return err;
  }
  return {};
}

template <typename T, typename>
errors::Error read(const json& v, const Ctx& ctx, T* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(KindOf(v), ctx, Record<T>::kType);
  return Record<T>::Read(v, ctx.inside(Record<T>::kName), out);
}

template <typename T, typename>
errors::Error read(const json& v, const Ctx& ctx, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_object()) return typeError(KindOf(v), ctx, Record<T>::kType);
  if (!*out) out->emplace();
  return Record<T>::Read(v, ctx.inside(Record<T>::kName), &**out);
}

// Reads the key (when present) into a member.
template <typename M>
errors::Error key(const json& obj, const Ctx& ctx, const char* name, M* member) {
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  return read(*it, ctx.field(name), member);
}

#define KR_KEY(name, member)                                  \
  do {                                                        \
    if (auto err = key(v, ctx, name, &out->member)) return err; \
  } while (0)

template <>
struct Record<ObjectMeta> {
  static constexpr const char* kType = "v1.ObjectMeta";
  static constexpr const char* kName = "ObjectMeta";
  static errors::Error Read(const json& v, const Ctx& ctx, ObjectMeta* out) {
    KR_KEY("name", name);
    KR_KEY("generateName", generateName);
    KR_KEY("namespace", namespace_);
    KR_KEY("uid", uid);
    KR_KEY("resourceVersion", resourceVersion);
    KR_KEY("generation", generation);
    KR_KEY("labels", labels);
    KR_KEY("annotations", annotations);
    KR_KEY("finalizers", finalizers);
    return {};
  }
};

template <>
struct Record<OSSpec> {
  static constexpr const char* kType = "v1alpha1.OSSpec";
  static constexpr const char* kName = "OSSpec";
  static errors::Error Read(const json& v, const Ctx& ctx, OSSpec* out) {
    KR_KEY("name", name);
    KR_KEY("version", version);
    KR_KEY("image", image);
    KR_KEY("gtoolsPath", gtoolsPath);
    KR_KEY("virtualSwitch", virtualSwitch);
    return {};
  }
};

template <>
struct Record<KubernetesSpec> {
  static constexpr const char* kType = "v1alpha1.KubernetesSpec";
  static constexpr const char* kName = "KubernetesSpec";
  static errors::Error Read(const json& v, const Ctx& ctx, KubernetesSpec* out) {
    KR_KEY("image", image);
    return {};
  }
};

template <>
struct Record<Package> {
  static constexpr const char* kType = "v1alpha1.Package";
  static constexpr const char* kName = "Package";
  static errors::Error Read(const json& v, const Ctx& ctx, Package* out) {
    KR_KEY("name", name);
    KR_KEY("version", version);
    return {};
  }
};

template <>
struct Record<PackageSpec> {
  static constexpr const char* kType = "v1alpha1.PackageSpec";
  static constexpr const char* kName = "PackageSpec";
  static errors::Error Read(const json& v, const Ctx& ctx, PackageSpec* out) {
    KR_KEY("present", present);
    KR_KEY("absent", absent);
    return {};
  }
};

template <>
struct Record<Repomd> {
  static constexpr const char* kType = "v1alpha1.Repomd";
  static constexpr const char* kName = "Repomd";
  static errors::Error Read(const json& v, const Ctx& ctx, Repomd* out) {
    KR_KEY("name", name);
    KR_KEY("baseURL", baseURL);
    KR_KEY("enabled", enabled);
    KR_KEY("sslVerify", sslVerify);
    KR_KEY("priority", priority);
    KR_KEY("snapshot", snapshot);
    KR_KEY("skipMdFilelists", skipMdFilelists);
    return {};
  }
};

template <>
struct Record<Deb> {
  static constexpr const char* kType = "v1alpha1.Deb";
  static constexpr const char* kName = "Deb";
  static errors::Error Read(const json& v, const Ctx& ctx, Deb* out) {
    KR_KEY("name", name);
    KR_KEY("url", url);
    KR_KEY("suites", suites);
    KR_KEY("components", components);
    return {};
  }
};

template <>
struct Record<NuGet> {
  static constexpr const char* kType = "v1alpha1.NuGet";
  static constexpr const char* kName = "NuGet";
  static errors::Error Read(const json& v, const Ctx& ctx, NuGet* out) {
    KR_KEY("name", name);
    KR_KEY("location", location);
    return {};
  }
};

template <>
struct Record<RepositorySpec> {
  static constexpr const char* kType = "v1alpha1.RepositorySpec";
  static constexpr const char* kName = "RepositorySpec";
  static errors::Error Read(const json& v, const Ctx& ctx, RepositorySpec* out) {
    KR_KEY("repomds", repomds);
    KR_KEY("debs", debs);
    KR_KEY("nugets", nugets);
    KR_KEY("customRepoLifecycle", customRepoLifecycle);
    KR_KEY("baseRepoLifecycle", baseRepoLifecycle);
    return {};
  }
};

template <>
struct Record<ServiceOpts> {
  static constexpr const char* kType = "v1alpha1.ServiceOpts";
  static constexpr const char* kName = "ServiceOpts";
  static errors::Error Read(const json& v, const Ctx& ctx, ServiceOpts* out) {
    KR_KEY("name", name);
    KR_KEY("status", status);
    KR_KEY("mask", mask);
    KR_KEY("override", override_);
    return {};
  }
};

template <>
struct Record<Sysctl> {
  static constexpr const char* kType = "v1alpha1.Sysctl";
  static constexpr const char* kName = "Sysctl";
  static errors::Error Read(const json& v, const Ctx& ctx, Sysctl* out) {
    KR_KEY("key", key);
    KR_KEY("value", value);
    return {};
  }
};

template <>
struct Record<KernelParameter> {
  static constexpr const char* kType = "v1alpha1.KernelParameter";
  static constexpr const char* kName = "KernelParameter";
  static errors::Error Read(const json& v, const Ctx& ctx, KernelParameter* out) {
    KR_KEY("name", name);
    KR_KEY("value", value);
    return {};
  }
};

template <>
struct Record<WindowsRegistry> {
  static constexpr const char* kType = "v1alpha1.WindowsRegistry";
  static constexpr const char* kName = "WindowsRegistry";
  static errors::Error Read(const json& v, const Ctx& ctx, WindowsRegistry* out) {
    KR_KEY("key", key);
    KR_KEY("name", name);
    KR_KEY("type", type);
    KR_KEY("stringValue", stringValue);
    KR_KEY("integerValue", integerValue);
    return {};
  }
};

template <>
struct Record<VMX> {
  static constexpr const char* kType = "v1alpha1.VMX";
  static constexpr const char* kName = "VMX";
  static errors::Error Read(const json& v, const Ctx& ctx, VMX* out) {
    KR_KEY("version", version);
    return {};
  }
};

template <>
struct Record<CustomOVFProperties> {
  static constexpr const char* kType = "v1alpha1.CustomOVFProperties";
  static constexpr const char* kName = "CustomOVFProperties";
  static errors::Error Read(const json& v, const Ctx& ctx, CustomOVFProperties* out) {
    KR_KEY("vmx", vmx);
    return {};
  }
};

template <>
struct Record<WindowsLocalAccount> {
  static constexpr const char* kType = "v1alpha1.WindowsLocalAccount";
  static constexpr const char* kName = "WindowsLocalAccount";
  static errors::Error Read(const json& v, const Ctx& ctx, WindowsLocalAccount* out) {
    KR_KEY("name", name);
    KR_KEY("password", password);
    KR_KEY("description", description);
    KR_KEY("displayName", displayName);
    KR_KEY("group", group);
    return {};
  }
};

template <>
struct Record<WindowsProperties> {
  static constexpr const char* kType = "v1alpha1.WindowsProperties";
  static constexpr const char* kName = "WindowsProperties";
  static errors::Error Read(const json& v, const Ctx& ctx, WindowsProperties* out) {
    KR_KEY("productKey", productKey);
    KR_KEY("localAccounts", localAccounts);
    return {};
  }
};

template <>
struct Record<Spec> {
  static constexpr const char* kType = "v1alpha1.Spec";
  static constexpr const char* kName = "Spec";
  static errors::Error Read(const json& v, const Ctx& ctx, Spec* out) {
    KR_KEY("osSpec", osSpec);
    KR_KEY("kubernetesSpec", kubernetesSpec);
    KR_KEY("packages", packages);
    KR_KEY("repositorySpec", repositorySpec);
    KR_KEY("services", services);
    KR_KEY("sysctls", sysctls);
    KR_KEY("kernelParameters", kernelParameters);
    KR_KEY("windowsRegistries", windowsRegistries);
    KR_KEY("customOVFProperties", customOVFProperties);
    KR_KEY("windowsProperties", windowsProperties);
    KR_KEY("diskSize", diskSize);
    return {};
  }
};

template <>
struct Record<Image> {
  static constexpr const char* kType = "v1alpha1.Image";
  static constexpr const char* kName = "Image";
  static errors::Error Read(const json& v, const Ctx& ctx, Image* out) {
    KR_KEY("apiVersion", apiVersion);
    KR_KEY("kind", kind);
    KR_KEY("metadata", metadata);
    KR_KEY("spec", spec);
    return {};
  }
};

#undef KR_KEY

}  // namespace

errors::Error DecodeImage(const json& doc, Image* out) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return strfmt::Errorf("json: cannot unmarshal %s into Go value of type v1alpha1.Image", KindOf(doc));
  }
  return Record<Image>::Read(doc, Ctx{"Image", ""}, out);
}

}  // namespace v1alpha1::jsontree
