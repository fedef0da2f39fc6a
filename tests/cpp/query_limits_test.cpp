/*
 * Exercises the query limit checks, which take no context argument and answer from the scope in
 * force: the same calls are repeated as scopes are entered, nested and left. The last test pins
 * the kinds and texts that evaluation and storage errors take as query errors.
 */
#include "storage/query_limits.h"

#include <gtest/gtest.h>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using Clock = std::chrono::steady_clock;

TEST(QueryLimits, checks_outside_any_scope_never_fire) {
  EXPECT_TRUE(check_query_interrupt());
  // The largest possible count passes, so no default cap applies.
  EXPECT_TRUE(check_row_cap(UINT64_MAX));
}

TEST(QueryLimits, cancel_is_tested_before_the_deadline) {
  auto flag = make_cancel_flag();
  QueryContextScope scope(QueryContext{flag, Clock::now()});
  auto r = check_query_interrupt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueryErrorKind::Timeout);  // a deadline equal to now has passed
  // The deadline is still past, so both conditions now hold and the result shows which one wins.
  flag->store(true);
  r = check_query_interrupt();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueryErrorKind::Cancelled);
  EXPECT_EQ(r.error().to_string(), "query cancelled by administrator");
}

TEST(QueryLimits, row_cap_boundary_and_nesting) {
  QueryLimits outer{std::nullopt, 100};
  run_with_query_limits(outer, [] {
    EXPECT_TRUE(check_row_cap(100));
    // The cap is inclusive: 100 rows pass, 101 fail, and the message carries the cap, not the
    // count.
    auto r = check_row_cap(101);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fill(kQueryErrorTexts[6], {"100"}));
    auto flag = make_cancel_flag();
    // Already an hour past, so the interrupt check below could not pass if this deadline were
    // still in force.
    QueryContextScope with_flag(QueryContext{flag, Clock::now() - std::chrono::hours(1)});
    // A nested scope with a deadline keeps the outer row cap and the outer
    // flag, not the outer deadline.
    run_with_query_limits(QueryLimits{Clock::now() + std::chrono::hours(1), std::nullopt}, [&] {
      EXPECT_FALSE(check_row_cap(101));
      EXPECT_TRUE(check_query_interrupt());
      flag->store(true);
      EXPECT_EQ(check_query_interrupt().error().kind(), QueryErrorKind::Cancelled);
    });
  });
  // The cap ended with the run above.
  EXPECT_TRUE(check_row_cap(101));
}

TEST(QueryError, texts_and_conversions) {
  EvalError e{"boom", 3, 9, EvalErrorKind::Plain};
  EXPECT_EQ(QueryError::from_eval(e).to_string(), "EvalError: boom at [3..9)");
  // Kind alone now selects the text; "boom" and its offsets drop out.
  e.kind = EvalErrorKind::Timeout;
  EXPECT_EQ(QueryError::from_eval(e).to_string(), "query exceeded the configured timeout");
  EXPECT_EQ(QueryError::from_storage(StorageError::timeout()).kind(), QueryErrorKind::Timeout);
  EXPECT_EQ(QueryError::from_storage(StorageError::cancelled()).to_string(),
            "storage: query cancelled by administrator");
  EXPECT_EQ(QueryError::runtime("x").to_string(), "runtime: x");
  EXPECT_EQ(QueryError::constraint_violation("y").to_string(), "constraint violation: y");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
