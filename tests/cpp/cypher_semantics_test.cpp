// Query answers that no plan may change: paths over several variable-length
// steps, zero-length steps, pattern predicates inside expressions and
// expansions from null nodes, each run lowered, optimized, with every
// optimizer pass left out in turn and by the factorized executor, over the
// memtable and over flushed SSTs.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::QueryGraph;

// A -KNOWS-> B -FRIEND-> C, A -LIKES-> B, D alone; every node labelled P.
void build(QueryGraph& g) {
  g.add_node(0, "P", "A");
  g.add_node(1, "P", "B");
  g.add_node(2, "P", "C");
  g.add_node(3, "P", "D");
  g.add_edge("KNOWS", 0, 1);
  g.add_edge("FRIEND", 1, 2);
  g.add_edge("LIKES", 0, 1);
  g.commit();
}

void expect_everywhere(QueryGraph& g, const std::string& query, std::vector<std::string> want) {
  std::sort(want.begin(), want.end());
  const LogicalPlan lowered = plan_test::lowered(query);
  SnapshotQueryReads reads(g.snapshot());
  EXPECT_EQ(g.rows_over(reads, lowered, {}, false, nullptr), want) << query << " (lowered)";
  EXPECT_EQ(g.rows(query), want) << query << " (optimized)";
  for (int p = 0; p < kOptimizerPassCount; ++p) {
    LogicalPlan plan = optimize_plan(lowered, PlannerStatistics{}, MapEnv{},
                                     OptimizerPasses::all_but(static_cast<OptimizerPass>(p)));
    EXPECT_EQ(g.rows_over(reads, plan, {}, false, nullptr), want)
        << query << " (pass " << p << " off)";
  }
  MapEnv factorize;
  factorize.set("TAVRIN_FACTORIZE", "1");
  EXPECT_EQ(g.factor_rows(query, factorize), want) << query << " (factorized)";
  factorize.set("TAVRIN_WCOJ", "1");
  EXPECT_EQ(g.factor_rows(query, factorize), want) << query << " (multiway joins)";
}

struct Case {
  const char* query;
  std::vector<std::string> rows;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Every segment of the path is kept, the first variable-length one too.
      {"MATCH p = (a:P {name: 'A'})-[:KNOWS*0..1]->(b)-[:FRIEND*0..1]->(c) RETURN p",
       {"p=<n0> ", "p=<n0,KNOWS(0,1),n1> ", "p=<n0,KNOWS(0,1),n1,FRIEND(1,2),n2> "}},
      {"MATCH p = (a:P {name: 'A'})-[:KNOWS]->(b)-[:FRIEND*1..3]->(c) RETURN p",
       {"p=<n0,KNOWS(0,1),n1,FRIEND(1,2),n2> "}},
      {"MATCH p = (a:P {name: 'A'})-[:KNOWS*1]->(b)-[:FRIEND]->(c) RETURN p",
       {"p=<n0,KNOWS(0,1),n1,FRIEND(1,2),n2> "}},
      // A zero-length step binds the target to the source node, with all of
      // its properties.
      {"MATCH (a:P {name: 'A'}) MATCH (a)-[:LIKES*0]->(c) RETURN c.name AS v",
       {"v=String(\"A\") "}},
      {"MATCH (a:P) MATCH (a)-[:LIKES*0..1]->(c) WHERE a.name = 'A' RETURN c.name AS v",
       {"v=String(\"A\") ", "v=String(\"B\") "}},
      // Pattern predicates where no semi-join can stand.
      {"MATCH (n:P) WHERE n.name = 'D' OR (n)-[:FRIEND]->() RETURN n", {"n=n1 ", "n=n3 "}},
      {"MATCH (n:P) WHERE NOT (n.name = 'D' OR (n)-->()) RETURN n", {"n=n2 "}},
      {"MATCH (n:P) RETURN n, exists((n)<--()) AS e",
       {"e=Bool(false) n=n0 ", "e=Bool(true) n=n1 ", "e=Bool(true) n=n2 ", "e=Bool(false) n=n3 "}},
      {"MATCH (n:P) WITH collect(n) AS ns RETURN [m IN ns WHERE (m)-[:KNOWS]->() | m] AS v",
       {"v=[n0] "}},
      {"MATCH (n:P) WHERE n.name = 'D' OR EXISTS { MATCH (n)-->(m) WHERE m.name = 'C' } RETURN n",
       {"n=n1 ", "n=n3 "}},
      // Expanding from a null node matches nothing.
      {"OPTIONAL MATCH (a:X) WITH a OPTIONAL MATCH (a)-->(b) RETURN a, b", {"a=Null b=Null "}},
      {"OPTIONAL MATCH (a:X) WITH a MATCH (a)-[*0..2]->(b) RETURN b", {}},
      // A string subscript reads the property.
      {"MATCH (n:P {name: 'B'}) RETURN n['name'] AS v", {"v=String(\"B\") "}},
  };
  return all;
}

TEST(CypherSemantics, rows_do_not_depend_on_the_plan_or_the_executor) {
  QueryGraph g(1);
  build(g);
  for (const auto& c : cases()) expect_everywhere(g, c.query, c.rows);
  g.flush();
  for (const auto& c : cases()) expect_everywhere(g, c.query, c.rows);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
