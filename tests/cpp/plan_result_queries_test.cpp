// Every query of the result-preserving list lowers, so the executor tests can
// run all of them.
#include "plan_result_queries.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace tavrin {
namespace {

TEST(PlanResultQueries, every_query_lowers) {
  for (const char* q : plan_result_queries::kQueries) {
    Statement st = plan_test::parse_ok(q);
    auto plan = lower_statement(st, true);
    EXPECT_TRUE(plan.has_value()) << q << ": " << (plan ? "" : plan.error().to_string());
  }
}

}  // namespace
}  // namespace tavrin
