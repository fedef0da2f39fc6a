// The per-query memory budget and the interruption checks of long loops:
// queries whose held state grows with their input end with the budget's
// error under a small budget and answer under a large one; aggregates that
// need no rows answer over inputs far larger than the budget; every loop
// that can run long stops once the query is cancelled.
#include "query/exec/query_memory.h"

#include <gtest/gtest.h>

#include <functional>

#include "exec_test_util.h"
#include "query/exec/aggregate.h"
#include "query/exec/expr.h"
#include "query/exec/factor.h"
#include "query/exec/sort.h"
#include "query/procedures/algo.h"
#include "query/procedures/dispatch.h"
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

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The factorized executor's results, joins and expansions count against
// the budget as they grow, not only once an operator has finished.
TEST_F(QueryMemoryTest, factorized_runs_stop_with_the_budget_error_and_fit_under_a_large_one) {
  const MapEnv factorize{{"TAVRIN_FACTORIZE", "1"}};
  const MapEnv wcoj{{"TAVRIN_WCOJ", "1"}, {"TAVRIN_FACTORIZE", "1"}};
  // A complete digraph with many triangles: a multiway join's rows.
  QueryGraph k(11);
  constexpr uint64_t kK = 40;
  for (uint64_t i = 0; i < kK; ++i) k.add_node(i, "K");
  for (uint64_t i = 0; i < kK; ++i)
    for (uint64_t j = 0; j < kK; ++j)
      if (i != j) k.add_edge("E", i, j);
  k.commit();
  const std::string triangle = "MATCH (a:K)-[:E]->(b:K)-[:E]->(c:K)-[:E]->(a) ";
  struct Case {
    const char* what;
    QueryGraph* g;
    const MapEnv* env;
    std::string query, fitting;
    std::vector<std::string> answer;
  };
  const std::string dense = "(a:D {n: " + std::to_string(kYNodes) + "})";
  const std::vector<Case> cases = {
      {"cartesian product",
       graph,
       &factorize,
       "MATCH (a:Y), (b:Y) RETURN a, b",
       "MATCH (a:Y), (b:Y) RETURN count(*) AS c",
       {"c=Integer(90000) "}},
      {"variable-length expansion",
       graph,
       &factorize,
       "MATCH " + dense + "-[:E*1..5]->(b) RETURN b",
       "MATCH " + dense + "-[:E*1..2]->(b) RETURN count(*) AS c",
       {"c=Integer(132) "}},
      {"multiway join",
       &k,
       &wcoj,
       triangle + "RETURN a, b, c",
       triangle + "RETURN count(*) AS c",
       {"c=Integer(59280) "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      QueryMemoryScope scope(kSmallBudget);
      const auto small = c.g->factor_rows(c.query, *c.env);
      EXPECT_TRUE(is_budget_error(small)) << (small.empty() ? "no rows" : small[0]);
    }
    QueryMemoryScope scope(kLargeBudget);
    EXPECT_EQ(c.g->factor_rows(c.fitting, *c.env), c.answer);
  }
  // The triangles are the multiway join's, which stops while it finds them
  // (run alone here: no later flattening of its rows is on the way).
  LogicalPlan plan;
  k.factor_rows(triangle + "RETURN count(*) AS c", wcoj, &plan);
  const ops::MultiwayJoin* join = nullptr;
  std::function<void(const LogicalPlan&)> walk = [&](const LogicalPlan& p) {
    if (p.is<ops::MultiwayJoin>()) join = &p.as<ops::MultiwayJoin>();
    for (const LogicalPlan* c : p.children()) walk(*c);
  };
  walk(plan);
  ASSERT_NE(join, nullptr);
  SnapshotQueryReads reads(k.snapshot());
  QueryMemoryScope scope(kSmallBudget);
  auto found = walker::execute_multiway_join_factor(join->vars, join->edges, join->ordering, reads,
                                                    join->pattern_rels_out);
  ASSERT_FALSE(found.has_value());
  EXPECT_NE(found.error().to_string().find(fill(kQueryMemoryExceeded, {dec(kSmallBudget)})),
            std::string::npos);
  // Its loops stop once the query is cancelled.
  QueryContext context{make_cancel_flag(), std::nullopt};
  context.cancel->store(true);
  QueryContextScope cancelled(context);
  auto stopped = walker::execute_multiway_join_factor(join->vars, join->edges, join->ordering,
                                                      reads, join->pattern_rels_out);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), QueryErrorKind::Cancelled);
}

TEST_F(QueryMemoryTest, a_factorized_product_or_expansion_stops_while_it_grows) {
  // Called directly: the executor's check of each finished result is not
  // on the way, only the loops' own.
  QueryMemoryScope scope(kSmallBudget);
  Rows side(kYNodes);
  for (uint64_t i = 0; i < kYNodes; ++i)
    side[i].insert_or_assign("v" + std::to_string(i % 2), RuntimeValue::integer(int64_t(i)));
  auto product = factor::cross_product(factor::from_rows(side), factor::from_rows(side));
  ASSERT_FALSE(product.has_value());
  EXPECT_NE(product.error().to_string().find(fill(kQueryMemoryExceeded, {dec(kSmallBudget)})),
            std::string::npos);

  SnapshotQueryReads reads(graph->snapshot());
  walker::ExpandArgs args;
  args.source = "a";
  args.target = "b";
  args.length = ResolvedRange{1, 5};
  Rows start;
  auto a = reads.lookup_node_by_id(testing::node(kYNodes));
  ASSERT_TRUE(a.has_value() && a->has_value());
  start.push_back(Row{{"a", RuntimeValue::node(NodeValue::from_view(**a))}});
  auto expanded = walker::execute_expand_factor(factor::from_rows(start), args, reads);
  ASSERT_FALSE(expanded.has_value());
  EXPECT_NE(expanded.error().to_string().find(fill(kQueryMemoryExceeded, {dec(kSmallBudget)})),
            std::string::npos);
}

