#include "platform/fields/fields.h"

namespace fields {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const FieldDesc* findIn(const Struct& t, std::string_view key, void* obj, void*& holder, bool fold) {
  for (const FieldDesc& f : t.fields()) {
    if (f.inlineTable) {
      if (const FieldDesc* d = findIn(*f.inlineTable(), key, f.member(obj), holder, fold)) return d;
      continue;
    }
    if (fold ? equalFoldASCII(f.key, key) : f.key == key) {
      holder = obj;
      return &f;
    }
  }
  return nullptr;
}

errors::Error encodeFields(Sink& s, const void* obj, const Struct& t) {
  for (const FieldDesc& f : t.fields()) {
    const void* m = f.cmember(obj);
    if (f.inlineTable) {
      if (auto err = encodeFields(s, m, *f.inlineTable())) return err;
      continue;
    }
    if (f.omitEmpty && f.empty(m)) continue;
    s.Key(f.key);
    if (auto err = f.encode(s, m)) return err;
  }
  return {};
}

}  // namespace

std::string Context::FieldName() const {
  if (path_.empty()) return std::string(struct_);
  std::string out(struct_);
  for (std::string_view k : path_) {
    out += '.';
    out += k;
  }
  return out;
}

Struct::Struct(std::string_view name, std::string_view goType, std::initializer_list<FieldDesc> fields)
    : name_(name), goType_(goType), fields_(fields) {}

const FieldDesc* Struct::Find(std::string_view key, void* obj, void*& holder) const {
  // Go prefers an exact match over a case-insensitive one.
  if (const FieldDesc* f = findIn(*this, key, obj, holder, false)) return f;
  if (caseInsensitive_) return findIn(*this, key, obj, holder, true);
  return nullptr;
}

bool DecodeStruct(Value& v, void* obj, const Struct& t, Context& c, std::string_view as) {
  switch (v.kind()) {
    case Kind::Null: return true;
    case Kind::Object: break;
    default: return c.Fail(v, as.empty() ? t.goType() : as);
  }
  const std::string_view outer = c.structName();
  bool ok = v.Members([&](std::string_view key, Value& mv) {
    void* holder = nullptr;
    const FieldDesc* f = t.Find(key, obj, holder);
    if (f == nullptr) return true;
    c.enterStruct(t.name());
    c.push(f->key);
    bool go = f->decode(mv, f->member(holder), c, f->goType);
    c.pop();
    return go;
  });
  c.leaveStruct(outer);
  return ok;
}

errors::Error EncodeStruct(Sink& s, const void* obj, const Struct& t) {
  s.BeginObject();
  if (auto err = encodeFields(s, obj, t)) return err;
  s.EndObject();
  return {};
}

}  // namespace fields
