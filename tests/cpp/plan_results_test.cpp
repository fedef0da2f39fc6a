// Query results that do not depend on the plan: queries lowered, optimized
// and executed over small graphs, with the rows each planner fault used to
// change, and the rows of every optimizer pass compared with the rows
// without it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "plan_exec_util.h"
#include "plan_result_queries.h"
#include "query/plan/explain.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_exec::Planning;
using plan_exec::RunResult;
using plan_exec::TestGraph;

PlannerStatistics schema_stats() {
  PlannerStatistics stats;
  PropertyStatistics unique, indexed;
  unique.unique = true;
  indexed.indexed = true;
  stats.labels["Person"] = LabelStatistics{
      "Person", 4, {{"email", unique}, {"age", indexed}, {"city", indexed}, {"a", indexed}}};
  stats.labels["Dog"] = LabelStatistics{"Dog", 3, {{"name", unique}}};
  stats.labels["Book"] = LabelStatistics{"Book", 5, {{"isbn", unique}, {"code", indexed}}};
  stats.labels["Author"] = LabelStatistics{"Author", 8, {}};
  stats.labels["Editor"] = LabelStatistics{"Editor", 8, {}};
  stats.indexes.push_back(IndexDef{"ab", "Person", {"a", "b"}});
  stats.indexes.push_back(IndexDef{"city_age", "Person", {"city", "age"}});
  return stats;
}

Planning optimized(OptimizerPasses passes = {}) { return Planning{passes, schema_stats()}; }
Planning unoptimized() { return Planning{std::nullopt, schema_stats()}; }

std::string plan_text(const LogicalPlan& plan) {
  std::string out;
  for (const auto& line : render_plan(plan)) out += line + "\n";
  return out;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += "[" + r + "]";
  return out;
}

// Three people, two dogs:
//   1 ann  Person {email e1, city oslo, x 1,   age 30}  -KNOWS-> 2, -OWNS-> 4
//   2 bob  Person {email e2, city rome, x 1.0, age 40}  -KNOWS-> 3
//   3 cy   Person {email e3, city oslo, x NaN, age 30}
//   4 rex  Dog    {y 1}                                  -OWNS-> 5
//   5 fido Dog    {y NaN}
TestGraph people_and_dogs() {
  TestGraph g;
  const double nan = std::nan("");
  g.node(1, {"Person"},
         {{"name", Value::str("ann")},
          {"email", Value::str("e1")},
          {"city", Value::str("oslo")},
          {"x", Value::i64(1)},
          {"age", Value::i64(30)}});
  g.node(2, {"Person"},
         {{"name", Value::str("bob")},
          {"email", Value::str("e2")},
          {"city", Value::str("rome")},
          {"x", Value::f64(1.0)},
          {"age", Value::i64(40)}});
  g.node(3, {"Person"},
         {{"name", Value::str("cy")},
          {"email", Value::str("e3")},
          {"city", Value::str("oslo")},
          {"x", Value::f64(nan)},
          {"age", Value::i64(30)}});
  g.node(4, {"Dog"}, {{"name", Value::str("rex")}, {"y", Value::i64(1)}});
  g.node(5, {"Dog"}, {{"name", Value::str("fido")}, {"y", Value::f64(nan)}});
  g.edge(1, 2, "KNOWS");
  g.edge(2, 3, "KNOWS");
  g.edge(1, 4, "OWNS");
  g.edge(4, 5, "OWNS");
  return g;
}

struct Expected {
  const char* query;
  const char* rows;  // joined, in output order when `ordered`
  bool ordered = false;
};

// Runs each case optimized and unoptimized; both must give the rows.
void expect_rows(const std::vector<Expected>& cases, const Params& params = {}) {
  for (const auto& c : cases) {
    for (bool opt : {true, false}) {
      TestGraph g = people_and_dogs();
      RunResult r = plan_exec::run_query(g, c.query, opt ? optimized() : unoptimized(), params);
      EXPECT_EQ(r.error, "") << c.query << (opt ? " (optimized)" : " (lowered)");
      EXPECT_EQ(joined(c.ordered ? r.rows : r.sorted()), c.rows)
          << c.query << (opt ? " (optimized)\n" : " (lowered)\n") << plan_text(r.plan);
    }
  }
}

