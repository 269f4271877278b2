// Declarative field tables and the one engine that decodes typed documents
// from a source (JSON, YAML) and encodes them back, the way Go's
// encoding/json and yaml.v3 treat tagged structs.
//
// A type is described once, next to its declaration:
//
//   struct OSInfo { std::string Type, Name; };
//   template <> struct fields::Describe<OSInfo> {
//     static const fields::Struct& Table() {
//       static const fields::Struct t("OSInfo", "v1alpha3.OSInfo", {
//           fields::Field<&OSInfo::Type>("type"),
//           fields::Field<&OSInfo::Name>("name").OmitEmpty(),
//       });
//       return t;
//     }
//   };
//
// Members may be strings, bools, integers, floats, std::vector, std::map with
// string keys, std::optional (Go's pointer), described structs, fields::RawJSON
// (the value kept as JSON text), or any type with a fields::Codec
// specialisation (the hook for the few odd fields: quantities, durations...).
// A field can also carry its own codec: Field<&T::m, MyCodec>("key").
//
// Decoding walks the source in document order: each key is looked up in the
// table (exactly, or also case-insensitively when the table says so, exact
// matches first), unknown keys are skipped, a later duplicate overwrites an
// earlier one, null leaves scalars and structs as they are and empties
// slices, maps and optionals. A value that does not fit its target is handed
// to the source's policy (Source::Mismatch), which words it and decides
// whether decoding goes on: encoding/json's policy stops at the first one,
// yaml.v3's collects them all.
//
// A decode can keep only some members (fields::Only): the others are read and
// checked exactly as when they are kept, mismatches and all, but nothing of
// them is stored, for callers that derive a few fields from many documents.
//
// Sources and sinks are small interfaces (Value/Source below, Sink), so the
// engine knows no format: fields/json.h is the JSON source (simdjson) and
// sink (json::Writer).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/error.h"

namespace fields {

// A non-owning reference to a callable, for the per-member callbacks of
// sources (no allocation, unlike std::function).
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
  FunctionRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// The kind of a source value once its source resolved it (a YAML plain
// scalar "5" is a Number, "true" a Bool, "~" Null...).
enum class Kind { Null, Bool, Number, String, Array, Object };

// How a number fits an integer target.
enum class Num { kOk, kNotNumber, kNotInteger, kOutOfRange };

// One value of the source document. A source hands values out in document
// order, each usable only inside the callback that received it (a streaming
// source may move on afterwards).
class Value {
 public:
  virtual ~Value() = default;
  virtual Kind kind() = 0;
  // Each returns false when the value is not of that form.
  virtual bool String(std::string& out) = 0;
  // Whether String() would succeed, without the copy.
  virtual bool IsString() {
    std::string s;
    return String(s);
  }
  virtual bool Bool(bool& out) = 0;
  virtual Num Int(int64_t& out) = 0;
  virtual Num Uint(uint64_t& out) = 0;
  virtual bool Double(double& out) = 0;
  // Members of an object / elements of an array, in document order; the
  // callback returns false to stop, and then so does this (false). Returns
  // false as well when the value is not of that kind.
  virtual bool Members(FunctionRef<bool(std::string_view key, Value& v)> fn) = 0;
  virtual bool Elements(FunctionRef<bool(Value& v)> fn) = 0;
  // The value as compact JSON text (fields::RawJSON members).
  virtual bool RawJSON(std::string& out) = 0;
  // The number of elements of an array when the source knows it without
  // reading them (0 otherwise): slices reserve that much.
  virtual size_t SizeHint() { return 0; }
};

class Context;

namespace detail {
// Whether the n bytes at a and at b are equal: keys are short, so two
// overlapping word compares settle most of them without a call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8);
    std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 4);
    std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4);
    std::memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
inline bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}
}  // namespace detail

