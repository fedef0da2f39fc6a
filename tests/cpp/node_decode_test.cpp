// Node ids out of a node_id column: the rows asked for, in row order, and
// clear errors for a column of another width or type.
#include "storage/read/node_decode.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Only the last byte varies, matching the cells that fixed_column builds, so a row's byte and its
// expected id can be compared by eye.
NodeId id_of(uint8_t n) {
  NodeId::Bytes b{};
  b[15] = n;
  return NodeId(b);
}

// The width must be at least 1, because the value goes into the last byte of each cell.
std::shared_ptr<arrow::Array> fixed_column(int width, std::initializer_list<uint8_t> last_bytes) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(width));
  for (uint8_t n : last_bytes) {
    std::vector<uint8_t> cell(static_cast<size_t>(width), 0);
    cell.back() = n;
    // EXPECT is used because ASSERT can only appear in a function that returns void.
    EXPECT_TRUE(builder.Append(cell.data()).ok());
  }
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(builder.Finish(&out).ok());
  return out;
}

TEST(NodeIdsFromColumn, rows_from_start_to_end_in_row_order) {
  const auto column = fixed_column(16, {3, 1, 2, 9});
  struct Case {
    int64_t start, end;
    std::vector<NodeId> want;
  };
  // The end is clamped to the column: 2..100 over four rows gives rows 2 and 3. A start at or past
  // the end, or past the column, gives an empty list and no error.
  const Case cases[] = {
      {0, 4, {id_of(3), id_of(1), id_of(2), id_of(9)}},
      {1, 3, {id_of(1), id_of(2)}},
      {2, 2, {}},
      {3, 1, {}},
      {2, 100, {id_of(2), id_of(9)}},  // the column ends first
      {7, 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    auto got = node_ids_from_column(*column, c.start, c.end);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(NodeIdsFromColumn, another_width_or_type_is_refused) {
  auto narrow = node_ids_from_column(*fixed_column(8, {1}), 0, 1);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(narrow.error().message(), node_read_msg::kNodeIdWidth);
  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.Append(1).ok());
  std::shared_ptr<arrow::Array> column;
  ASSERT_TRUE(ints.Finish(&column).ok());
  // An Int64 value is 8 bytes wide like the narrow cell above, but the type decides first, so the
  // message is the one for a missing id column.
  auto wrong = node_ids_from_column(*column, 0, 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), node_read_msg::kNodeIdMissing);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