TEST(PlanResults, subqueries_see_every_outer_variable_they_read) {
  expect_rows({
      // The target of the pattern is bound outside.
      {"MATCH (a:Person), (b:Person) WHERE NOT (a)-[:KNOWS]->(b) "
       "RETURN a.name AS a, b.name AS b",
       "[a=\"ann\", b=\"ann\"][a=\"ann\", b=\"cy\"][a=\"bob\", b=\"ann\"][a=\"bob\", "
       "b=\"bob\"][a=\"cy\", b=\"ann\"][a=\"cy\", b=\"bob\"][a=\"cy\", b=\"cy\"]"},
      {"MATCH (a:Person), (b:Person) WHERE (a)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b",
       "[a=\"ann\", b=\"bob\"][a=\"bob\", b=\"cy\"]"},
      // The inner WHERE reads an outer variable the pattern does not name.
      {"MATCH (a:Person), (b:Dog) WHERE EXISTS { MATCH (a)-->(c) WHERE c.x = b.y } "
       "RETURN a.name AS a, b.name AS b",
       "[a=\"ann\", b=\"rex\"]"},
      // The pattern starts at an unbound node and ends at a bound one.
      {"MATCH (b:Person) WHERE ()-[:KNOWS]->(b) RETURN b.name AS b", "[b=\"bob\"][b=\"cy\"]"},
      {"MATCH (b:Person) WHERE EXISTS { MATCH (c)-->(d), (d)-->(b) } RETURN b.name AS b",
       "[b=\"cy\"]"},
      // A pattern comprehension reading outer variables in its pattern and
      // its projection.
      {"MATCH (a:Person {name: 'ann'}), (b:Person) "
       "RETURN b.name AS b, [(a)-[:KNOWS]->(b) | a.name] AS l",
       "[b=\"ann\", l=[]][b=\"bob\", l=[\"ann\"]][b=\"cy\", l=[]]"},
      {"MATCH (a:Person)-[:OWNS]->(d) RETURN a.name AS a, [(d)-->(e) | e.name + a.name] AS l",
       "[a=\"ann\", l=[\"fidoann\"]]"},
  });
}

TEST(PlanResults, decorrelation_takes_labels_from_the_binding_in_scope) {
  expect_rows({
      // a is rebound to b, which is no Person.
      {"MATCH (a:Person)-->(b) WITH b AS a WHERE (a)-[:OWNS]->() RETURN a.name AS a",
       "[a=\"rex\"]"},
      {"MATCH (a:Person)-->(b) WITH b AS a WHERE NOT (a)-[:OWNS]->() RETURN a.name AS a",
       "[a=\"bob\"][a=\"cy\"]"},
      // The branches of a UNION bind a with different labels.
      {"CALL { MATCH (a:Dog) RETURN a UNION MATCH (a:Person) RETURN a } "
       "WITH a WHERE (a)-[:OWNS]->() RETURN a.name AS a",
       "[a=\"ann\"][a=\"rex\"]"},
      // Renamed, the label still holds.
      {"MATCH (p:Person) WITH p AS a WHERE (a)-[:OWNS]->() RETURN a.name AS a", "[a=\"ann\"]"},
  });
  // Where the label is certain, the semi join is still placed.
  TestGraph g = people_and_dogs();
  RunResult r = plan_exec::run_query(
      g, "MATCH (p:Person) WITH p AS a WHERE (a)-[:OWNS]->() RETURN a.name AS a", optimized());
  EXPECT_NE(plan_text(r.plan).find("HashSemiJoin"), std::string::npos) << plan_text(r.plan);
  r = plan_exec::run_query(
      g, "MATCH (a:Person)-->(b) WITH b AS a WHERE (a)-[:OWNS]->() RETURN a.name AS a",
      optimized());
  EXPECT_EQ(plan_text(r.plan).find("HashSemiJoin"), std::string::npos) << plan_text(r.plan);
}

