#include "platform/fields/fields.h"

#include <algorithm>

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

Only::Only(std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) add(p);
}

void Only::add(std::string_view path) {
  const size_t dot = path.find('.');
  const std::string_view key = path.substr(0, dot);
  Only* sub = nullptr;
  for (auto& [k, s] : below_) {
    if (k == key) sub = &s;
  }
  if (sub == nullptr) {
    below_.emplace_back(std::string(key), Only());
    sub = &below_.back().second;
  } else if (sub->whole_) {
    return;  // already kept whole
  }
  if (dot == std::string_view::npos) {
    sub->whole_ = true;
    sub->below_.clear();
  } else {
    sub->add(path.substr(dot + 1));
  }
}

std::vector<std::string_view> Context::path() const {
  std::vector<std::string_view> keys;
  for (const Frame* f = top_; f; f = f->up) keys.push_back(f->key);
  return {keys.rbegin(), keys.rend()};
}

std::string Context::FieldName() const {
  std::string out(struct_);
  for (std::string_view k : path()) {
    out += '.';
    out += k;
  }
  return out;
}

Struct::Struct(std::string_view name, std::string_view goType, std::initializer_list<FieldDesc> fields)
    : name_(name), goType_(goType), fields_(fields) {
  // Inline structs' tables are complete here: each is a function-local static
  // built on its first use.
  std::vector<const FieldDesc*> via;
  index(*this, via);
  hashKeys();
}

Struct::Struct(const Struct& o)
    : name_(o.name_), goType_(o.goType_), fields_(o.fields_), caseInsensitive_(o.caseInsensitive_) {
  std::vector<const FieldDesc*> via;
  index(*this, via);
  hashKeys();
}

void Struct::hashKeys() {
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const Entry& a, const Entry& b) { return bucket(a.key) < bucket(b.key); });
  size_t i = 0;
  for (size_t b = 0; b <= kBuckets; ++b) {
    while (i < keys_.size() && bucket(keys_[i].key) < b) ++i;
    buckets_[b] = static_cast<uint16_t>(i);
  }
}

void Struct::index(const Struct& t, std::vector<const FieldDesc*>& via) {
  for (const FieldDesc& f : t.fields_) {
    if (f.inlineTable) {
      via.push_back(&f);
      index(*f.inlineTable(), via);
      via.pop_back();
      continue;
    }
    keys_.push_back(Entry{f.key, &f, via});
  }
}

const FieldDesc* Struct::resolve(const Entry& e, void* obj, void*& holder) const {
  if (obj != nullptr) {  // checking only has no object to find the member in
    for (const FieldDesc* in : e.via) obj = in->member(obj);
  }
  holder = obj;
  return e.field;
}

// Go prefers an exact match over a case-insensitive one: this runs after no
// key matched exactly.
const FieldDesc* Struct::findFolded(std::string_view key, void* obj, void*& holder) const {
  for (const Entry& e : keys_) {
    if (equalFoldASCII(e.key, key)) return resolve(e, obj, holder);
  }
  return nullptr;
}

bool DecodeStruct(Value& v, void* obj, const Struct& t, Context& c, std::string_view as) {
  switch (v.kind()) {
    case Kind::Null: return true;
    case Kind::Object: break;
    default: return c.Fail(v, as.empty() ? t.goType() : as);
  }
  const std::string_view outer = c.structName();
  // A selection applies to a struct being stored; inside one only checked,
  // everything is checked.
  const Only* keep = obj == nullptr ? nullptr : c.keep();
  bool ok = v.Members([&](std::string_view key, Value& mv) {
    void* holder = nullptr;
    const FieldDesc* f = t.Find(key, obj, holder);
    if (f == nullptr) return true;
    c.enterStruct(t.name());
    Context::Frame frame{nullptr, f->key};
    c.push(frame);
    bool go;
    if (obj == nullptr) {
      go = f->check(mv, c, f->goType);
    } else if (keep == nullptr) {
      go = f->decode(mv, f->member(holder), c, f->goType);
    } else if (const Only* below = keep->Below(f->key)) {
      c.setKeep(below->whole() ? nullptr : below);
      go = f->decode(mv, f->member(holder), c, f->goType);
      c.setKeep(keep);
    } else {
      c.setKeep(nullptr);
      go = f->check(mv, c, f->goType);
      c.setKeep(keep);
    }
    c.popFrame();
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
