#include "runtime/component/row_store.h"

#include <algorithm>
#include <string>
#include <utility>

namespace component {

namespace {

// Rows are packed into blocks of this size (a larger row gets a block of its own).
constexpr size_t kBlockBytes = size_t{1} << 20;

size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

char* putVarint(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

const char* getVarint(const char* p, uint64_t* v) {
  uint64_t x = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(*p++);
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  *v = x;
  return p;
}

}  // namespace

// A cell is a header, (length << 1) for a text followed by its bytes, or
// (index << 1 | 1) for a value kept aside.
void RowStore::push_back(Row row) {
  size_t bytes = varintSize(row.size());
  uint64_t nextOther = others_.size();
  for (const auto& v : row) {
    if (v.kind() == Value::Kind::String) {
      bytes += varintSize(uint64_t{v.AsString().size()} << 1) + v.AsString().size();
    } else {
      bytes += varintSize(nextOther++ << 1 | 1);
    }
  }
  Start at{};
  char* p = reserve(bytes, &at);
  p = putVarint(p, row.size());
  for (auto& v : row) {
    if (v.kind() == Value::Kind::String) {
      const std::string& text = v.AsString();
      p = putVarint(p, uint64_t{text.size()} << 1);
      p = std::copy(text.begin(), text.end(), p);
    } else {
      p = putVarint(p, uint64_t{others_.size()} << 1 | 1);
      others_.push_back(std::move(v));
    }
  }
  starts_.push_back(at);
}

void RowStore::PushTexts(std::initializer_list<std::string_view> texts) {
  size_t bytes = varintSize(texts.size());
  for (std::string_view t : texts) bytes += varintSize(uint64_t{t.size()} << 1) + t.size();
  Start at{};
  char* p = reserve(bytes, &at);
  p = putVarint(p, texts.size());
  for (std::string_view t : texts) {
    p = putVarint(p, uint64_t{t.size()} << 1);
    p = std::copy(t.begin(), t.end(), p);
  }
  starts_.push_back(at);
}

char* RowStore::reserve(size_t bytes, Start* at) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < bytes) {
    Block b;
    b.size = std::max(kBlockBytes, bytes);
    b.data.reset(new char[b.size]);  // not zeroed: pages are touched only as rows fill them
    blocks_.push_back(std::move(b));
  }
  Block& b = blocks_.back();
  at->block = static_cast<uint32_t>(blocks_.size() - 1);
  at->offset = static_cast<uint32_t>(b.used);
  b.used += bytes;
  return b.data.get() + at->offset;
}

RowStore::Row RowStore::operator[](size_t r) const {
  Row row;
  Read(r, row);
  return row;
}

void RowStore::Read(size_t r, Row& into) const {
  thread_local std::vector<CellView> views;
  View(r, views);
  into.clear();
  into.reserve(views.size());
  for (const auto& v : views) {
    if (v.other) {
      into.push_back(*v.other);
    } else {
      into.emplace_back(std::string(v.text));
    }
  }
}

void RowStore::View(size_t r, std::vector<CellView>& into) const {
  into.clear();
  const Start at = starts_[r];
  const char* p = blocks_[at.block].data.get() + at.offset;
  uint64_t n = 0;
  p = getVarint(p, &n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t header = 0;
    p = getVarint(p, &header);
    if (header & 1) {
      into.push_back({{}, &others_[header >> 1]});
    } else {
      size_t len = header >> 1;
      into.push_back({std::string_view(p, len), nullptr});
      p += len;
    }
  }
  for (const auto& sel : selections_) {
    thread_local std::vector<CellView> picked;
    picked.clear();
    for (size_t c : sel.keep) {
      if (c < into.size()) picked.push_back(into[c]);
    }
    for (size_t c = sel.width; c < into.size(); ++c) picked.push_back(into[c]);
    into.swap(picked);
  }
}

size_t RowStore::CellCount(size_t r) const {
  const Start at = starts_[r];
  uint64_t n = 0;
  getVarint(blocks_[at.block].data.get() + at.offset, &n);
  for (const auto& sel : selections_) {
    size_t kept = static_cast<size_t>(std::count_if(sel.keep.begin(), sel.keep.end(), [&](size_t c) { return c < n; }));
    n = kept + (n > sel.width ? n - sel.width : 0);
  }
  return n;
}

void RowStore::SelectColumns(std::vector<size_t> keep, size_t width) {
  selections_.push_back({std::move(keep), width});
}

}  // namespace component