TEST(PlanResults, hash_join_keys_compare_as_equality_does) {
  expect_rows({
      // 1 = 1.0 holds; NaN = NaN does not; a missing property is null.
      {"MATCH (a:Person), (d:Dog) WHERE a.x = d.y RETURN a.name AS a, d.name AS d",
       "[a=\"ann\", d=\"rex\"][a=\"bob\", d=\"rex\"]"},
      {"MATCH (a:Person), (d:Dog) WHERE d.y = a.x AND a.age > 35 RETURN a.name AS a",
       "[a=\"bob\"]"},
      {"MATCH (a:Person), (b:Person) WHERE a.x = b.x RETURN a.name AS a, b.name AS b",
       "[a=\"ann\", b=\"ann\"][a=\"ann\", b=\"bob\"][a=\"bob\", b=\"ann\"][a=\"bob\", b=\"bob\"]"},
      // Lists compare element by element.
      {"MATCH (a:Person), (b:Person) WHERE [a.x] = [b.x] AND a.name < b.name "
       "RETURN a.name AS a, b.name AS b",
       ""},
  });
  TestGraph g = people_and_dogs();
  RunResult r = plan_exec::run_query(
      g, "MATCH (a:Person), (d:Dog) WHERE a.x = d.y RETURN a.name AS a", optimized());
  EXPECT_NE(plan_text(r.plan).find("HashJoin"), std::string::npos) << plan_text(r.plan);
  // The factorized executor's hash join keys the same way.
  Planning factorized = optimized();
  factorized.factorized = true;
  for (const char* q : {"MATCH (a:Person), (d:Dog) WHERE a.x = d.y RETURN a.name AS a, d.name AS d",
                        "UNWIND [1, 1.0, 0.0 / 0.0, null] AS v MATCH (a:Person) WHERE a.x = v "
                        "RETURN a.name AS a, v"}) {
    RunResult f = plan_exec::run_query(g, q, factorized);
    RunResult w = plan_exec::run_query(g, q, unoptimized());
    EXPECT_EQ(f.error, "") << q;
    EXPECT_NE(plan_text(f.plan).find("HashJoin"), std::string::npos) << plan_text(f.plan);
    EXPECT_EQ(joined(f.sorted()), joined(w.sorted())) << q << "\n" << plan_text(f.plan);
  }
}

TEST(PlanResults, hash_join_keys_beyond_exact_doubles_are_confirmed) {
  // 2^53 and 2^53 + 1 are one double: they share a key, yet they differ.
  TestGraph g;
  g.node(1, {"P"}, {{"k", Value::i64(9007199254740992)}});
  g.node(2, {"Q"}, {{"k", Value::i64(9007199254740993)}});
  g.node(3, {"Q"}, {{"k", Value::i64(9007199254740992)}});
  for (bool opt : {true, false}) {
    RunResult r = plan_exec::run_query(g, "MATCH (p:P), (q:Q) WHERE p.k = q.k RETURN q",
                                       opt ? optimized() : unoptimized());
    EXPECT_EQ(joined(r.sorted()), "[q=#3]") << plan_text(r.plan);
  }
}

TEST(PlanResults, order_by_may_name_a_projected_expression) {
  expect_rows({
      {"MATCH (n:Person) RETURN n.city, count(*) ORDER BY n.city",
       "[count(*)=2, n.city=\"oslo\"][count(*)=1, n.city=\"rome\"]", true},
      {"MATCH (n:Person) RETURN n.city, count(*) ORDER BY n.city DESC",
       "[count(*)=1, n.city=\"rome\"][count(*)=2, n.city=\"oslo\"]", true},
      {"MATCH (n:Person) RETURN n.city AS c, count(*) AS k ORDER BY count(*)",
       "[c=\"rome\", k=1][c=\"oslo\", k=2]", true},
      {"MATCH (n:Person) RETURN n.city AS c, count(*) + 1 AS k ORDER BY count(*) + 1 DESC",
       "[c=\"oslo\", k=3][c=\"rome\", k=2]", true},
      // A part of an ORDER BY expression.
      {"MATCH (n:Person) RETURN n.city AS c, count(*) AS k ORDER BY -count(*), toUpper(n.city)",
       "[c=\"oslo\", k=2][c=\"rome\", k=1]", true},
      {"MATCH (n:Person) RETURN DISTINCT n.city ORDER BY n.city DESC LIMIT 5",
       "[n.city=\"rome\"][n.city=\"oslo\"]", true},
      // A column hiding a variable keeps its written meaning: n is the name.
      {"MATCH (n:Person) RETURN n.name AS n ORDER BY n DESC", "[n=\"cy\"][n=\"bob\"][n=\"ann\"]",
       true},
  });
}

