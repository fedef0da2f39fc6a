/*
 * Feeds one small hand-made set of planner statistics to the selectivity and cardinality
 * estimators and compares the answers with figures that can be worked out by hand. The checks
 * climb from single predicates, through rows per value and group counts, to whole plans. Plans
 * come either from query text, lowered by rows_of, or from operators put together directly where a
 * test needs control over their inputs. The last test follows the same estimates into total work
 * and the verbose plan text.
 */
#include "query/plan/optimize/cost/cardinality.h"

#include <gtest/gtest.h>

#include <cmath>

#include "plan_test_util.h"
#include "query/plan/optimize/cost/selectivity.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::expr_of;
using plan_test::lowered;

// The expectations below are derived from these numbers, so changing one moves several tests at
// once. For example 50 distinct ages give an equality 1/50 = 0.02, and 1000 nodes at 0.02 give the
// 20 rows of the filtered scan.
PlannerStatistics synthetic() {
  PlannerStatistics s;
  auto& n = s.labels["N"];
  n.name = "N";
  n.node_count = 1000;
  PropertyStatistics age;
  age.distinct_count = 50;
  age.min = PredicateScalar::int64(0);
  age.max = PredicateScalar::int64(100);
  // The null share is taken from these two counts, 30 / (30 + 70) = 0.3, and not from the node
  // count of 1000.
  age.null_count = 30;
  age.non_null_count = 70;
  n.properties["age"] = age;
  PropertyStatistics x;
  x.distinct_count = 2;
  // Equal bounds make a range of width zero, which a range estimate cannot divide by: x <= 7 must
  // still give 1 and x < 3 must give 0.
  x.min = PredicateScalar::int64(7);
  x.max = PredicateScalar::int64(7);
  n.properties["x"] = x;
  PropertyStatistics name;
  // String bounds offer no distance to interpolate over, so n.name < 'm' is expected to fall back
  // to 0.33 although both bounds are known.
  name.min = PredicateScalar::utf8("a");
  name.max = PredicateScalar::utf8("z");
  n.properties["name"] = name;
  PropertyStatistics u;
  u.unique = true;
  s.labels["Empty"] = LabelStatistics{"Empty", 0, {{"u", u}}};
  s.labels["Q"] = LabelStatistics{"Q", 250, {}};
  auto& t = s.edge_types["T"];
  t.name = "T";
  t.edge_count = 3000;
  t.avg_out_degree = 3;
  t.avg_in_degree = 1.5;
  s.total_nodes = 1000;
  return s;
}