// A count over paths folds them as they come: a long chain's paths, held
// together, would take many times the budget.
TEST(QueryMemory, a_count_over_variable_length_paths_holds_no_path_rows) {
  QueryGraph chain(13);
  constexpr uint64_t kChain = 400;
  for (uint64_t i = 0; i < kChain; ++i) chain.add_node(i, "C");
  for (uint64_t i = 0; i + 1 < kChain; ++i) chain.add_edge("N", i, i + 1);
  chain.commit();
  const std::string from = "MATCH p = (a:C {n: 0})-[:N*1..1000]->(b) ";
  QueryMemoryScope scope(kSmallBudget);
  EXPECT_EQ(chain.rows(from + "RETURN count(p) AS c, max(length(p)) AS m"),
            (std::vector<std::string>{"c=Integer(399) m=Integer(399) "}));
  // Kept as rows, the same paths pass the budget.
  const auto kept = chain.rows(from + "RETURN p");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find(fill(kQueryMemoryExceeded, {dec(kSmallBudget)})), std::string::npos);
}

// An algorithm's projection and its per-node arrays count against the
// budget: both are sized by the graph, not by the rows asked for.
TEST_F(QueryMemoryTest, algorithm_projections_and_results_count_against_the_budget) {
  const std::string call = "CALL algo.degree() YIELD node_id RETURN count(*) AS c";
  const std::string all = "c=Integer(" + std::to_string(kYNodes + kDenseNodes) + ") ";
  EXPECT_EQ(rows(call, kLargeBudget), (std::vector<std::string>{all}));
  // The projection fits; the arrays and rows of every node do not.
  const auto r = rows(call, 100'000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find(fill(kQueryMemoryExceeded, {dec(uint64_t{100'000})})), std::string::npos)
      << r[0];
  // The projection alone passes a smaller budget while it is built.
  SnapshotQueryReads reads(graph->snapshot());
  ASSERT_NE(reads.storage_snapshot(), nullptr);
  QueryMemoryScope scope(20'000);
  QueryMemoryCharge held;
  auto g = build_graph_projection(*reads.storage_snapshot(), ProjectionOptions{}, held);
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().to_string().find(fill(kQueryMemoryExceeded, {dec(uint64_t{20'000})})),
            std::string::npos);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(Interruption, the_schema_walk_over_written_nodes_stops_once_the_query_is_cancelled) {
  QueryGraph g(17);
  for (uint64_t i = 0; i < 5000; ++i) g.add_node(i, "W");
  g.commit();
  LogicalPlan plan = plan_test::lowered("CALL db.schema.visualization()");
  const ops::CallProcedure* call = nullptr;
  std::function<void(const LogicalPlan&)> walk = [&](const LogicalPlan& p) {
    if (p.is<ops::CallProcedure>()) call = &p.as<ops::CallProcedure>();
    for (const LogicalPlan* c : p.children()) walk(*c);
  };
  walk(plan);
  ASSERT_NE(call, nullptr);
  SnapshotQueryReads reads(g.snapshot());
  ASSERT_TRUE(catalog_procedure(*call, reads).has_value());
  QueryContext context{make_cancel_flag(), std::nullopt};
  context.cancel->store(true);
  QueryContextScope cancelled(context);
  auto stopped = catalog_procedure(*call, reads);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), QueryErrorKind::Cancelled);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// A factorized hash join holds its build side's rows and table while it
// probes: they count, so a budget that the rows alone fit can still fail.
TEST_F(QueryMemoryTest, a_factorized_hash_join_counts_its_build_side) {
  const MapEnv factorize{{"TAVRIN_FACTORIZE", "1"}};
  const std::string q = "MATCH (a:Y), (b:Y) WHERE a.n = b.n RETURN count(*) AS c";
  LogicalPlan plan;
  {
    QueryMemoryScope scope(100'000);
    const auto r = graph->factor_rows(q, factorize, &plan);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find(fill(kQueryMemoryExceeded, {dec(uint64_t{100'000})})), std::string::npos)
        << r[0];
  }
  bool joined = false;
  std::function<void(const LogicalPlan&)> walk = [&](const LogicalPlan& p) {
    joined |= p.is<ops::HashJoin>();
    for (const LogicalPlan* c : p.children()) walk(*c);
  };
  walk(plan);
  EXPECT_TRUE(joined);
  QueryMemoryScope scope(kLargeBudget);
  EXPECT_EQ(graph->factor_rows(q, factorize),
            (std::vector<std::string>{"c=Integer(" + std::to_string(kYNodes) + ") "}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
