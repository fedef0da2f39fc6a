/*
 * Lowers query text to a plan, collects its footprint and checks which variables the plan reads,
 * deletes or merely counts, and whether it writes nodes. The footprint helper does the lowering
 * and collecting in one step. One check skips the plan and collects variables straight from a
 * parsed expression.
 */
#include "query/plan/footprint.h"

#include <gtest/gtest.h>

#include "plan_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using plan_test::expr_of;
using plan_test::lowered;

PlanFootprint footprint(const char* query) { return collect_plan_footprint(lowered(query)); }

TEST(PlanFootprint, bare_delete_targets_count_only_as_deleted) {
  PlanFootprint fp = footprint("MATCH (a)-[r]->(b) DELETE r");
  EXPECT_TRUE(fp.referenced.count("r"));
  EXPECT_FALSE(fp.referenced_outside_delete.count("r"));
  // The answer is 2 when the variable appears solely as a bare delete target, 1 when it is also
  // read elsewhere, as with RETURN r.w below, and 0 when it does not appear.
  EXPECT_EQ(fp.contains_variable("r", std::nullopt), 2);
  EXPECT_FALSE(fp.writes_nodes);

  fp = footprint("MATCH (a)-[r]->(b) DELETE r RETURN r.w AS w");
  EXPECT_EQ(fp.contains_variable("r", std::nullopt), 1);
  EXPECT_EQ(fp.contains_variable("q", std::nullopt), 0);
  EXPECT_EQ(fp.contains_variable(std::nullopt, std::nullopt), 0);
  // Giving the second argument yields 1 even though this query mentions neither q nor p.
  EXPECT_EQ(fp.contains_variable(std::nullopt, "p"), 1);
  EXPECT_EQ(fp.contains_variable("q", "p"), 1);
}

TEST(PlanFootprint, counted_variables) {
  struct Case {
    const char* query;
    VariableSet count_only;
  };
  // A variable qualifies when its uses are inside count, directly or through a one-argument id.
  // Reading r.w as well disqualifies r, and so does id(r, a). Counting b.x needs the property, so
  // b is not listed.
  const std::vector<Case> cases = {
      {"MATCH (a)-[r]->(b) RETURN count(r)", {"r"}},
      {"MATCH (a)-[r]->(b) RETURN count(ID(r)) AS c", {"r"}},
      {"MATCH (a)-[r]->(b) RETURN count(r), r.w", {}},
      {"MATCH (a)-[r]->(b) RETURN count(DISTINCT id(r)) AS c", {"r"}},
      {"MATCH (a)-[r]->(b) RETURN count(id(r, a)) AS c", {}},
      {"MATCH (a)-[r]->(b) RETURN count(r), count(b.x) AS c", {"r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(footprint(c.query).count_only, c.count_only) << c.query;
}

TEST(PlanFootprint, node_writes_versus_relationship_only_writes) {
  struct Case {
    const char* query;
    bool writes_nodes;
  };
  // Linking two bound nodes writes no node, but creating the (:B) endpoint does. SET with a label
  // counts as a node write even on r, and so does FOREACH, although its body here touches just
  // r.w.
  const std::vector<Case> cases = {
      {"MATCH (a)-[r]->(b) DETACH DELETE a", true},
      {"MATCH (a)-[r]->(b) DELETE a", true},
      {"MATCH (a)-[r]->(b) DELETE r", false},
      {"MATCH (a)-[r]->(b) SET r.w = 1", false},
      {"MATCH (a)-[r]->(b) SET a.w = 1", true},
      {"MATCH (a)-[r]->(b) SET r:L", true},
      {"MATCH (a)-[r]->(b) REMOVE r.w", false},
      {"MATCH (a)-[r]->(b) REMOVE a:L", true},
      {"MATCH (a), (b) CREATE (a)-[:R]->(b)", false},
      {"MATCH (a) CREATE (a)-[:R]->(:B)", true},
      {"MATCH (a), (b) MERGE (a)-[r:R]->(b) ON CREATE SET r.w = 1", false},
      {"MATCH (a), (b) MERGE (a)-[r:R]->(b) ON MATCH SET a.w = 1", true},
      {"MATCH (a)-[r]->(b) FOREACH (x IN [1] | SET r.w = x)", true},
      {"MATCH (a)-[r]->(b) RETURN r", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(footprint(c.query).writes_nodes, c.writes_nodes) << c.query;
  }
}

TEST(PlanFootprint, zero_hop_sources_and_expression_variables) {
  PlanFootprint fp = footprint("MATCH p = (a)-[*0..2]->(b) RETURN p");
  // With a lower bound of 0 the path may be a alone, so a is listed; a bound of 1 rules that out.
  EXPECT_EQ(fp.zero_hop_sources, (VariableSet{"a"}));
  EXPECT_EQ(footprint("MATCH p = (a)-[*1..2]->(b) RETURN p").zero_hop_sources, VariableSet{});

  fp = footprint("MATCH (a) WHERE exists((a)-->(z)) RETURN [x IN a.l | x.v] AS l");
  EXPECT_EQ(fp.referenced, (VariableSet{"a", "x"}));
  // The pattern's own variables are not collected.
  EXPECT_FALSE(fp.referenced.count("z"));

  VariableSet vars;
  // A pattern predicate left in an expression reads the outer values of its
  // names where it is evaluated.
  collect_variables(expr_of("exists((q)-->()) OR reduce(s = 0, y IN w | s + y) > k"), vars);
  // Names bound inside reduce, s and y, are collected along with the free names k, q and w.
  EXPECT_EQ(vars, (VariableSet{"k", "q", "s", "w", "y"}));
}

TEST(PlanFootprint, read_plans_write_nothing) {
  LogicalPlan p = lowered("MATCH (a)-[r]->(b) WHERE a.x > 1 RETURN b.name AS n ORDER BY n");
  EXPECT_FALSE(p.is_write_plan());
  PlanFootprint fp = collect_plan_footprint(p);
  EXPECT_FALSE(fp.writes_nodes);
  // The output alias n is left out although ORDER BY uses it, and so is r, which is matched but
  // not read.
  EXPECT_EQ(fp.referenced, (VariableSet{"a", "b"}));
  EXPECT_EQ(fp.referenced, fp.referenced_outside_delete);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
