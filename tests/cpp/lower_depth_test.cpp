// Deep and wide queries lower or fail with RecursionLimit; they never
// overflow the stack, and every walker copes with what lowering returns.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/text_format.h"
#include "plan_test_util.h"
#include "query/plan/explain.h"
#include "query/plan/footprint.h"
#include "query/plan/lower.h"
#include "query/plan/variables.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Joins n generated items with sep between head and tail; item gets the index, so names can be
// made unique. With n = 0 the result is head directly followed by tail.
std::string repeat(size_t n, const std::string& head, const std::string& sep,
                   const std::function<std::string(size_t)>& item, const std::string& tail) {
  std::string out = head;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += item(i);
  }
  return out + tail;
}

// Lowers `query`; on success runs every plan walker over the result.
LowerResult<LogicalPlan> lower_and_walk(const std::string& query) {
  auto parsed = parse_query(query);
  // Queries here can be megabytes long, so a failure prints only the first 80 characters.
  EXPECT_TRUE(parsed.has_value()) << query.substr(0, 80);
  // The parse failure is already recorded; the default error only gives the caller a result
  // without a plan.
  if (!parsed) return std::unexpected(LowerError{});
  auto plan = lower_statement(*parsed, true);
  if (plan) {
    EXPECT_LE(plan_depth(*plan), kMaxPlanDepth);
    // Lowering builds bottom-up, so the depth it tracked is the real one.
    EXPECT_EQ(plan->construction_depth(), plan_depth(*plan));
    // Copying, comparing and freeing the copy each walk the whole tree, so they are exercised at
    // the same depth as the named walkers.
    LogicalPlan copy = *plan;
    EXPECT_EQ(copy, *plan);
    EXPECT_FALSE(render_plan(*plan).empty());
    (void)collect_plan_footprint(*plan);
    (void)plan_output_variables(*plan);
    (void)plan->is_write_plan();
  }
  return plan;
}

// A fatal assertion leaves only this helper, so error() is not read on a successful result while
// the caller's loop goes on to its next size.
void expect_too_deep(const LowerResult<LogicalPlan>& plan, const std::string& what) {
  ASSERT_FALSE(plan.has_value()) << what;
  EXPECT_EQ(plan.error().kind, LowerErrorKind::RecursionLimit) << what;
  EXPECT_EQ(plan.error().message, fill(lower_text::kPlanTooDeep, {dec(kMaxPlanDepth)})) << what;
}

TEST(LowerDepth, long_clause_sequences_stop_at_the_plan_depth_limit) {
  for (size_t n : {1000u, 10000u, 100000u}) {
    // Each UNWIND binds its own name; a repeated one would fail with DoubleBinding before depth
    // came into play.
    std::string q = repeat(
        n, "", " ", [](size_t i) { return "UNWIND [1] AS x" + dec(i); }, " RETURN 1 AS one");
    expect_too_deep(lower_and_walk(q), "unwind x " + dec(n));
  }
  // Just as important as the refusal: 300 clauses must still lower, so the limit cannot be
  // tightened below ordinary long queries unnoticed.
  std::string ok = repeat(
      300, "", " ", [](size_t i) { return "UNWIND [1] AS x" + dec(i); }, " RETURN *");
  EXPECT_TRUE(lower_and_walk(ok).has_value());
}

TEST(LowerDepth, long_unions_stop_at_the_plan_depth_limit) {
  for (size_t n : {1000u, 10000u, 100000u}) {
    std::string q = repeat(
        n, "", " UNION ALL ", [](size_t) { return "RETURN 1 AS x"; }, "");
    expect_too_deep(lower_and_walk(q), "union " + dec(n));
  }
  // Together with the loop this brackets the limit for unions: 500 branches lower, 1000 do not.
  std::string ok = repeat(
      500, "", " UNION ", [](size_t) { return "RETURN 1 AS x"; }, "");
  EXPECT_TRUE(lower_and_walk(ok).has_value());
}

TEST(LowerDepth, long_patterns_and_wide_clauses) {
  // Four shapes whose plans grow one level or more per item: hops in a chain, properties in one
  // node map, separate patterns in one MATCH, and labels put on an already bound node. For the
  // chain, items 0 and 1 give (a0)-->(a1)-->(a2).
  for (size_t n : {1000u, 100000u}) {
    expect_too_deep(lower_and_walk(repeat(
                        n, "MATCH (a0)", "", [](size_t i) { return "-->(a" + dec(i + 1) + ")"; },
                        " RETURN a0")),
                    "chain " + dec(n));
    expect_too_deep(
        lower_and_walk(repeat(
            n, "MATCH (n {", ", ", [](size_t i) { return "k" + dec(i) + ": 1"; }, "}) RETURN n")),
        "map " + dec(n));
    expect_too_deep(
        lower_and_walk(repeat(
            n, "MATCH ", ", ", [](size_t i) { return "(a" + dec(i) + ")"; }, " RETURN a0")),
        "patterns " + dec(n));
    expect_too_deep(
        lower_and_walk(repeat(
            n, "MATCH (a) MATCH (a", "", [](size_t i) { return ":L" + dec(i); }, ") RETURN a")),
        "bound labels " + dec(n));
  }
  // A label disjunction would nest its OR chain as deep as it is long.
  auto labels = lower_and_walk(repeat(
      100000, "MATCH (n:", "|", [](size_t i) { return "L" + dec(i); }, ") RETURN n"));
  ASSERT_FALSE(labels.has_value());
  // Only the kind is compared here, not the plan depth message that expect_too_deep demands.
  EXPECT_EQ(labels.error().kind, LowerErrorKind::RecursionLimit);
  // Wide is fine: one Create with many anonymous nodes.
  auto wide = lower_and_walk(repeat(
      20000, "CREATE ", ", ", [](size_t) { return "(:A)"; }, ""));
  ASSERT_TRUE(wide.has_value());
  // All 20000 nodes are items of a single Create under the DiscardResult root, so the width adds
  // no depth.
  EXPECT_EQ(wide->as<ops::DiscardResult>().input->as<ops::Create>().items.size(), 20000u);
}

TEST(LowerDepth, nested_subqueries_and_foreach_lower) {
  // The head of the nest is opened 100 times, then each level is closed with its own RETURN x,
  // which passes the column outward one level at a time.
  std::string calls = repeat(
      100, "", " ", [](size_t) { return "CALL {"; }, " RETURN 1 AS x");
  for (int i = 0; i < 100; ++i) calls += " } RETURN x";
  EXPECT_TRUE(lower_and_walk(calls).has_value());
  std::string loops = repeat(
      100, "", " ", [](size_t i) { return "FOREACH (x" + dec(i) + " IN [1] |"; }, " CREATE (:A)");
  for (int i = 0; i < 100; ++i) loops += ")";
  EXPECT_TRUE(lower_and_walk(loops).has_value());
  std::string exists = "MATCH (a) WHERE ";
  // Each level matches the outer a again and binds a new b, so the subqueries are correlated all
  // the way down; the innermost condition is just true.
  for (int i = 0; i < 60; ++i) exists += "EXISTS { MATCH (a)-->(b" + dec(i) + ") WHERE ";
  exists += "true";
  for (int i = 0; i < 60; ++i) exists += " }";
  exists += " RETURN a";
  EXPECT_TRUE(lower_and_walk(exists).has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
