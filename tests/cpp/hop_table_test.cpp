// A projection of a single hop kept as columns straight from the
// expansion's matches: the same rows, in the same order, and the same
// errors as the walker's row per match, wherever the nodes and
// relationships live; its columns count against the memory budget.
#include "query/columnar/hop_table.h"

#include <gtest/gtest.h>

#include "query/columnar/batch_path.h"
#include "query/exec/expand.h"
#include "query/exec/query_memory.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::node;
using testing::QueryGraph;

struct Restore {
  ~Restore() {
    columnar::set_hop_table_enabled(std::nullopt);
    walker::set_column_targets_threshold(std::nullopt);
  }
};

LogicalPlan optimized(const std::string& q) {
  return optimize_plan(plan_test::lowered(q), PlannerStatistics{}, MapEnv{});
}

// The rows of `query` from the hop table in result order, or nullopt when
// it declines the plan.
std::optional<std::vector<std::string>> table_rows(QueryGraph& g, const std::string& query,
                                                   const Params& params = {}) {
  const LogicalPlan plan = optimized(query);
  SnapshotQueryReads reads(g.snapshot());
  QueryMemoryScope memory;
  auto r = columnar::run_hop_table(plan, reads, params, collect_plan_footprint(plan));
  if (!r) return std::vector<std::string>{"ERR:" + r.error().to_string()};
  if (!*r) return std::nullopt;
  Rows rows;
  for (size_t i = 0; i < (*r)->rows; ++i) rows.push_back((*r)->row(i));
  for (const auto& column : (*r)->columns) EXPECT_EQ(column.size(), (*r)->rows);
  return g.texts(rows, true);
}

std::vector<std::string> walker_rows(QueryGraph& g, const std::string& query,
                                     const Params& params = {}) {
  SnapshotQueryReads reads(g.snapshot());
  columnar::BatchOperators batch;
  return g.rows_over(reads, optimized(query), params, true, &batch);
}

// Shapes the hop table answers.
const char* const kTaken[] = {
    "MATCH (a:A)-[:KNOWS]->(b:A) RETURN a.n AS x, b.n AS y",
    // Both directions, two types, relationship properties, a missing name,
    // the target's id text.
    "MATCH (a)-[r:KNOWS|LIKES]-(b) RETURN a.name AS x, r.since AS s, r.w AS w, b.name AS y, "
    "b._id AS i",
    "MATCH (a)-[r]->(b:B) RETURN a, r, b",
    "MATCH (a:B) OPTIONAL MATCH (a)-[r:KNOWS]->(b:A) RETURN a.n AS x, r, b.n AS y, b",
    "MATCH (a)<-[:LIKES]-(b) RETURN a.n * 2 + $k AS x, b.name AS y",
    // The target only tested for existence.
    "MATCH (a)-[:KNOWS]->(b:A) RETURN a.n AS x",
    // The last hop of two: the first hop's relationship is not reused.
    "MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a.n AS x, c.n AS z",
    // An error of the input's expression at some input row.
    "MATCH (a)-[:KNOWS]->(b) RETURN b.n AS y, range(0, 1, a.n - 3) AS e",
    // That error, then one of the expansion at a later input row: the
    // expansion's wins, as it runs to its end before the projection.
    "MATCH (n) WITH n ORDER BY n.n WITH CASE WHEN n.n < 5 THEN n ELSE 1 END AS x "
    "MATCH (x)-[:KNOWS]->(m) RETURN m.n AS y, range(0, 1, 0) AS e",
};

// Shapes left to the walker.
const char* const kDeclined[] = {
    "MATCH (a)-[:KNOWS]->(b) RETURN DISTINCT b.n AS y",
    "MATCH (a)-[:KNOWS]->(b) RETURN b.n + 1 AS y",
    "MATCH (a)-[:KNOWS]->(b) RETURN labels(b) AS l",
    "MATCH (a)-[r:KNOWS]->(b) RETURN r._id AS i",
    "MATCH (a)-[:KNOWS*1..2]->(b) RETURN b.n AS y",
    "MATCH (a)-[:KNOWS]->(b) WHERE b.n > 3 RETURN b.n AS y",
    "MATCH p = (a)-[:KNOWS]->(b) RETURN b.n AS y",
};

void check(QueryGraph& g, const std::string& stage) {
  const Params params{{"k", RuntimeValue::integer(7)}};
  for (const char* q : kTaken) {
    auto table = table_rows(g, q, params);
    ASSERT_TRUE(table.has_value()) << q;
    EXPECT_EQ(*table, walker_rows(g, q, params)) << stage << ": " << q;
  }
  for (const char* q : kDeclined) EXPECT_FALSE(table_rows(g, q, params).has_value()) << q;
}