TEST(Selectivity, predicates_against_statistics_and_defaults) {
  PlannerStatistics s = synthetic();
  BindingsMap bound{{"n", VariableBinding{"N", std::nullopt}}};
  SelectivityContext ctx = build_selectivity_context(s, bound);
  // With no binding for n the estimator cannot tell which label's statistics apply, so the same
  // predicates drop to defaults such as 0.1 for an equality.
  SelectivityContext none = build_selectivity_context(s, {});
  struct Case {
    const char* expr;
    const SelectivityContext* ctx;
    double want;
  };
  // Worked examples: 10 < n.age is read as n.age > 10, so (100 - 10) / 100 = 0.9. The IN list has
  // three elements over two distinct values, and 3/2 is capped at 1, while without statistics it
  // is 3 * 0.1. AND multiplies, 0.02 * 0.5 = 0.01; OR gives 0.02 + 0.5 - 0.01 = 0.51; XOR gives
  // 0.1 + 0.5 - 2 * 0.05 = 0.5.
  const Case cases[] = {
      {"n.age = 42", &ctx, 0.02},
      {"n.age <> 42", &ctx, 0.98},
      {"n.age = 42", &none, 0.1},
      {"n.age <> 42", &none, 0.9},
      {"42 = n.age", &ctx, 0.02},
      {"10 < n.age", &ctx, 0.9},
      {"n.age < 25", &ctx, 0.25},
      {"n.age >= 25", &ctx, 0.75},
      {"n.age < -5", &ctx, 0.0},
      {"n.age > 500", &ctx, 0.0},
      {"n.x <= 7", &ctx, 1.0},
      {"n.x < 3", &ctx, 0.0},
      {"n.name < 'm'", &ctx, 0.33},
      {"n.age < 'm'", &ctx, 0.33},
      {"n.age = $p", &ctx, 0.1},
      {"n.age = null", &ctx, 0.1},
      {"n.x IN [1, 2, 3]", &ctx, 1.0},
      {"n.x IN [1, 2, 3]", &none, 0.3},
      {"n.x IN $list", &ctx, 0.5},
      {"n.age IS NULL", &ctx, 0.3},
      {"n.age IS NOT NULL", &ctx, 0.7},
      {"n.x IS NULL", &ctx, 0.05},
      {"n.x IS NOT NULL", &ctx, 0.95},
      {"n.age = 42 AND n.k", &ctx, 0.01},
      {"n.age = 42 OR n.k", &ctx, 0.51},
      {"n.age < 10 XOR n.k", &ctx, 0.5},
      {"NOT true", &ctx, 0.0},
      {"-n.x", &ctx, 0.5},
      {"true", &ctx, 1.0},
      {"null", &ctx, 0.0},
      {"n:Q", &ctx, 0.25},
      {"n:Unknown", &ctx, 1.0},
      {"n.s STARTS WITH 'a'", &ctx, 0.1},
      {"n.a =~ 'x'", &ctx, 0.5},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(predicate_selectivity(expr_of(c.expr), *c.ctx), c.want, 1e-9) << c.expr;
  // n:Q is normally 250 / 1000. With a total of zero there is nothing to divide by, and the
  // predicate is expected to keep all rows.
  PlannerStatistics no_nodes = s;
  no_nodes.total_nodes = 0;
  EXPECT_EQ(predicate_selectivity(expr_of("n:Q"), build_selectivity_context(no_nodes, bound)), 1.0);
}

TEST(Selectivity, rows_per_value_and_group_counts) {
  PlannerStatistics s = synthetic();
  // The numerator is the 70 non-null values, not the 1000 nodes of the label.
  EXPECT_DOUBLE_EQ(rows_per_value(s, "N", "age"), 70.0 / 50.0);
  EXPECT_DOUBLE_EQ(rows_per_value(s, "Empty", "u"), 0.0);
  // The lookup variant does not go below one row here, where the plain one gives 0 for the empty
  // label.
  EXPECT_DOUBLE_EQ(lookup_rows_per_value(s, "Empty", "u"), 1.0);
  EXPECT_DOUBLE_EQ(rows_per_value(s, "Nope", "u"), 0.0);
  EXPECT_DOUBLE_EQ(lookup_rows_per_value(s, "", "age"), 1.4);
  BindingsMap b{{"n", VariableBinding{"N", std::nullopt}},
                {"r", VariableBinding{std::nullopt, std::vector<std::string>{"T", "Nope"}}}};
  Expr age = expr_of("n.age"), r = expr_of("r"), k = expr_of("n.k");
  EXPECT_EQ(key_distinct_count(age, s, b), std::make_pair(true, 50.0));
  // Edge counts add up over the types of the binding; T brings 3000 and the unknown type brings
  // nothing.
  EXPECT_EQ(key_distinct_count(r, s, b), std::make_pair(true, 3000.0));
  EXPECT_FALSE(key_distinct_count(k, s, b).first);
  // A key without statistics is sized as rows to the power 0.7, about 126 groups for 1000 rows.
  EXPECT_NEAR(group_count_estimate({&k}, s, b, 1000), std::pow(1000, 0.7), 1e-9);
  EXPECT_DOUBLE_EQ(group_count_estimate({&k}, s, b, 0), 0);
  // Once one key has a known count, the unknown key beside it adds no factor: the answer stays at
  // the 50 ages.
  EXPECT_DOUBLE_EQ(group_count_estimate({&age, &k}, s, b, 1000), 50);
}

double rows_of(std::string_view query, const PlannerStatistics& s) {
  return estimate_cardinality(lowered(query), s).rows;
}

TEST(Cardinality, operator_estimates) {
  PlannerStatistics s = synthetic();
  PlannerStatistics empty;
  struct Case {
    const char* query;
    const PlannerStatistics* stats;
    double want;
  };
  // Expansions multiply the 250 Q nodes by the average degree of their direction: 250 * 3 = 750
  // outwards and 250 * 1.5 = 375 inwards. The path of one to three hops is sized by its longest
  // length, 3 * 3 * 3 = 27 per start node. Nested UNWINDs multiply, 3 * 4 = 12, and a list known
  // only at run time counts as 5.
  const Case cases[] = {
      {"MATCH (n:N) RETURN n", &s, 1000},
      {"MATCH (n:Unknown) RETURN n", &s, 0},
      {"MATCH (n) RETURN n", &s, 1000},
      {"MATCH (n:N) WHERE n.age = 1 RETURN n", &s, 20},
      {"MATCH (n:Q)-[:T]->(m) RETURN m", &s, 750},
      {"MATCH (n:Q)<-[:T]-(m) RETURN m", &s, 375},
      {"MATCH (n:Q)-[:U|V]->(m) RETURN m", &s, 1000},
      {"MATCH (n:Q)-->(m) RETURN m", &s, 750},
      {"MATCH (n)-->(m) RETURN m", &empty, 0},
      {"MATCH (n:Q)-[:T*1..3]->(m) RETURN m", &s, 250 * 27},
      {"UNWIND [1, 2, 3] AS x UNWIND [1, 2, 3, 4] AS y RETURN x", &s, 12},
      {"UNWIND null AS x RETURN x", &s, 0},
      {"UNWIND $l AS x RETURN x", &s, 5},
      {"MATCH (n:Q) RETURN n SKIP 5 LIMIT 10", &s, 10},
      {"MATCH (n:Q) CREATE (m:N) RETURN m", &s, 0},
      {"MATCH (n:Q) RETURN count(*)", &s, 1},
  };
  for (const auto& c : cases) EXPECT_NEAR(rows_of(c.query, *c.stats), c.want, 1e-9) << c.query;
}

TEST(Cardinality, joins_unions_semi_joins_and_multiway) {
  PlannerStatistics s = synthetic();
  // UNION: max + half the min; UNION ALL: the sum.
  ops::Union u{plan_box(ops::NodeScan{"n", "N", {}, std::nullopt}),
               plan_box(ops::NodeScan{"n", "Q", {}, std::nullopt}), false};
  EXPECT_NEAR(estimate_cardinality(u, s).rows, 1125, 1e-9);
  u.all = true;
  EXPECT_NEAR(estimate_cardinality(u, s).rows, 1250, 1e-9);
  EXPECT_NEAR(
      estimate_cardinality(ops::Distinct{plan_box(lowered("MATCH (n:N) RETURN n"))}, s).rows,
      std::pow(1000, 0.7), 1e-9);

  // A hash join of 1000 and 250 rows on n.age (50 values) and m: 1000 * 250 / 250.
  ops::HashJoin j;
  j.on.push_back({expr_of("n.age"), expr_of("m")});
  j.left = plan_box(ops::NodeScan{"n", "N", {}, std::nullopt});
  j.right = plan_box(ops::NodeScan{"m", "Q", {}, std::nullopt});
  EXPECT_NEAR(estimate_cardinality(j, s).rows, 1000.0, 1e-9);
  // The smaller estimate moves to the left, 250 rows before 1000. The two sides of each key pair
  // have to swap along with the inputs, or the keys would be evaluated against the wrong side.
  LogicalPlan ordered = order_hash_join_inputs(j, s);
  const auto& oj = ordered.as<ops::HashJoin>();
  EXPECT_EQ(oj.left->as<ops::NodeScan>().alias, "m");
  EXPECT_EQ(oj.on[0].left, expr_of("m"));
  EXPECT_EQ(oj.on[0].right, expr_of("n.age"));
  // Equal estimates keep the order.
  ops::HashJoin same = j;
  same.right = plan_box(ops::NodeScan{"m", "N", {}, std::nullopt});
  EXPECT_EQ(order_hash_join_inputs(same, s), LogicalPlan(same));

  // Semi joins: a subquery estimating more rows than the input keeps them all.
  ops::HashSemiJoin semi;
  semi.left = plan_box(ops::NodeScan{"m", "Q", {}, std::nullopt});
  semi.right = plan_box(ops::NodeScan{"n", "N", {}, std::nullopt});
  EXPECT_DOUBLE_EQ(estimate_cardinality(semi, s).rows, 250);
  // The anti join keeps what the semi join drops, so 250 kept rows turn into 0.
  semi.anti = true;
  EXPECT_DOUBLE_EQ(estimate_cardinality(semi, s).rows, 0);

  // A triangle of three types of 1000 edges each: 1000^1.5, capped by node counts.
  PlannerStatistics tri;
  for (const char* t : {"A", "B", "C"}) tri.edge_types[t] = EdgeTypeStatistics{t, {}, {}, 1000};
  ops::MultiwayJoin m;
  m.vars = {JoinVariable{"a", {}, std::nullopt}, JoinVariable{"b", {}, std::nullopt},
            JoinVariable{"c", {}, std::nullopt}};
  m.edges = {JoinEdge{{"A"}, 0, 1}, JoinEdge{{"B"}, 1, 2}, JoinEdge{{"C"}, 2, 0}};
  m.ordering = {0, 1, 2};
  EXPECT_NEAR(estimate_cardinality(m, tri).rows, std::pow(1000, 1.5), 1e-6);
  tri.labels["P"] = LabelStatistics{"P", 10, {}};
  // With ten P nodes per variable there are at most 10 * 10 * 10 = 1000 bindings, below the 31623
  // or so that the edge counts allow.
  for (auto& v : m.vars) v.label = "P";
  EXPECT_NEAR(estimate_cardinality(m, tri).rows, 1000, 1e-9);
}

TEST(Cardinality, total_work_and_explain_verbose_lines) {
  PlannerStatistics s = synthetic();
  LogicalPlan p =
      ops::Filter{expr_of("n.age = 1"), plan_box(ops::NodeScan{"n", "N", {}, std::nullopt})};
  // Work sums the rows over the operators of the plan: 1000 from the scan and 20 from the filter.
  EXPECT_DOUBLE_EQ(total_work(estimate_cardinality(p, s)), 1020);
  auto lines = render_plan_verbose(p, explain_sources(s));
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  EXPECT_NE(text.find("(est=20"), std::string::npos) << text;
  EXPECT_NE(text.find("(est=1000"), std::string::npos) << text;
  EXPECT_EQ(text.find("no stats"), std::string::npos) << text;
  // A scan of a label without statistics has to be marked in the text, so that its estimate is not
  // mistaken for a measured one.
  LogicalPlan unknown = ops::NodeScan{"n", "Unknown", {}, std::nullopt};
  std::string other;
  for (const auto& l : render_plan_verbose(unknown, explain_sources(s))) other += l + "\n";
  EXPECT_NE(other.find("no stats"), std::string::npos) << other;
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