TEST(PlanResults, seeks_survive_filter_pushdown) {
  struct Case {
    const char* query;
    const char* rows;
  };
  const std::vector<Case> cases = {
      {"MATCH (n:Person), (m:Dog) WHERE n.email = 'e2' RETURN n.name AS n, m.name AS m",
       "[m=\"fido\", n=\"bob\"][m=\"rex\", n=\"bob\"]"},
      {"MATCH (n:Person), (m:Dog) WHERE n.email = $e AND n.age > 3 "
       "RETURN n.name AS n, m.name AS m",
       "[m=\"fido\", n=\"bob\"][m=\"rex\", n=\"bob\"]"},
      {"MATCH (n:Person)-[:KNOWS]->(m) WHERE n.email = 'e1' RETURN m.name AS m", "[m=\"bob\"]"},
      {"MATCH (n:Person), (m:Dog) WHERE n.city = 'oslo' AND n.age = 30 RETURN n.name AS n",
       "[n=\"ann\"][n=\"ann\"][n=\"cy\"][n=\"cy\"]"},
  };
  Params params;
  params.insert_or_assign("e", RuntimeValue::string("e2"));
  for (const auto& c : cases) {
    TestGraph g = people_and_dogs();
    RunResult r = plan_exec::run_query(g, c.query, optimized(), params);
    const std::string text = plan_text(r.plan);
    EXPECT_TRUE(text.find("NodeByProperty") != std::string::npos) << c.query << "\n" << text;
    EXPECT_EQ(joined(r.sorted()), c.rows) << c.query << "\n" << text;
    // Without the seek, the rows are the same.
    TestGraph g2 = people_and_dogs();
    RunResult plain = plan_exec::run_query(
        g2, c.query, optimized(OptimizerPasses::all_but(OptimizerPass::UniqueLookups)), params);
    EXPECT_EQ(plan_text(plain.plan).find("NodeByProperty"), std::string::npos) << c.query;
    EXPECT_EQ(plain.sorted(), r.sorted()) << c.query;
  }
}

// ---- plan independence ----

// A small random graph: up to 8 nodes labelled Person, Dog or neither, with
// properties whose values mix integers, floats, NaN, strings and absence,
// and random KNOWS and OWNS relationships. Indexed properties keep one kind
// of value, as a schema keeps them (age mixes integers and whole floats).
TestGraph random_graph(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  TestGraph g;
  const int nodes = 3 + pick(6);
  for (int i = 1; i <= nodes; ++i) {
    std::vector<std::string> labels;
    int l = pick(4);
    if (l == 0 || l == 3) labels.push_back("Person");
    if (l == 1) labels.push_back("Dog");
    ValueMap props;
    props["name"] = Value::str("n" + std::to_string(i));
    if (l == 0 || l == 3) {
      props["email"] = Value::str("e" + std::to_string(i));
      const int64_t age = 20 + 10 * pick(3);
      props["age"] = pick(4) == 0 ? Value::f64(static_cast<double>(age)) : Value::i64(age);
      if (pick(3) != 0) props["city"] = Value::str(pick(2) ? "oslo" : "rome");
    }
    auto mixed = [&]() -> std::optional<Value> {
      switch (pick(7)) {
        case 0:
          return Value::i64(1);
        case 1:
          return Value::f64(1.0);
        case 2:
          return Value::i64(2);
        case 3:
          return Value::f64(std::nan(""));
        case 4:
          return Value::str("a");
        case 5:
          return Value::f64(2.5);
        default:
          return std::nullopt;
      }
    };
    if (auto v = mixed()) props["x"] = *v;
    if (auto v = mixed()) props["y"] = *v;
    g.node(static_cast<uint8_t>(i), std::move(labels), std::move(props));
  }
  const int edges = pick(2 * nodes + 1);
  for (int i = 0; i < edges; ++i) {
    g.edge(static_cast<uint8_t>(1 + pick(nodes)), static_cast<uint8_t>(1 + pick(nodes)),
           pick(2) ? "KNOWS" : "OWNS");
  }
  return g;
}