// The members a decode keeps, as dotted key paths from the decoded value
// ("metadata.name", "status.conditions.type"): a path names struct fields by
// their keys; slices, maps and pointers pass the rest of the path on to their
// elements. A path's end keeps the whole value there. Members on no path are
// checked, not stored.
class Only {
 public:
  Only(std::initializer_list<std::string_view> paths);
  // The selection below `key`: null when nothing below it is kept; one with
  // whole() when all of it is.
  const Only* Below(std::string_view key) const {
    for (const auto& [k, sub] : below_) {
      if (detail::SameKey(k, key)) return &sub;
    }
    return nullptr;
  }
  bool whole() const { return whole_; }

 private:
  Only() = default;
  void add(std::string_view path);
  std::vector<std::pair<std::string, Only>> below_;
  bool whole_ = false;
};

// What a mismatch is about: the Go type of the target, and for a number that
// is of the right kind but does not fit (1.5 or 1e10 into int32) the number's
// text, as Go words it ("number 1.5").
struct Mismatch {
  std::string_view goType;
  bool badNumber = false;
};

// The source's policy: how a mismatch reads and whether decoding goes on.
class Source {
 public:
  virtual ~Source() = default;
  // Records the mismatch of `v` at the context's place; returns true to go
  // on with the next value, false to stop decoding.
  virtual bool OnMismatch(Value& v, const Mismatch& m, const Context& where) = 0;
};

// Where the engine is, for messages: the Go struct holding the field being
// decoded ("KubernetesReleaseSpec") and the keys from the root ("spec",
// "version"), as encoding/json's errors name them
// ("Go struct field KubernetesReleaseSpec.spec.version").
class Context {
 public:
  explicit Context(Source& src) : src_(src) {}
  Source& source() const { return src_; }
  std::string_view structName() const { return struct_; }
  // The keys from the root to the value being decoded.
  std::vector<std::string_view> path() const;
  bool atRoot() const { return top_ == nullptr; }
  // "KubernetesReleaseSpec.spec.version", or the struct name alone at the top level.
  std::string FieldName() const;

  bool Fail(Value& v, std::string_view goType, bool badNumber = false) {
    return src_.OnMismatch(v, Mismatch{goType, badNumber}, *this);
  }

  // The engine's bookkeeping while it walks a struct: one frame per key
  // being decoded, on the walker's stack (nothing is built unless a
  // mismatch asks for the path).
  struct Frame {
    const Frame* up;
    std::string_view key;
  };
  std::string_view enterStruct(std::string_view name) { return std::exchange(struct_, name); }
  void leaveStruct(std::string_view saved) { struct_ = saved; }
  void push(Frame& f) {
    f.up = top_;
    top_ = &f;
  }
  // For codecs that walk a value themselves: a key the context keeps (the
  // text it views must outlive the pop).
  void push(std::string_view key) {
    owned_.push_back(Frame{nullptr, key});
    push(owned_.back());
  }
  void pop() {
    const Frame* f = top_;
    top_ = top_->up;
    if (!owned_.empty() && f == &owned_.back()) owned_.pop_back();
  }
  // The engine's own frames, which live on its stack: no owned frame to drop.
  void popFrame() { top_ = top_->up; }

  // The selection the value being decoded falls under; null keeps everything.
  const Only* keep() const { return keep_; }
  const Only* setKeep(const Only* k) { return std::exchange(keep_, k); }

 private:
  Source& src_;
  const Only* keep_ = nullptr;
  std::string_view struct_;
  const Frame* top_ = nullptr;
  std::deque<Frame> owned_;  // stable addresses
};

// Where encoding writes: a JSON writer or a YAML emitter behind one face.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void Key(std::string_view k) = 0;
  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Int(int64_t i) = 0;
  virtual void Uint(uint64_t u) = 0;
  virtual errors::Error Float(double d) = 0;
  virtual void String(std::string_view s) = 0;
  // A value given as JSON text (fields::RawJSON); fails when it is not JSON.
  virtual errors::Error RawJSON(std::string_view text) = 0;
};

