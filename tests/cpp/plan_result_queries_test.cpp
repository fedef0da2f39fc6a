// Every query of the result-preserving list lowers, so the executor tests can
// run all of them.
#include "plan_result_queries.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"
#include "query/plan/optimize/pipeline.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(PlanResultQueries, every_query_lowers) {
  for (const char* q : plan_result_queries::kQueries) {
    Statement st = plan_test::parse_ok(q);
    auto plan = lower_statement(st, true);
    EXPECT_TRUE(plan.has_value()) << q << ": " << (plan ? "" : plan.error().to_string());
  }
}

// With both multiway switches on and schema facts that enable every seek,
// each query settles: one more iteration leaves its optimized plan unchanged.
TEST(PlanResultQueries, every_query_optimizes_to_a_fixpoint) {
  PlannerStatistics stats;
  PropertyStatistics unique, indexed;
  unique.unique = true;
  indexed.indexed = true;
  stats.labels["Person"] =
      LabelStatistics{"Person", 10, {{"email", unique}, {"age", indexed}, {"a", indexed}}};
  stats.labels["Book"] = LabelStatistics{"Book", 5, {{"isbn", unique}, {"code", indexed}}};
  stats.labels["Author"] = LabelStatistics{"Author", 8, {}};
  stats.labels["Editor"] = LabelStatistics{"Editor", 8, {}};
  stats.indexes.push_back(IndexDef{"ab", "Person", {"a", "b"}});
  VectorIndexDescriptor v;
  v.label = "Doc";
  v.property = "embedding";
  stats.vector_indexes.push_back(v);
  v.metric = VectorMetric::Euclidean;
  stats.vector_indexes.push_back(v);
  MapEnv env{{"TAVRIN_WCOJ", "1"}, {"TAVRIN_FACTORIZE", "1"}};
  for (const char* q : plan_result_queries::kQueries) {
    LogicalPlan plan = optimize_plan(plan_test::lowered(q), stats, env);
    EXPECT_EQ(optimize_iteration(plan, stats, env), plan) << q;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
