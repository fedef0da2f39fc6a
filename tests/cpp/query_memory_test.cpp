// The per-query memory budget and the interruption checks of long loops:
// queries whose held state grows with their input end with the budget's
// error under a small budget and answer under a large one; aggregates that
// need no rows answer over inputs far larger than the budget; every loop
// that can run long stops once the query is cancelled.
#include "query/exec/query_memory.h"

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/aggregate.h"
#include "query/exec/expr.h"
#include "query/exec/sort.h"
#include "storage/cancel.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::QueryGraph;

constexpr uint64_t kSmallBudget = uint64_t{2} << 20;
constexpr uint64_t kLargeBudget = uint64_t{1} << 30;
constexpr uint64_t kYNodes = 300;
constexpr uint64_t kDenseNodes = 12;

bool is_budget_error(const std::vector<std::string>& rows) {
  return rows.size() == 1 && rows[0].rfind("ERR:", 0) == 0 &&
         rows[0].find(fill(kQueryMemoryExceeded, {dec(kSmallBudget)})) != std::string::npos;
}

class QueryMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    graph = new QueryGraph(7);
    for (uint64_t i = 0; i < kYNodes; ++i) graph->add_node(i, "Y");
    // A complete digraph: variable-length paths multiply at every hop.
    for (uint64_t i = 0; i < kDenseNodes; ++i) graph->add_node(kYNodes + i, "D");
    for (uint64_t i = 0; i < kDenseNodes; ++i)
      for (uint64_t j = 0; j < kDenseNodes; ++j)
        if (i != j) graph->add_edge("E", kYNodes + i, kYNodes + j);
    graph->commit();
  }
  static void TearDownTestSuite() {
    delete graph;
    graph = nullptr;
  }
  static std::vector<std::string> rows(const std::string& q, uint64_t budget) {
    QueryMemoryScope scope(budget);
    return graph->rows(q);
  }
  static QueryGraph* graph;
};
QueryGraph* QueryMemoryTest::graph = nullptr;

struct Runaway {
  const char* what;
  std::string query;                // its state outgrows the small budget
  std::string fitting;              // the same shape, small enough for the large one
  std::vector<std::string> answer;  // of `fitting`
};