// A value kept as its compact JSON text (Go's json.RawMessage, or a free-form
// interface{} member read only by callers that parse it themselves).
struct RawJSON {
  std::string text;  // "" when absent
  bool operator==(const RawJSON&) const = default;
};

// ---- Codecs: one per member type ----
//
// A codec is a struct with
//   static std::string GoType();                            // "[]string", "v1alpha1.OSInfo"
//   static bool Decode(Value&, T&, Context&, std::string_view as);  // false: stop
//   static errors::Error Encode(Sink&, const T&);
//   static bool Empty(const T&);                            // for omitempty
// and optionally
//   static bool Check(Value&, Context&, std::string_view as);       // Decode's verdict, nothing stored
// (without it a member that is not kept is decoded into a temporary).
// `as` is the Go type to name in this value's own mismatch (the field's
// override, or GoType() when empty).
template <typename T, typename Enable = void>
struct Codec;

// A described struct provides its table through this.
template <typename T>
struct Describe;

// Declares the table of T, at global scope, before T is used in another
// table or decoded; the table is defined in a .cc file:
//   const fields::Struct& fields::Describe<T>::Table() { static const fields::Struct t(...); return t; }
#define FIELDS_DECLARE(T)                  \
  template <>                              \
  struct fields::Describe<T> {             \
    static const fields::Struct& Table();  \
  }

struct FieldDesc;

// A struct's table: its name in messages ("KubernetesReleaseSpec"), its Go
// type name ("v1alpha1.KubernetesReleaseSpec"), its fields in Go's
// declaration order (the encoding order).
class Struct {
 public:
  Struct(std::string_view name, std::string_view goType, std::initializer_list<FieldDesc> fields);
  Struct(const Struct& o);
  Struct& operator=(const Struct&) = delete;
  // Keys also match case-insensitively (encoding/json's rule; yaml.v3 and the
  // kube types match exactly).
  Struct& CaseInsensitive() {
    caseInsensitive_ = true;
    return *this;
  }

  std::string_view name() const { return name_; }
  std::string_view goType() const { return goType_; }
  const std::vector<FieldDesc>& fields() const { return fields_; }
  bool caseInsensitive() const { return caseInsensitive_; }

  // The field for `key` and the object holding it (inline structs are
  // searched through), or null. Inline: it runs once per member decoded.
  const FieldDesc* Find(std::string_view key, void* obj, void*& holder) const {
    const size_t b = bucket(key);
    for (size_t i = buckets_[b], end = buckets_[b + 1]; i < end; ++i) {
      const Entry& e = keys_[i];
      if (!detail::SameKey(e.key, key)) continue;
      if (obj != nullptr && !e.via.empty()) return resolve(e, obj, holder);
      holder = obj;
      return e.field;
    }
    return caseInsensitive_ ? findFolded(key, obj, holder) : nullptr;
  }

 private:
  // Every key of the struct, inline structs' keys included, with the inline
  // members leading to it (outermost first).
  struct Entry {
    std::string_view key;
    const FieldDesc* field;
    std::vector<const FieldDesc*> via;
  };
  static constexpr size_t kBuckets = 64;
  static size_t bucket(std::string_view key) {
    if (key.empty()) return 0;
    return (key.size() * 31 + static_cast<unsigned char>(key[0]) * 7 + static_cast<unsigned char>(key.back())) %
           kBuckets;
  }
  void index(const Struct& t, std::vector<const FieldDesc*>& via);
  void hashKeys();
  const FieldDesc* resolve(const Entry& e, void* obj, void*& holder) const;
  const FieldDesc* findFolded(std::string_view key, void* obj, void*& holder) const;

  std::string name_, goType_;
  std::vector<FieldDesc> fields_;
  std::vector<Entry> keys_;  // grouped by bucket
  uint16_t buckets_[kBuckets + 1] = {};  // keys_[buckets_[b], buckets_[b + 1]) hash to b
  bool caseInsensitive_ = false;
};