struct IndependenceCase {
  const char* query;
  bool ordered = false;  // ORDER BY fixes the whole order
};

const std::vector<IndependenceCase>& independence_cases() {
  static const std::vector<IndependenceCase> cases = {
      // Subqueries reading outer variables, and decorrelation.
      {"MATCH (a:Person), (b:Person) WHERE NOT (a)-[:KNOWS]->(b) RETURN a, b"},
      {"MATCH (a:Person), (b) WHERE (a)-->(b) RETURN a, b"},
      {"MATCH (a:Person), (b:Dog) WHERE EXISTS { MATCH (a)-->(c) WHERE c.x = b.y } RETURN a, b"},
      {"MATCH (a:Person) WHERE (a)-[:KNOWS]->(:Person) RETURN a"},
      {"MATCH (a:Person) WHERE NOT (a)-[:KNOWS]->() RETURN a"},
      {"MATCH (a:Person)-->(b) WITH b AS a WHERE (a)-[:OWNS]->() RETURN a"},
      {"MATCH (a:Person)-->(b:Dog) WITH b AS a WHERE NOT (a)-->() RETURN a"},
      {"CALL { MATCH (a:Dog) RETURN a UNION MATCH (a:Person) RETURN a } "
       "WITH a WHERE (a)-[:OWNS]->() RETURN a"},
      {"MATCH (b) WHERE ()-[:KNOWS]->(b) RETURN b"},
      {"MATCH (a:Person)-[:KNOWS]->(b) RETURN a, [(b)-[:OWNS]->(c) | c.name + a.name] AS l"},
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:OWNS]->(d) WITH a, d WHERE (a)-->() RETURN a, d"},
      // Hash joins over mixed key types.
      {"MATCH (a:Person), (d:Dog) WHERE a.x = d.y RETURN a, d"},
      {"MATCH (a), (b) WHERE a.x = b.y AND a <> b RETURN a, b"},
      {"MATCH (a:Person), (b:Person) WHERE [a.x, 1] = [b.y, 1] RETURN a, b"},
      {"MATCH (a:Person)-[:KNOWS]->(b), (c:Dog) WHERE b.x = c.x RETURN a, b, c"},
      // ORDER BY after aggregation and DISTINCT.
      {"MATCH (n:Person) RETURN n.city, count(*) ORDER BY n.city", true},
      {"MATCH (n) RETURN n.name AS c, count(*) AS k ORDER BY count(*) DESC, c", true},
      {"MATCH (n:Person) RETURN DISTINCT n.city ORDER BY n.city LIMIT 5", true},
      // Seeks, pushdown and projections.
      {"MATCH (n:Person), (m:Dog) WHERE n.email = 'e1' RETURN n, m"},
      {"MATCH (n:Person), (m) WHERE n.city = 'oslo' AND n.age > 25 RETURN n, m"},
      {"MATCH (n:Person)-[:KNOWS]->(m) WHERE n.email = $e RETURN n, m"},
      {"MATCH (n:Person) WHERE n.city = 'rome' AND n.age = 30 RETURN n.name"},
      {"MATCH (n:Dog) WHERE n.name = 'n2' RETURN n"},
      {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age = b.age RETURN a, b"},
      {"MATCH (a)-[r]->(b) WHERE a.x = 1 RETURN a, r, b"},
      {"MATCH (n) WHERE n.x >= 1 AND n.x <= 2 RETURN n"},
      {"MATCH (n) WHERE n.x IN [1, 2.5, 'a'] RETURN n"},
      {"MATCH (n) WHERE n.x = 1.0 OR n.y = 1 RETURN n"},
      {"MATCH (n) WITH n.x AS x, count(*) AS c WHERE x = 1 RETURN x, c"},
      {"MATCH (n) WITH n, n.name AS k WHERE k = 'n1' RETURN n.age"},
      {"UNWIND [30, 40.0, 30.0, 1, 0.0 / 0.0, null] AS v MATCH (n) WHERE n.age = v RETURN n, v"},
      {"UNWIND [1, 1.0, 'a', [1]] AS v MATCH (n:Person) WHERE v = n.x RETURN n, v"},
      {"MATCH (n:Person) WHERE n.age = 30.0 RETURN n"},
  };
  return cases;
}

