// Result and the early-return helpers; the cost and copies of StorageError.
#include "core/result.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/core_error.h"
#include "storage/storage_error.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

CoreResult<int> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(CoreError::type(std::string(1, c)));
  return c - '0';
}

// Two TRY_ASSIGNs from one macro expansion share a line; their temporaries
// must still be named apart or this does not compile.
#define SUM_TWO(a, b, out)            \
  TRY_ASSIGN(int x_, parse_digit(a)); \
  TRY_ASSIGN(int y_, parse_digit(b)); \
  out = x_ + y_

CoreResult<int> sum_two(char a, char b) {
  int out = 0;
  SUM_TWO(a, b, out);
  return out;
}
#undef SUM_TWO  // the next file of the batch may define its own

StorageResult<int> widened(char c) {
  TRY_ASSIGN(int v, parse_digit(c));  // CoreError converts to StorageError
  return v * 10;
}

TEST(Result, try_assign_returns_first_error_and_values_otherwise) {
  EXPECT_EQ(sum_two('3', '4').value(), 7);
  ASSERT_FALSE(sum_two('x', '4'));
  EXPECT_EQ(sum_two('x', '4').error().message, "x");
  ASSERT_FALSE(sum_two('3', 'y'));
  EXPECT_EQ(sum_two('3', 'y').error().message, "y");

  EXPECT_EQ(widened('2').value(), 20);
  ASSERT_FALSE(widened('z'));
  EXPECT_EQ(widened('z').error().kind(), StorageErrorKind::Core);
  EXPECT_EQ(widened('z').error().to_string(), "core error: type error: z");
}

TEST(StorageErrorCarrier, is_one_pointer_so_results_stay_small) {
  static_assert(sizeof(StorageError) == sizeof(void*));
  static_assert(sizeof(StorageResult<void>) <= 2 * sizeof(void*));
  static_assert(sizeof(StorageResult<uint64_t>) <= 2 * sizeof(void*));
}

TEST(StorageErrorCarrier, copies_are_deep_and_keep_every_field) {
  const StorageError cases[] = {
      StorageError::corrupted("ns/a.sst", "bad footer"),
      StorageError::io("open ns/x", 13),
      StorageError::fenced(3, 5),
      StorageError::cache_capacity("vector", "ns/idx", 10, 4),
      StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, "gone"}),
      StorageError(JsonError{"bad", 2, 7}),
      StorageError(CoreError::schema("no label")),
  };
  for (const auto& original : cases) {
    StorageError copy = original;
    EXPECT_EQ(copy.kind(), original.kind());
    EXPECT_EQ(copy.to_string(), original.to_string());
    EXPECT_EQ(copy.debug_string(), original.debug_string());
    EXPECT_EQ(copy.os_errno(), original.os_errno());

    // Assigning over a copy leaves the original alone.
    copy = StorageError::invariant("overwritten");
    EXPECT_EQ(copy.to_string(), "invariant violation: overwritten");
    EXPECT_NE(original.to_string(), copy.to_string());

    StorageError moved = StorageError(original);
    StorageError target = StorageError::timeout();
    target = std::move(moved);
    EXPECT_EQ(target.debug_string(), original.debug_string());
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
