// Counts grouped by one end of a single hop, answered from each source's
// number of matches: the same rows as the row-per-match plan, wherever the
// nodes and relationships live.
#include <gtest/gtest.h>

#include "core/profile.h"
#include "query/exec/expand.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::node;
using testing::QueryGraph;

size_t counted_expands(const LogicalPlan& plan) {
  size_t n = plan.is<ops::Expand>() && plan.as<ops::Expand>().degree ? 1 : 0;
  for (const LogicalPlan* c : plan.children()) n += counted_expands(*c);
  return n;
}

LogicalPlan optimized(const std::string& q) {
  return optimize_plan(plan_test::lowered(q), PlannerStatistics{}, MapEnv{});
}

// Queries the rewrite answers from counts.
const char* const kCounted[] = {
    "MATCH (n:A)-[:KNOWS]->(:A) RETURN n.n AS k, count(*) AS d",
    "MATCH (n)-[r:KNOWS|LIKES]-(m) RETURN n, count(r) AS d",
    "MATCH (n:B)<-[:LIKES]-(m:B) RETURN n, count(m) AS d, count(*) AS e",
    "MATCH (n:A)-[:KNOWS|LIKES]->(m:B) RETURN n, count(*) AS d",
    "MATCH (n)<-[:KNOWS]-(m) RETURN n.n AS k, count(*) AS d",
    // Several sources fold into one group.
    "MATCH (n)-[:KNOWS]->(m) RETURN n.n % 2 AS k, count(*) AS d",
    // The second hop must not reuse the first hop's relationship.
    "MATCH (a)-[:KNOWS]->(n)-[:KNOWS]->(m) RETURN n, count(*) AS d",
    // No group: one row, 0 where nothing matches.
    "MATCH (n:A)-[r:KNOWS]->(m:B) RETURN count(*) AS d, count(r) AS e",
    "MATCH (n:Nobody)-[:KNOWS]->(m) RETURN count(*) AS d",
};

// Shapes whose rows are not one count per source: left to the row path.
const char* const kNotCounted[] = {
    "MATCH (n)-[:KNOWS]->(m) RETURN n, count(DISTINCT m) AS d",
    "MATCH (n)-[:KNOWS]->(m) RETURN m.n % 2 AS k, count(*) AS d",
    "MATCH (n)-[:KNOWS]->(m) RETURN n, count(*) AS d, collect(m.n) AS c",
    "MATCH (n) OPTIONAL MATCH (n)-[:KNOWS]->(m) RETURN n, count(*) AS d",
    "MATCH (n)-[:KNOWS*1..2]->(m) RETURN n, count(*) AS d",
    "MATCH (n)-[:KNOWS]->(m) WHERE m.n > 2 RETURN n, count(*) AS d",
};

void check_counts_once(QueryGraph& g, const std::string& stage) {
  for (const char* q : kCounted) {
    EXPECT_EQ(counted_expands(optimized(q)), 1u) << q;
    EXPECT_EQ(g.rows(q, {}, true), g.rows(q, {}, false)) << stage << ": " << q;
  }
  for (const char* q : kNotCounted) {
    EXPECT_EQ(counted_expands(optimized(q)), 0u) << q;
    EXPECT_EQ(g.rows(q, {}, true), g.rows(q, {}, false)) << stage << ": " << q;
  }
  // The top ten by degree, in order, with the factorized executor too.
  const std::string top =
      "MATCH (n:A)-[:KNOWS]->(:A) RETURN n.n AS k, count(*) AS d ORDER BY d DESC, k LIMIT 10";
  SnapshotQueryReads reads(g.snapshot());
  std::vector<std::string> ordered = g.ordered_rows(reads, top);
  LogicalPlan plan = plan_test::lowered(top);
  EXPECT_EQ(ordered, g.rows_over(reads, plan, {}, true, nullptr)) << stage;
  EXPECT_EQ(g.factor_rows(top, MapEnv{}), g.rows(top, {}, false)) << stage;
}

uint64_t bulk_reads() { return profile::snapshot()[std::string(walker::kBulkDegreeEvent)].calls; }

// Targets checked one batch at a time, from one scan of the target label's
// members, and with every relationship of the hop's types read in one pass.
void check_counts(QueryGraph& g, const std::string& stage) {
  walker::set_bulk_degree_threshold(UINT64_MAX);
  walker::set_column_targets_threshold(UINT64_MAX);
  check_counts_once(g, stage);
  walker::set_column_targets_threshold(0);
  check_counts_once(g, stage + " (label scan)");
  walker::set_column_targets_threshold(std::nullopt);
  walker::set_bulk_degree_threshold(0);
  const uint64_t before = bulk_reads();
  check_counts_once(g, stage + " (whole types)");
  EXPECT_GT(bulk_reads(), before) << stage;
  walker::set_bulk_degree_threshold(std::nullopt);
}

TEST(DegreeCount, counts_give_the_rows_of_the_row_per_match_plan) {
  QueryGraph g(11);
  g.random(24, 90);
  g.commit();
  // The fixture must have sources of several degrees, self-loops among them.
  ASSERT_GT(g.rows("MATCH (n)-[:KNOWS]->(n) RETURN n").size(), 0u);
  ASSERT_GT(g.rows("MATCH (n:A)-[:KNOWS]->(:A) RETURN n.n AS k, count(*) AS d").size(), 2u);
  ASSERT_EQ(g.rows("MATCH (n:Nobody)-[:KNOWS]->(m) RETURN count(*) AS d"),
            std::vector<std::string>{"d=Integer(0) "});
  check_counts(g, "memtable");
  g.flush();
  check_counts(g, "flushed");
  // Overwrites in a second SST: relabelled nodes, removed relationships and
  // a deleted node whose relationships stay behind in the first SST.
  for (uint64_t i = 0; i < 6; ++i) g.add_node(i, i % 2 ? "A" : "B");
  int removed = 0;
  for (auto it = g.edges.begin(); it != g.edges.end() && removed < 10; ++removed) {
    auto e = *it++;
    g.remove_edge(e.type, e.src, e.dst);
  }
  ASSERT_TRUE(g.session->tombstone_node(node(7)).has_value());
  g.nodes.erase(7);
  g.commit();
  g.flush();
  check_counts(g, "two flushes");
  g.compact_all();
  check_counts(g, "compacted");
  // Staged writes over the compacted SSTs.
  g.add_edge("KNOWS", 1, 3);
  g.add_edge("KNOWS", 3, 3);
  g.add_node(9, "A");
  g.remove_edge(g.edges.begin()->type, g.edges.begin()->src, g.edges.begin()->dst);
  check_counts(g, "staged");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
