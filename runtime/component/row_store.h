// The rows an output writer holds until it renders them, kept small: a listing
// of a million releases must fit in a few bytes more than its texts. Each row
// is packed into large shared blocks (a count, then per cell its length and
// bytes); values other than text are kept aside and referred to by index.
// Reading a row gives it back as values, equal to what was added.
//
//   RowStore rows;
//   rows.push_back({Value("v1.30.2"), Value(true)});
//   for (const auto& row : rows) use(row);   // std::vector<Value>, made per row
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/component/output_writer.h"

namespace component {

class RowStore {
 public:
  using Row = std::vector<Value>;

  void push_back(Row row);
  // A row of texts, the same as push_back of their values.
  void PushTexts(std::initializer_list<std::string_view> texts);
  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }

  // Row `r` as values (after any column selection).
  Row operator[](size_t r) const;
  // The same into a vector the caller reuses.
  void Read(size_t r, Row& into) const;

  // A cell seen in place: its text, or the value when it is not text. Valid
  // until the store changes.
  struct CellView {
    std::string_view text;
    const Value* other = nullptr;
  };
  // Row `r` as views, without copying its texts.
  void View(size_t r, std::vector<CellView>& into) const;
  // How many values row `r` reads as, without making them.
  size_t CellCount(size_t r) const;

  // Every value that is not text, in the order added: texts need no check
  // that only other kinds can fail.
  const std::vector<Value>& Others() const { return others_; }

  // From now on every row reads as its cells at `keep` (those it has), then its
  // cells from `width` on, in their order: the shape left after dropping
  // columns of a `width`-column table.
  void SelectColumns(std::vector<size_t> keep, size_t width);

  class const_iterator {
   public:
    const_iterator(const RowStore* s, size_t r) : s_(s), r_(r) {}
    Row operator*() const { return (*s_)[r_]; }
    const_iterator& operator++() {
      ++r_;
      return *this;
    }
    bool operator!=(const const_iterator& o) const { return r_ != o.r_; }

   private:
    const RowStore* s_;
    size_t r_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  struct Start {
    uint32_t block;
    uint32_t offset;
  };
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0, used = 0;
  };
  char* reserve(size_t bytes, Start* at);

  std::vector<Block> blocks_;
  std::vector<Start> starts_;
  std::vector<Value> others_;  // values that are not text
  struct Selection {
    std::vector<size_t> keep;
    size_t width;
  };
  std::vector<Selection> selections_;  // applied in order when a row is read
};

}  // namespace component