// One entry of a table, built by Field<&T::member>("key") or
// Inline<&T::member>().
struct FieldDesc {
  std::string_view key;
  std::string goType;  // the mismatch's type name; "" for the codec's own
  bool omitEmpty = false;
  // An embedded struct whose fields are read and written as this struct's own
  // (Go's anonymous struct field, yaml's ",inline").
  const Struct* (*inlineTable)() = nullptr;
  void* (*member)(void* obj) = nullptr;
  const void* (*cmember)(const void* obj) = nullptr;
  bool (*decode)(Value& v, void* member, Context& c, std::string_view as) = nullptr;
  // Decode's verdict on a value without storing it (a member not kept).
  bool (*check)(Value& v, Context& c, std::string_view as) = nullptr;
  errors::Error (*encode)(Sink& s, const void* member) = nullptr;
  bool (*empty)(const void* member) = nullptr;

  FieldDesc OmitEmpty() const {
    FieldDesc d = *this;
    d.omitEmpty = true;
    return d;
  }
  // The Go type this field's mismatches name, when the established message
  // differs from the member type's own ("slice", "struct").
  FieldDesc As(std::string_view goType) const {
    FieldDesc d = *this;
    d.goType = std::string(goType);
    return d;
  }
};

namespace detail {
template <typename C, typename = void>
struct HasCheck : std::false_type {};
template <typename C>
struct HasCheck<C, std::void_t<decltype(&C::Check)>> : std::true_type {};
}  // namespace detail

// Decode's verdict on `v` as a T with codec C, storing nothing.
template <typename T, typename C = Codec<T>>
bool Check(Value& v, Context& c, std::string_view as) {
  if constexpr (detail::HasCheck<C>::value) {
    return C::Check(v, c, as);
  } else {
    // Decoded into a temporary, whole: a selection does not reach inside it.
    const Only* saved = c.setKeep(nullptr);
    T tmp{};
    bool ok = C::Decode(v, tmp, c, as);
    c.setKeep(saved);
    return ok;
  }
}

namespace detail {
template <typename M>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};
}  // namespace detail

template <auto M, typename C = Codec<typename detail::MemberOf<decltype(M)>::Type>>
FieldDesc Field(std::string_view key) {
  using Class = typename detail::MemberOf<decltype(M)>::Class;
  using T = typename detail::MemberOf<decltype(M)>::Type;
  FieldDesc d;
  d.key = key;
  d.member = [](void* o) -> void* { return &(static_cast<Class*>(o)->*M); };
  d.cmember = [](const void* o) -> const void* { return &(static_cast<const Class*>(o)->*M); };
  d.decode = [](Value& v, void* m, Context& c, std::string_view as) {
    return C::Decode(v, *static_cast<T*>(m), c, as);
  };
  d.check = [](Value& v, Context& c, std::string_view as) { return Check<T, C>(v, c, as); };
  d.encode = [](Sink& s, const void* m) { return C::Encode(s, *static_cast<const T*>(m)); };
  d.empty = [](const void* m) { return C::Empty(*static_cast<const T*>(m)); };
  return d;
}

template <auto M>
FieldDesc Inline() {
  using Class = typename detail::MemberOf<decltype(M)>::Class;
  using T = typename detail::MemberOf<decltype(M)>::Type;
  FieldDesc d;
  d.inlineTable = []() { return &Describe<T>::Table(); };
  d.member = [](void* o) -> void* { return &(static_cast<Class*>(o)->*M); };
  d.cmember = [](const void* o) -> const void* { return &(static_cast<const Class*>(o)->*M); };
  return d;
}

// The engine's struct walk, for codecs of described structs; with a null
// `obj` it only checks.
bool DecodeStruct(Value& v, void* obj, const Struct& t, Context& c, std::string_view as);
errors::Error EncodeStruct(Sink& s, const void* obj, const Struct& t);

// ---- Entry points ----

