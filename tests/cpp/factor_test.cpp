// Factorized execution: the result arena and its operations, the leapfrog
// helpers, and the factorized executor against the operator executor and
// against brute force for the multiway join.
#include "query/exec/factor.h"

#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "fake_snapshot.h"
#include "storage/query_limits.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using exec_test::I;
using testing::QueryGraph;

std::string show(const Rows& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += "{";
    for (const auto& [k, v] : r) out += k + ":" + v.debug_string() + " ";
    out += "}";
  }
  return out;
}

TEST(FactorizedResult, flatten_wrap_and_cross_product) {
  EXPECT_EQ(show(factor::flatten(FactorizedResult::unit())), "{}");
  EXPECT_EQ(factor::flatten(factor::from_rows({})).size(), 0u);
  // A child rebinding a name of its parent wins.
  FactorizedResult r = FactorizedResult::unit();
  auto a = std::make_shared<const std::string>("a");
  const uint32_t child = r.append({FactorBinding{I(2), a}}, 0);
  r.tuples[0].bindings.push_back(FactorBinding{I(1), a});
  r.leaves = {child};
  EXPECT_EQ(show(factor::flatten(r)), "{a:Integer(2) }");
  // Cross product: left-major, the left value of a shared name.
  auto left = factor::from_rows({Row{{"a", I(1)}, {"x", I(10)}}, Row{{"a", I(2)}}});
  auto right = factor::from_rows({Row{{"b", I(3)}, {"x", I(99)}}, Row{{"b", I(4)}}});
  auto cp = factor::cross_product(std::move(left), std::move(right));
  ASSERT_TRUE(cp.has_value());
  EXPECT_EQ(show(factor::flatten(*cp)),
            "{a:Integer(1) b:Integer(3) x:Integer(10) }{a:Integer(1) b:Integer(4) x:Integer(10) }"
            "{a:Integer(2) b:Integer(3) x:Integer(99) }{a:Integer(2) b:Integer(4) }");
  // An empty side gives no row; the row cap is tested before building.
  auto empty = factor::cross_product(factor::from_rows({Row{{"a", I(1)}}}), factor::from_rows({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->leaves.empty());
  RowCapScope cap(5);
  auto rows = [](int n) {
    Rows out(n);
    for (int i = 0; i < n; ++i) out[i].insert_or_assign("v", I(i));
    return out;
  };
  EXPECT_FALSE(factor::cross_product(factor::from_rows(rows(2)), factor::from_rows(rows(3))));
  EXPECT_TRUE(factor::cross_product(factor::from_rows(rows(2)), factor::from_rows(rows(2))));
}

TEST(Leapfrog, intersection_and_union_of_sorted_lists) {
  auto ids = [](std::initializer_list<uint8_t> v) {
    std::vector<NodeId> out;
    for (uint8_t n : v) out.push_back(exec_test::node_id(n));
    return out;
  };
  EXPECT_EQ(leapfrog_intersect(
                {ids({1, 3, 5, 7, 9, 40, 41}), ids({3, 4, 9, 41}), ids({0, 3, 9, 41, 50})}),
            ids({3, 9, 41}));
  EXPECT_EQ(leapfrog_intersect({ids({1, 2}), ids({3, 4})}), ids({}));
  EXPECT_EQ(leapfrog_intersect({ids({1, 2}), ids({})}), ids({}));
  EXPECT_EQ(leapfrog_intersect({ids({2, 5})}), ids({2, 5}));
  EXPECT_EQ(merge_partner_lists({ids({1, 4, 4, 9}), ids({2, 4}), ids({})}), ids({1, 2, 4, 9}));
}

// The same queries through both executors: only the differences listed in
// factor.h may show, and none of them occurs in these queries.
TEST(FactorizedExecutor, gives_the_operator_executors_rows) {
  const MapEnv plain;
  const MapEnv wcoj{{"TAVRIN_WCOJ", "1"}, {"TAVRIN_FACTORIZE", "1"}};
  const std::vector<std::string> queries = {
      "MATCH (a:A)-[:KNOWS]->(b) RETURN a, b",
      "MATCH (a)-[r:KNOWS|LIKES]-(b:B) RETURN a, r, b",
      "MATCH (a:A)-[:KNOWS*1..3]->(b) RETURN a, b",
      "MATCH (a:A)-[:KNOWS*0..2]->(b) RETURN DISTINCT b",
      "MATCH (a)-[:KNOWS]->(b)-[:LIKES]->(c) WHERE a <> c RETURN a, b, c",
      "MATCH (a:A) OPTIONAL MATCH (a)-[r:LIKES]->(b) RETURN a, r, b",
      "MATCH (a:A), (b:B) RETURN a, b",
      "MATCH (a)-[:KNOWS]->(b) RETURN b, count(*) AS c",
      "MATCH (a)-[:KNOWS]->(b) RETURN a, b ORDER BY a.n, b.n LIMIT 4",
      "MATCH (a)-[:KNOWS]->(b) WITH a, count(b) AS d MATCH (a)<-[:LIKES]-(c) RETURN a, d, c",
      "MATCH (a:A)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) RETURN a, b, c",
      "MATCH (a:A)-[:KNOWS]->(b)-[:LIKES]->(c)<-[:KNOWS]-(a) RETURN a, b, c",
      "MATCH p = (a:A)-[:KNOWS*1..2]->(b) RETURN p",
      "MATCH (a:A) WHERE (a)-[:KNOWS]->() RETURN a",
  };
  for (uint64_t seed : {31, 32}) {
    QueryGraph g(seed);
    g.random(9, 30);
    g.commit();
    for (int stage = 0; stage < 2; ++stage) {
      for (const auto& q : queries) {
        const auto want = g.rows(q);
        ASSERT_FALSE(!want.empty() && want[0].rfind("ERR:", 0) == 0) << q << want[0];
        EXPECT_EQ(g.factor_rows(q, plain), want) << q;
        EXPECT_EQ(g.factor_rows(q, wcoj), want) << q << " (multiway join allowed)";
      }
      g.flush();
    }
  }
}

TEST(MultiwayJoin, triangles_and_parallel_types_match_brute_force) {
  QueryGraph g(41);
  g.random(12, 70);
  // One A-B-A triangle with a parallel LIKES edge on its first side.
  g.add_node(20, "A");
  g.add_node(21, "B");
  g.add_node(22, "A");
  g.add_edge("KNOWS", 20, 21);
  g.add_edge("LIKES", 20, 21);
  g.add_edge("KNOWS", 21, 22);
  g.add_edge("KNOWS", 22, 20);
  g.add_edge("KNOWS", 20, 20);
  g.commit();
  const MapEnv wcoj{{"TAVRIN_WCOJ", "1"}, {"TAVRIN_FACTORIZE", "1"}};
  // Directed triangles, counted by brute force over choices of three
  // different relationships (a self-loop cannot close a triangle alone).
  for (const auto& types :
       {std::vector<std::string>{"KNOWS"}, std::vector<std::string>{"KNOWS", "LIKES"}}) {
    std::vector<std::string> want;
    for (const auto& [a, la] : g.nodes) {
      if (la != "A") continue;
      for (const auto& [b, lb] : g.nodes)
        for (const auto& [c, lc] : g.nodes)
          for (const auto& t1 : types)
            if (lb == "B" && lc == "A")
              for (const auto& t2 : types)
                for (const auto& t3 : types) {
                  const testing::ModelEdge e1{t1, a, b}, e2{t2, b, c}, e3{t3, c, a};
                  if (!g.edges.contains(e1) || !g.edges.contains(e2) || !g.edges.contains(e3))
                    continue;
                  if (e1 == e2 || e2 == e3 || e1 == e3) continue;
                  want.push_back("a=n" + std::to_string(a) + " b=n" + std::to_string(b) + " c=n" +
                                 std::to_string(c) + " ");
                }
    }
    std::sort(want.begin(), want.end());
    EXPECT_FALSE(want.empty());
    LogicalPlan plan;
    std::string t = types[0];
    if (types.size() > 1) t += "|" + types[1];
    const std::string q =
        "MATCH (a:A)-[:" + t + "]->(b:B)-[:" + t + "]->(c:A)-[:" + t + "]->(a) RETURN a, b, c";
    EXPECT_EQ(g.factor_rows(q, wcoj, &plan), want);
    bool joined = false;
    std::function<void(const LogicalPlan&)> walk = [&](const LogicalPlan& p) {
      joined |= p.is<ops::MultiwayJoin>();
      for (const LogicalPlan* c : p.children()) walk(*c);
    };
    walk(plan);
    EXPECT_TRUE(joined) << "the optimizer planned no MultiwayJoin for " << q;
    EXPECT_EQ(g.rows(q), want);
  }
}

TEST(MultiwayJoin, guards) {
  QueryGraph g(42);
  g.random(4, 6);
  g.commit();
  SnapshotQueryReads reads(g.snapshot());
  std::vector<JoinVariable> vars{{"a", {}, std::nullopt}, {"b", {}, std::string("A")}};
  std::vector<JoinEdge> edges{{{"KNOWS"}, 0, 1, Direction::Outgoing, std::nullopt}};
  auto r = walker::execute_multiway_join_factor({}, {}, {7}, reads);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(factor::flatten(*r).size(), 1u);
  r = walker::execute_multiway_join_factor(vars, edges, {0}, reads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            QueryError::runtime(fill(kMultiwayOrderingLength, {"1", "2"})).to_string());
  r = walker::execute_multiway_join_factor(vars, edges, {0, 1}, reads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), QueryError::runtime(fill(kMultiwayNoLabel, {"a"})).to_string());
  r = walker::execute_multiway_join_factor(vars, edges, {0, 9}, reads);
  ASSERT_FALSE(r.has_value());  // an index outside vars is refused, not read
  // A self-loop would close a triangle on one node by using itself three
  // times: no match, since each relationship is bound once.
  QueryGraph loop(43);
  loop.add_node(1, "A");
  loop.add_node(2, "A");
  loop.add_edge("T", 1, 1);
  loop.add_edge("T", 1, 2);
  loop.add_edge("T", 2, 1);
  loop.commit();
  SnapshotQueryReads loop_reads(loop.snapshot());
  std::vector<JoinVariable> tri{
      {"a", {}, std::string("A")}, {"b", {}, std::string("A")}, {"c", {}, std::string("A")}};
  const std::string rels = "  rels";
  std::vector<JoinEdge> cycle{{{"T"}, 0, 1, Direction::Outgoing, rels},
                              {{"T"}, 1, 2, Direction::Outgoing, rels},
                              {{"T"}, 2, 0, Direction::Outgoing, rels}};
  auto t = walker::execute_multiway_join_factor(tri, cycle, {0, 1, 2}, loop_reads);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(loop.texts(factor::flatten(*t), false),
            (std::vector<std::string>{"a=n1 b=n1 c=n2 ", "a=n1 b=n2 c=n1 ", "a=n2 b=n1 c=n1 "}));
  // Edges of different MATCH clauses may share the self-loop.
  for (auto& e : cycle) e.pattern_rels.reset();
  t = walker::execute_multiway_join_factor(tri, cycle, {0, 1, 2}, loop_reads);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(loop.texts(factor::flatten(*t), false),
            (std::vector<std::string>{"a=n1 b=n1 c=n1 ", "a=n1 b=n1 c=n2 ", "a=n1 b=n2 c=n1 ",
                                      "a=n2 b=n1 c=n1 "}));
  LogicalPlan join = ops::MultiwayJoin{vars, edges, {1, 0}, false, {}};
  auto f = execute(join, reads, {}, nullptr, collect_plan_footprint(join));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().to_string(),
            QueryError::runtime(std::string(kFactorMultiwayNotRequired)).to_string());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using exec_test::FakeSnapshot;
using exec_test::parse_expr;

std::string run_factor(const LogicalPlan& plan, SnapshotReads& snap) {
  auto r = execute(plan, snap, {}, nullptr, collect_plan_footprint(plan));
  if (!r) return "ERR:" + r.error().to_string();
  return show(factor::flatten(*r));
}

LogicalPlan unwind_values(const std::string& list) {
  return ops::Unwind{"v", parse_expr(list), plan_box(LogicalPlan(ops::Empty{}))};
}

// A looked-up value without a node is no match in the batched any-label
// lookup too; only an answer count that differs from the values loses the
// alignment.
TEST(FactorizedExecutor, batched_lookup_misses_are_no_match_and_counts_are_checked) {
  FakeSnapshot snap;
  snap.add(1, {"P"}, {{"k", Value::str("a")}});
  LogicalPlan plan = ops::NodeByPropertyValue{
      "", "n", "k", parse_expr("v"), true, plan_box(unwind_values("['missing', 'a', null]"))};
  const std::string one = run_factor(plan, snap);
  EXPECT_NE(one.find("String(\"a\")"), std::string::npos) << one;
  EXPECT_EQ(one.find("missing"), std::string::npos) << one;
  EXPECT_EQ(snap.batches.size(), 1u);
  snap.drop_last_batch_entry = true;
  EXPECT_EQ(run_factor(plan, snap).rfind("ERR:", 0), 0u);
}

// The factorized expansion: a missing source is reported as unbound, and a
// two-hop result extends the one-hop tuple instead of copying the row.
TEST(FactorizedExpand, tuples_extend_chains_and_unbound_sources_are_named) {
  QueryGraph g(44);
  g.add_node(0, "", "a");
  g.add_node(1, "", "b");
  g.add_node(2, "", "c");
  g.add_edge("T", 0, 1);
  g.add_edge("T", 1, 2);
  g.commit();
  SnapshotQueryReads reads(g.snapshot());
  walker::ExpandArgs args;
  args.source = "s";
  args.target = "t";
  args.length = ResolvedRange{2, 2};
  FactorizedResult in =
      factor::from_rows({Row{{"s", RuntimeValue::node(NodeValue{testing::node(0), {}, {}})}}});
  const size_t before = in.tuples.size();
  auto r = walker::execute_expand_factor(std::move(in), args, reads);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->leaves.size(), 1u);
  EXPECT_EQ(r->tuples.size(), before + 2);  // b under the input leaf, c under b
  EXPECT_EQ(r->tuples[r->leaves[0]].parent, std::optional<uint32_t>(before));
  EXPECT_EQ(g.texts(factor::flatten(*r), true), (std::vector<std::string>{"s=n0 t=n2 "}));
  auto missing = walker::execute_expand_factor(factor::from_rows({Row{}}), args, reads);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            QueryError::runtime(fill(kExpandSourceUnbound, {"s"})).to_string());
  // Optional with no match: one null tuple under the leaf.
  args.optional = true;
  args.length.reset();
  args.rel = "r";
  auto none = walker::execute_expand_factor(
      factor::from_rows({Row{{"s", RuntimeValue::node(NodeValue{testing::node(2), {}, {}})}}}),
      args, reads);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(g.texts(factor::flatten(*none), true),
            (std::vector<std::string>{"r=Null s=n2 t=Null "}));
}

// Both executors build an Argument's row alike: the outer row's values of
// its bindings, nothing else; without an outer row it is an error.
TEST(FactorizedExecutor, argument_rows_match_the_operator_executors) {
  FakeSnapshot snap;
  const LogicalPlan arg = ops::Argument{{"a", "missing"}};
  const PlanFootprint footprint = collect_plan_footprint(arg);
  const Row outer{{"a", I(1)}, {"b", I(2)}};
  auto rows = execute_operator(arg, snap, {}, &outer, footprint);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(show(*rows), "{a:Integer(1) }");
  auto factored = execute(arg, snap, {}, &outer, footprint);
  ASSERT_TRUE(factored.has_value());
  EXPECT_EQ(show(factor::flatten(*factored)), "{a:Integer(1) }");
  const std::string no_outer = QueryError::runtime(std::string(kWalkerArgumentNoOuter)).to_string();
  auto r = execute_operator(arg, snap, {}, nullptr, footprint);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), no_outer);
  auto f = execute(arg, snap, {}, nullptr, footprint);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().to_string(), no_outer);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