TEST_F(QueryMemoryTest, runaway_queries_stop_with_the_budget_error_and_fit_under_a_large_one) {
  const std::string dense = "(a:D {n: " + std::to_string(kYNodes) + "})";
  const std::vector<Runaway> cases = {
      {"cartesian product",
       "MATCH (a:Y), (b:Y) RETURN a.n AS x, b.n AS y",
       "MATCH (a:Y), (b:Y) WHERE a.n < 3 AND b.n < 3 RETURN a.n AS x, b.n AS y",
       {"x=Integer(0) y=Integer(0) ", "x=Integer(0) y=Integer(1) ", "x=Integer(0) y=Integer(2) ",
        "x=Integer(1) y=Integer(0) ", "x=Integer(1) y=Integer(1) ", "x=Integer(1) y=Integer(2) ",
        "x=Integer(2) y=Integer(0) ", "x=Integer(2) y=Integer(1) ", "x=Integer(2) y=Integer(2) "}},
      {"sorted cartesian product",
       "MATCH (a:Y), (b:Y) RETURN a.n AS x, b.n AS y ORDER BY y, x",
       "MATCH (a:Y), (b:Y) WITH a.n AS x, b.n AS y ORDER BY y, x RETURN count(*) AS c",
       {"c=Integer(90000) "}},
      {"UNWIND of ranges",
       "MATCH (a:Y) UNWIND range(1, 1000) AS x RETURN a.n AS n, x",
       "MATCH (a:Y) UNWIND range(1, 10) AS x WITH a.n AS n, x RETURN count(*) AS c",
       {"c=Integer(3000) "}},
      {"collect",
       "MATCH (a:Y) UNWIND range(1, 300) AS x RETURN collect(x) AS c",
       "MATCH (a:Y) UNWIND range(1, 300) AS x WITH collect(x) AS c RETURN size(c) AS s",
       {"s=Integer(90000) "}},
      {"string built by reduce",
       "RETURN size(reduce(s = 'a', x IN range(1, 30) | s + s)) AS n",
       "RETURN size(reduce(s = 'a', x IN range(1, 20) | s + s)) AS n",
       {"n=Integer(1048576) "}},
      {"grouping with many keys",
       "MATCH (a:Y), (b:Y) RETURN a.n * 1000 + b.n AS k, count(*) AS c",
       "MATCH (a:Y), (b:Y) WITH a.n * 1000 + b.n AS k, count(*) AS c RETURN count(k) AS g",
       {"g=Integer(90000) "}},
      {"variable-length expansion",
       "MATCH p = " + dense + "-[:E*1..8]->(b) RETURN count(p) AS c",
       "MATCH p = " + dense + "-[:E*1..2]->(b) RETURN count(p) AS c",
       {"c=Integer(132) "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto small = rows(c.query, kSmallBudget);
    EXPECT_TRUE(is_budget_error(small)) << (small.empty() ? "no rows" : small[0]);
    EXPECT_EQ(rows(c.fitting, kLargeBudget), c.answer);
  }
}

TEST_F(QueryMemoryTest, aggregates_that_need_no_rows_answer_over_a_product_past_the_budget) {
  // 90,000 pairs: held as rows they would take several times the budget.
  const auto r = rows(
      "MATCH (a:Y), (b:Y) RETURN count(*) AS c, count(a) AS ca, sum(a.n) AS s, "
      "avg(b.n) AS m, min(a.n) AS lo, max(b.n) AS hi",
      kSmallBudget);
  EXPECT_EQ(r, (std::vector<std::string>{
                   "c=Integer(90000) ca=Integer(90000) hi=Integer(299) lo=Integer(0) "
                   "m=Float(149.5) s=Integer(13455000) "}));
  // Grouped, through a filter and an UNWIND.
  EXPECT_EQ(rows("MATCH (a:Y), (b:Y) WHERE b.n < 100 UNWIND [1, 2] AS k "
                 "RETURN k, count(*) AS c",
                 kSmallBudget),
            (std::vector<std::string>{"c=Integer(30000) k=Integer(1) ",
                                      "c=Integer(30000) k=Integer(2) "}));
}

// Runs `fn` as the loop of a query whose cancellation flag is already set.
template <class F>
auto cancelled_run(F fn) {
  QueryContext context{make_cancel_flag(), std::nullopt};
  context.cancel->store(true);
  QueryContextScope scope(context);
  return fn();
}

using exec_test::parse_expr;

TEST(Interruption, expression_loops_stop_once_the_query_is_cancelled) {
  // Literal lists: the only check on the way is the loop's own.
  for (const char* text : {
           "reduce(s = 0, x IN [1, 2, 3] | s + x)",
           "[x IN [1, 2, 3] | x * 2]",
           "[x IN [1, 2, 3] WHERE x > 1]",
           "any(x IN [1, 2, 3] WHERE x > 5)",
           "range(1, 10)",
           "'abc' + 'def'",
           "[1, 2] + [3]",
       }) {
    SCOPED_TRACE(text);
    const Expr e = parse_expr(text);
    auto r = cancelled_run([&] { return evaluate(e, Row(), Params()); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, EvalErrorKind::Cancelled);
    EXPECT_EQ(QueryError::from_eval(r.error()).kind(), QueryErrorKind::Cancelled);
    // Not cancelled, the same expression answers.
    EXPECT_TRUE(evaluate(e, Row(), Params()).has_value());
  }
}

TEST(Interruption, sorting_and_grouping_stop_once_the_query_is_cancelled) {
  Rows rows;
  for (int64_t i = 0; i < 5000; ++i) rows.push_back(Row{{"x", RuntimeValue::integer(5000 - i)}});
  const Expr key = parse_expr("x");
  const SortKeySpec spec{&key, false};
  Rows sorted = rows;
  auto s = cancelled_run([&] { return sort_rows(sorted, std::span(&spec, 1), Params()); });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), QueryErrorKind::Cancelled);
  auto t = cancelled_run([&] { return top_n_rows(rows, std::span(&spec, 1), Params(), 10); });
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), QueryErrorKind::Cancelled);

  const GroupItem group{&key, "x"};
  const AggOutput count{"c", AggregateSpec{}};
  auto g = cancelled_run(
      [&] { return aggregate_rows(rows, std::span(&group, 1), std::span(&count, 1), Params()); });
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().kind(), QueryErrorKind::Cancelled);
  const AggOutput collect{"l", AggregateSpec{AggKind::Collect, &key}};
  auto c =
      cancelled_run([&] { return aggregate_rows(rows, {}, std::span(&collect, 1), Params()); });
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), QueryErrorKind::Cancelled);
}

TEST(QueryMemory, value_checks_count_what_the_query_holds) {
  QueryMemoryScope scope(1000);
  EXPECT_FALSE(check_value_fits(1000).has_value());
  QueryMemoryCharge held;
  held.add(600);
  EXPECT_FALSE(check_value_fits(400).has_value());
  EXPECT_EQ(check_value_fits(401), fill(kQueryMemoryExceeded, {dec(uint64_t{1000})}));
  // A size that overflows the sum never fits.
  EXPECT_TRUE(check_value_fits(UINT64_MAX).has_value());
  held.release();
  EXPECT_FALSE(check_value_fits(1000).has_value());
}

TEST(QueryMemory, rows_growth_charges_appended_rows_until_it_goes) {
  QueryMemoryScope scope(uint64_t{1} << 30);
  Rows rows(RowsGrowth::kRowsPerCheck - 1, Row{{"x", RuntimeValue::integer(1)}});
  {
    RowsGrowth growth;
    ASSERT_TRUE(growth.note(rows).has_value());
    EXPECT_EQ(query_memory_in_use(), 0u);  // not yet a batch
    rows.push_back(rows.back());
    ASSERT_TRUE(growth.note(rows).has_value());
    EXPECT_EQ(query_memory_in_use(), RowsGrowth::kRowsPerCheck * approximate_row_bytes(rows[0]));
  }
  EXPECT_EQ(query_memory_in_use(), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