// Decodes `v` into `out`; false when the source's policy stopped decoding (the
// source holds the error).
template <typename T>
bool Decode(Value& v, T& out, Context& c) {
  return Codec<T>::Decode(v, out, c, {});
}
// The same keeping only the members `keep` names (the others are checked).
template <typename T>
bool Decode(Value& v, T& out, Context& c, const Only& keep) {
  const Only* saved = c.setKeep(keep.whole() ? nullptr : &keep);
  bool ok = Codec<T>::Decode(v, out, c, {});
  c.setKeep(saved);
  return ok;
}
template <typename T>
errors::Error Encode(Sink& s, const T& v) {
  return Codec<T>::Encode(s, v);
}

// ---- Codecs of the built-in member types ----

template <>
struct Codec<std::string> {
  static std::string GoType() { return "string"; }
  static bool Decode(Value& v, std::string& out, Context& c, std::string_view as) {
    if (v.String(out)) return true;
    if (v.kind() == Kind::Null) return true;
    return c.Fail(v, as.empty() ? "string" : as);
  }
  static bool Check(Value& v, Context& c, std::string_view as) {
    if (v.IsString() || v.kind() == Kind::Null) return true;
    return c.Fail(v, as.empty() ? "string" : as);
  }
  static errors::Error Encode(Sink& s, const std::string& v) {
    s.String(v);
    return {};
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static std::string GoType() { return "bool"; }
  static bool Decode(Value& v, bool& out, Context& c, std::string_view as) {
    if (v.Bool(out)) return true;
    if (v.kind() == Kind::Null) return true;
    return c.Fail(v, as.empty() ? "bool" : as);
  }
  static errors::Error Encode(Sink& s, bool v) {
    s.Bool(v);
    return {};
  }
  static bool Empty(bool v) { return !v; }
};

namespace detail {
template <typename T>
constexpr const char* intName() {
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else return "uint8";
}
}  // namespace detail

// Integers: int64_t, int32_t, ... (a member declared `int` is int32_t here;
// give it .As("int") where Go's type is int).
template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string GoType() { return detail::intName<T>(); }
  static bool Decode(Value& v, T& out, Context& c, std::string_view as) {
    const std::string_view name = as.empty() ? std::string_view(detail::intName<T>()) : as;
    Num r;
    if constexpr (std::is_signed_v<T>) {
      int64_t i = 0;
      r = v.Int(i);
      if (r == Num::kOk) {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) r = Num::kOutOfRange;
        else out = static_cast<T>(i);
      }
    } else {
      uint64_t u = 0;
      r = v.Uint(u);
      if (r == Num::kOk) {
        if (u > std::numeric_limits<T>::max()) r = Num::kOutOfRange;
        else out = static_cast<T>(u);
      }
    }
    if (r == Num::kOk) return true;
    if (r == Num::kNotNumber && v.kind() == Kind::Null) return true;
    return c.Fail(v, name, r != Num::kNotNumber);
  }
  static errors::Error Encode(Sink& s, T v) {
    if constexpr (std::is_signed_v<T>) s.Int(v);
    else s.Uint(v);
    return {};
  }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static std::string GoType() { return "float64"; }
  static bool Decode(Value& v, double& out, Context& c, std::string_view as) {
    if (v.Double(out)) return true;
    if (v.kind() == Kind::Null) return true;
    return c.Fail(v, as.empty() ? "float64" : as);
  }
  static errors::Error Encode(Sink& s, double v) { return s.Float(v); }
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Codec<RawJSON> {
  static std::string GoType() { return "json.RawMessage"; }
  static bool Decode(Value& v, RawJSON& out, Context&, std::string_view) {
    out.text.clear();
    return v.RawJSON(out.text) || true;
  }
  static bool Check(Value&, Context&, std::string_view) { return true; }
  static errors::Error Encode(Sink& s, const RawJSON& v) {
    if (v.text.empty()) {
      s.Null();
      return {};
    }
    return s.RawJSON(v.text);
  }
  static bool Empty(const RawJSON& v) { return v.text.empty(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static std::string GoType() { return "[]" + Codec<T>::GoType(); }
  static bool Decode(Value& v, std::vector<T>& out, Context& c, std::string_view as) {
    switch (v.kind()) {
      case Kind::Null: out.clear(); return true;
      case Kind::Array: break;
      default: return as.empty() ? c.Fail(v, GoType()) : c.Fail(v, as);
    }
    out.clear();
    if (size_t n = v.SizeHint()) out.reserve(n);
    return v.Elements([&](Value& e) {
      out.emplace_back();
      return Codec<T>::Decode(e, out.back(), c, {});
    });
  }
  static bool Check(Value& v, Context& c, std::string_view as) {
    switch (v.kind()) {
      case Kind::Null: return true;
      case Kind::Array: break;
      default: return as.empty() ? c.Fail(v, GoType()) : c.Fail(v, as);
    }
    return v.Elements([&](Value& e) { return fields::Check<T>(e, c, {}); });
  }
  static errors::Error Encode(Sink& s, const std::vector<T>& v) {
    s.BeginArray();
    for (const T& e : v) {
      if (auto err = Codec<T>::Encode(s, e)) return err;
    }
    s.EndArray();
    return {};
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static std::string GoType() { return "map[string]" + Codec<T>::GoType(); }
  static bool Decode(Value& v, std::map<std::string, T>& out, Context& c, std::string_view as) {
    switch (v.kind()) {
      case Kind::Null: out.clear(); return true;
      case Kind::Object: break;
      default: return as.empty() ? c.Fail(v, GoType()) : c.Fail(v, as);
    }
    // Go keeps a map's existing entries and sets the ones the text names.
    return v.Members([&](std::string_view key, Value& e) {
      T& slot = out[std::string(key)];
      slot = T();
      return Codec<T>::Decode(e, slot, c, {});
    });
  }
  static bool Check(Value& v, Context& c, std::string_view as) {
    switch (v.kind()) {
      case Kind::Null: return true;
      case Kind::Object: break;
      default: return as.empty() ? c.Fail(v, GoType()) : c.Fail(v, as);
    }
    return v.Members([&](std::string_view, Value& e) { return fields::Check<T>(e, c, {}); });
  }
  static errors::Error Encode(Sink& s, const std::map<std::string, T>& v) {
    s.BeginObject();
    for (const auto& [k, e] : v) {
      s.Key(k);
      if (auto err = Codec<T>::Encode(s, e)) return err;
    }
    s.EndObject();
    return {};
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// Go's pointer: null or absent is nullopt.
template <typename T>
struct Codec<std::optional<T>> {
  static std::string GoType() { return "*" + Codec<T>::GoType(); }
  static bool Decode(Value& v, std::optional<T>& out, Context& c, std::string_view as) {
    if (v.kind() == Kind::Null) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(v, *out, c, as);
  }
  static bool Check(Value& v, Context& c, std::string_view as) {
    if (v.kind() == Kind::Null) return true;
    return fields::Check<T>(v, c, as);
  }
  static errors::Error Encode(Sink& s, const std::optional<T>& v) {
    if (!v) {
      s.Null();
      return {};
    }
    return Codec<T>::Encode(s, *v);
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

// Described structs.
template <typename T>
struct Codec<T, std::void_t<decltype(Describe<T>::Table())>> {
  static std::string GoType() { return std::string(Describe<T>::Table().goType()); }
  static bool Decode(Value& v, T& out, Context& c, std::string_view as) {
    return DecodeStruct(v, &out, Describe<T>::Table(), c, as);
  }
  static bool Check(Value& v, Context& c, std::string_view as) {
    return DecodeStruct(v, nullptr, Describe<T>::Table(), c, as);
  }
  static errors::Error Encode(Sink& s, const T& v) { return EncodeStruct(s, &v, Describe<T>::Table()); }
  static bool Empty(const T&) { return false; }  // Go's omitempty never omits a struct
};

}  // namespace fields
