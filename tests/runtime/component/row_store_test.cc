#include "runtime/component/row_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using component::RowStore;
using component::Value;

std::vector<std::string> texts(const RowStore::Row& row) {
  std::vector<std::string> out;
  for (const auto& v : row) out.push_back(v.kind() == Value::Kind::String ? v.AsString() : "<" + v.String() + ">");
  return out;
}

TEST(RowStore, RowsReadBackAsAdded) {
  // Texts of every length class (one-byte and multi-byte length prefixes, a
  // row larger than a block), values that are not text, empty rows.
  const std::string big(3 << 20, 'x');
  std::vector<RowStore::Row> rows = {
      {Value("v1.30.2---kr.1"), Value(""), Value("True")},
      {},
      {Value(true), Value(int64_t{-7}), Value(1.5), Value(nullptr), Value(std::vector<std::string>{"a", "b"})},
      {Value(std::string(200, 'y')), Value(big), Value(std::string("nul\0inside", 10))},
      {Value("last")},
  };
  RowStore store;
  for (const auto& r : rows) store.push_back(r);
  ASSERT_EQ(store.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(texts(store[i]), texts(rows[i]));
    EXPECT_EQ(store.CellCount(i), rows[i].size());
    std::vector<RowStore::CellView> views;
    store.View(i, views);
    ASSERT_EQ(views.size(), rows[i].size());
    for (size_t c = 0; c < views.size(); ++c) {
      if (rows[i][c].kind() == Value::Kind::String) {
        EXPECT_EQ(views[c].other, nullptr);
        EXPECT_EQ(views[c].text, rows[i][c].AsString());
      } else {
        ASSERT_NE(views[c].other, nullptr);
        EXPECT_EQ(views[c].other->String(), rows[i][c].String());
      }
    }
  }
  ASSERT_EQ(store.Others().size(), 5u);
  EXPECT_EQ(store.Others()[0].String(), "true");
}

TEST(RowStore, ColumnSelectionsApplyInOrderAndKeepCellsPastTheWidth) {
  RowStore store;
  store.push_back({Value("a"), Value("b"), Value("c"), Value("extra")});  // one cell past a 3-column table
  store.push_back({Value("a"), Value("b")});                              // shorter than the table
  store.SelectColumns({0, 2}, 3);  // drop column 1 of 3
  EXPECT_EQ(texts(store[0]), (std::vector<std::string>{"a", "c", "extra"}));
  EXPECT_EQ(texts(store[1]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(store.CellCount(0), 3u);
  EXPECT_EQ(store.CellCount(1), 1u);
  store.SelectColumns({1}, 2);  // then drop the first of the remaining two
  EXPECT_EQ(texts(store[0]), (std::vector<std::string>{"c", "extra"}));
  EXPECT_EQ(texts(store[1]), (std::vector<std::string>{}));
  EXPECT_EQ(store.CellCount(0), 2u);
  std::vector<std::string> seen;
  for (const auto& row : store) seen.push_back(std::to_string(row.size()));
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "0"}));
}

}  // namespace