// Every stage twice: targets read one by one, and from the target label's
// column scan.
void check_both(QueryGraph& g, const std::string& stage) {
  walker::set_column_targets_threshold(UINT64_MAX);
  check(g, stage);
  walker::set_column_targets_threshold(0);
  check(g, stage + " (column targets)");
  walker::set_column_targets_threshold(std::nullopt);
}

void add_weighted_edge(QueryGraph& g, uint64_t a, uint64_t b, int64_t since) {
  ValueMap p;
  p.emplace("since", Value::i64(since));
  if (since % 2) p.emplace("w", Value::f64(0.5 * static_cast<double>(since)));
  ASSERT_TRUE(g.session->upsert_edge("KNOWS", node(a), node(b), p, 1).has_value());
  g.edges.insert(testing::ModelEdge{"KNOWS", a, b});
}

TEST(HopTable, columns_give_the_rows_and_errors_of_the_walker) {
  Restore restore;
  QueryGraph g(17);
  g.random(30, 120);
  for (uint64_t i = 0; i < 30; i += 3) g.add_node(i, i % 2 ? "A" : "B", "p" + std::to_string(i));
  for (uint64_t i = 0; i < 20; ++i) add_weighted_edge(g, i, (i * 7) % 30, static_cast<int64_t>(i));
  // Node 3 is a source: the expression of the input fails there.
  add_weighted_edge(g, 3, 4, 1);
  g.commit();
  ASSERT_EQ(walker_rows(g, kTaken[7]).size(), 1u);
  ASSERT_EQ(walker_rows(g, kTaken[7])[0].rfind("ERR:", 0), 0u);
  ASSERT_NE(walker_rows(g, kTaken[8])[0].find("is not a Node"), std::string::npos);
  // A target reached from many sources, and a self-loop.
  ASSERT_GT(walker_rows(g,
                        "MATCH (a)-[:KNOWS]->(b) WITH b, count(*) AS c WHERE c > 2 "
                        "RETURN b")
                .size(),
            0u);
  check_both(g, "memtable");
  g.flush();
  check_both(g, "flushed");
  // Overwrites in a second SST: relabelled nodes, removed relationships, and
  // a deleted node whose relationships stay behind in the first SST.
  for (uint64_t i = 0; i < 6; ++i) g.add_node(i, i % 2 ? "B" : "A");
  int removed = 0;
  for (auto it = g.edges.begin(); it != g.edges.end() && removed < 12; ++removed) {
    auto e = *it++;
    g.remove_edge(e.type, e.src, e.dst);
  }
  ASSERT_TRUE(g.session->tombstone_node(node(8)).has_value());
  g.nodes.erase(8);
  g.commit();
  g.flush();
  check_both(g, "two flushes");
  g.compact_all();
  check_both(g, "compacted");
  // Staged writes over the compacted SSTs.
  add_weighted_edge(g, 1, 3, 5);
  g.add_edge("KNOWS", 3, 3);
  g.add_node(9, "A", "late");
  ASSERT_TRUE(g.session->tombstone_node(node(10)).has_value());
  g.nodes.erase(10);
  check_both(g, "staged");
}

TEST(HopTable, switch_off_leaves_every_plan_to_the_walker) {
  Restore restore;
  QueryGraph g(3);
  g.random(10, 30);
  g.commit();
  columnar::set_hop_table_enabled(false);
  EXPECT_FALSE(table_rows(g, kTaken[0]).has_value());
  columnar::set_hop_table_enabled(true);
  EXPECT_TRUE(table_rows(g, kTaken[0]).has_value());
}

TEST(HopTable, columns_count_against_the_memory_budget) {
  Restore restore;
  QueryGraph g(9);
  // Few sources, many matches: the columns outgrow the budget, the input
  // does not.
  for (uint64_t i = 0; i < 100; ++i) g.add_node(i, "A");
  for (uint64_t a = 0; a < 100; ++a)
    for (uint64_t b = 0; b < 100; ++b)
      ASSERT_TRUE(g.session->upsert_edge("KNOWS", node(a), node(b), {}, 1).has_value());
  g.commit();
  const LogicalPlan plan = optimized("MATCH (a:A)-[:KNOWS]->(b) RETURN a.n AS x, b.n AS y");
  SnapshotQueryReads reads(g.snapshot());
  {
    QueryMemoryScope small(uint64_t{64} << 10);
    auto r = columnar::run_hop_table(plan, reads, {}, collect_plan_footprint(plan));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("memory budget"), std::string::npos)
        << r.error().to_string();
  }
  QueryMemoryScope ample(uint64_t{1} << 30);
  auto r = columnar::run_hop_table(plan, reads, {}, collect_plan_footprint(plan));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->rows, 10000u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