std::string run_text(const RunResult& r, bool ordered) {
  if (!r.error.empty()) return "error: " + r.error;
  return joined(ordered ? r.rows : r.sorted());
}

// The id seek stands for the filter `id(n) = v`: whatever v is, the seek
// and the scan with the filter give the same rows (other spellings of the
// id, values of other kinds and null find nothing, and none is an error).
TEST(PlanResults, an_id_seek_gives_exactly_the_filters_rows) {
  const std::string canonical = plan_exec::test_node_id(2).to_string();
  std::string upper = canonical, hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char c : canonical)
    if (c != '-') hex += c;
  RuntimeMap map;
  map.insert_or_assign("id", RuntimeValue::string(canonical));
  const std::vector<std::pair<std::string, RuntimeValue>> values = {
      {"canonical", RuntimeValue::string(canonical)},
      {"upper case", RuntimeValue::string(upper)},
      {"plain hex", RuntimeValue::string(hex)},
      {"braces", RuntimeValue::string("{" + canonical + "}")},
      {"urn", RuntimeValue::string("urn:uuid:" + canonical)},
      {"not an id", RuntimeValue::string("bob")},
      {"no such node", RuntimeValue::string(plan_exec::test_node_id(99).to_string())},
      {"integer", RuntimeValue::integer(2)},
      {"float", RuntimeValue::floating(2.0)},
      {"bool", RuntimeValue::boolean(true)},
      {"null", RuntimeValue::null()},
      {"list", RuntimeValue::list({RuntimeValue::string(canonical)})},
      {"map", RuntimeValue::map(map)},
  };
  const std::vector<std::string> queries = {
      "MATCH (n) WHERE id(n) = $v RETURN n.name AS name",
      "MATCH (n:Person) WHERE $v = elementId(n) RETURN n.name AS name",
      "MATCH (n:Dog) WHERE id(n) = $v RETURN n.name AS name",
  };
  for (const auto& [what, v] : values) {
    Params params;
    params.insert_or_assign("v", v);
    for (const auto& q : queries) {
      TestGraph g = people_and_dogs();
      RunResult seek = plan_exec::run_query(g, q, optimized(), params);
      EXPECT_NE(plan_text(seek.plan).find("NodeById"), std::string::npos) << q;
      RunResult scan = plan_exec::run_query(
          g, q, optimized(OptimizerPasses::all_but(OptimizerPass::UniqueLookups)), params);
      EXPECT_EQ(plan_text(scan.plan).find("NodeById"), std::string::npos) << q;
      EXPECT_EQ(scan.error, "") << what << ": " << q;
      EXPECT_EQ(run_text(seek, false), run_text(scan, false)) << what << ": " << q;
    }
  }
  // The filter's only match is the canonical text of a Person.
  Params params;
  params.insert_or_assign("v", RuntimeValue::string(canonical));
  TestGraph g = people_and_dogs();
  EXPECT_EQ(joined(plan_exec::run_query(g, queries[0], optimized(), params).sorted()),
            "[name=\"bob\"]");
  // An id read from the node itself is not known before the node is: no
  // seek, the filter runs.
  g.node(
      6, {"Ref"},
      {{"name", Value::str("self")}, {"ref", Value::str(plan_exec::test_node_id(6).to_string())}});
  const std::string self = "MATCH (n:Ref) WHERE id(n) = n.ref RETURN n.name AS name";
  RunResult r = plan_exec::run_query(g, self, optimized(), {});
  EXPECT_EQ(plan_text(r.plan).find("NodeById"), std::string::npos);
  EXPECT_EQ(run_text(r, false), "[name=\"self\"]");
}

TEST(PlanResults, rows_do_not_depend_on_any_optimizer_pass) {
  Params params;
  params.insert_or_assign("e", RuntimeValue::string("e2"));
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    TestGraph g = random_graph(seed);
    for (const auto& c : independence_cases()) {
      RunResult base = plan_exec::run_query(g, c.query, unoptimized(), params);
      ASSERT_EQ(base.error, "") << c.query;
      const std::string want = run_text(base, c.ordered);
      RunResult all = plan_exec::run_query(g, c.query, optimized(), params);
      EXPECT_EQ(run_text(all, c.ordered), want) << "seed " << seed << ": " << c.query << "\n"
                                                << plan_text(all.plan);
      for (int p = 0; p < kOptimizerPassCount; ++p) {
        auto pass = static_cast<OptimizerPass>(p);
        RunResult without =
            plan_exec::run_query(g, c.query, optimized(OptimizerPasses::all_but(pass)), params);
        EXPECT_EQ(run_text(without, c.ordered), want)
            << "seed " << seed << ", pass " << p << " off: " << c.query << "\n"
            << plan_text(without.plan);
      }
    }
  }
}

// The queries whose lowering must preserve results, run over a fixed graph:
// the optimized plan (and each pass left out) gives the rows of the lowered
// plan. Queries the test expander cannot run (longer paths, writes) are
// skipped where the lowered plan fails.
TEST(PlanResults, result_preserving_queries_run_to_the_same_rows) {
  TestGraph g = random_graph(7);
  g.node(20, {"A", "B", "L"}, {{"x", Value::i64(1)}, {"k", Value::i64(1)}});
  g.node(21, {"B", "M"}, {{"k", Value::i64(2)}, {"since", Value::i64(2020)}});
  g.node(22, {"Book"}, {{"isbn", Value::str("x")}, {"code", Value::str("x")}});
  g.node(23, {"Author", "P"}, {{"y", Value::i64(1)}, {"x", Value::i64(1)}});
  g.node(24, {"Doc"}, {{"year", Value::i64(2001)}, {"title", Value::str("t")}});
  g.edge(20, 21, "T", {{"since", RuntimeValue::integer(2020)}, {"w", RuntimeValue::integer(1)}});
  g.edge(23, 22, "WROTE");
  g.edge(21, 20, "R");
  g.edge(23, 23, "K");
  Params params;
  params.insert_or_assign("e", RuntimeValue::string("e1"));
  params.insert_or_assign("x", RuntimeValue::string("x"));
  params.insert_or_assign("p", RuntimeValue::integer(1));
  // id() gives the canonical text, so that the id filters match a node.
  params.insert_or_assign("id", RuntimeValue::string(plan_exec::test_node_id(20).to_string()));
  params.insert_or_assign("flag", RuntimeValue::boolean(true));
  int ran = 0;
  for (const char* q : plan_result_queries::kQueries) {
    RunResult base = plan_exec::run_query(g, q, unoptimized(), params);
    if (!base.error.empty()) continue;
    ++ran;
    const std::string want = run_text(base, false);
    RunResult all = plan_exec::run_query(g, q, optimized(), params);
    EXPECT_EQ(run_text(all, false), want) << q << "\n" << plan_text(all.plan);
    for (int p = 0; p < kOptimizerPassCount; ++p) {
      RunResult without = plan_exec::run_query(
          g, q, optimized(OptimizerPasses::all_but(static_cast<OptimizerPass>(p))), params);
      EXPECT_EQ(run_text(without, false), want) << q << ", pass " << p << " off";
    }
  }
  EXPECT_GE(ran, 40);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
