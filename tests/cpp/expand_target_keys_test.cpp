// A single hop whose target is read only through a few properties carries
// those properties alone, read one target at a time or from one column scan
// of the target label: the same rows as the plan that reads whole nodes,
// wherever the nodes and relationships live.
#include <gtest/gtest.h>

#include "query/exec/expand.h"
#include "query/exec/query_memory.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::node;
using testing::QueryGraph;

LogicalPlan optimized(const std::string& q) {
  return optimize_plan(plan_test::lowered(q), PlannerStatistics{}, MapEnv{});
}

// The target keys of the plan's Expands that bind `target`, the first with
// keys, else nullopt.
std::optional<std::vector<std::string>> target_keys(const LogicalPlan& plan,
                                                    const std::string& target) {
  if (plan.is<ops::Expand>() && plan.as<ops::Expand>().target == target &&
      plan.as<ops::Expand>().target_keys)
    return plan.as<ops::Expand>().target_keys;
  for (const LogicalPlan* c : plan.children())
    if (auto k = target_keys(*c, target)) return k;
  return std::nullopt;
}

// Restores the choice by size when a test ends.
struct Threshold {
  explicit Threshold(std::optional<uint64_t> t) { walker::set_column_targets_threshold(t); }
  ~Threshold() { walker::set_column_targets_threshold(std::nullopt); }
};

// Holds the rows and reads of the query below, not the column scan's table.
constexpr uint64_t kSmallBudget = 24 * 1024;

struct Trimmed {
  const char* query;
  std::vector<std::string> keys;
};

// Hops whose target is read through properties alone.
const Trimmed kTrimmed[] = {
    {"MATCH (a:A)-[:KNOWS]->(b:A) RETURN a.n AS x, b.n AS y", {"n"}},
    {"MATCH (a)-[:KNOWS]->(b:A:B) RETURN b.name AS z", {"name"}},
    {"MATCH (a)-[:KNOWS]->(b:B) RETURN b.n AS y, b.name AS z", {"n", "name"}},
    {"MATCH (a)-[r:LIKES]->(b) RETURN r, b.name AS z", {"name"}},
    {"MATCH (a:A)<-[:KNOWS]-(b:B) WHERE b.n % 2 = 0 RETURN b.name AS z", {"n", "name"}},
    {"MATCH (a)-[:KNOWS|LIKES]-(b:A) RETURN b.missing AS m, count(*) AS c", {"missing"}},
    {"MATCH (a:B) OPTIONAL MATCH (a)-[:LIKES]->(b:A) RETURN a.n AS x, b.n AS y", {"n"}},
    // The second hop starts from the first one's target.
    {"MATCH (a:A)-[:KNOWS]->(b)-[:LIKES]->(c:B) RETURN b.n AS y, c.name AS z", {"id", "n"}},
};

// Targets whose whole value is read: left whole.
const char* const kWhole[] = {
    "MATCH (a)-[:KNOWS]->(b:A) RETURN b",
    "MATCH (a)-[:KNOWS]->(b:A) RETURN labels(b) AS l, b.n AS y",
    "MATCH (a)-[:KNOWS]->(b:A) WHERE b:B RETURN b.n AS y",
    "MATCH (a)-[:KNOWS]->(b:A) WITH b RETURN b.n AS y, properties(b) AS p",
    "MATCH (a)-[:KNOWS]->(b:A), (c:B)-[:LIKES]->(b:B) RETURN b.n AS y, c.n AS x",
    "MATCH p = (a)-[:KNOWS]->(b:A) RETURN b.n AS y",
    "MATCH (a)-[:KNOWS*1..2]->(b:A) RETURN b.n AS y",
};

void check_rows(QueryGraph& g, const std::string& stage) {
  for (const Trimmed& t : kTrimmed) {
    ASSERT_EQ(target_keys(optimized(t.query), "b"), std::optional(t.keys)) << t.query;
    const auto whole = g.rows(t.query, {}, false);
    for (uint64_t threshold : {uint64_t{0}, uint64_t{5}, UINT64_MAX}) {
      Threshold th(threshold);
      EXPECT_EQ(g.rows(t.query), whole) << stage << ", threshold " << threshold << ": " << t.query;
    }
  }
  for (const char* q : kWhole) {
    ASSERT_EQ(target_keys(optimized(q), "b"), std::nullopt) << q;
    const auto whole = g.rows(q, {}, false);
    Threshold th(0);
    EXPECT_EQ(g.rows(q), whole) << stage << ": " << q;
  }
}

TEST(ExpandTargetKeys, trimmed_targets_give_the_rows_of_whole_nodes_wherever_they_live) {
  QueryGraph g(7);
  g.random(40, 160);
  // Nodes without a name, and targets with two labels.
  for (uint64_t i = 40; i < 44; ++i) g.add_node(i, "A");
  g.add_labelled_node(44, {"A", "B"}, "both");
  g.add_labelled_node(45, {"B", "A"}, std::nullopt);
  g.add_node(46, "B");
  for (uint64_t i : {44, 45}) {
    g.add_edge("KNOWS", i - 40, i);
    g.add_edge("LIKES", 46, i);
  }
  for (uint64_t i = 0; i < 12; ++i) {
    g.add_edge("KNOWS", i, 40 + i % 6);
    g.add_edge("LIKES", 40 + i % 6, i);
  }
  g.commit();
  check_rows(g, "memtable");
  g.flush();
  check_rows(g, "flushed");
  // A second SST: relabelled and renamed nodes, removed relationships, and
  // deleted targets whose relationships stay behind in the first SST.
  for (uint64_t i = 0; i < 8; ++i) g.add_node(i, i % 2 ? "A" : "B", "again");
  for (uint64_t i : {40, 44, 9}) {
    ASSERT_TRUE(g.session->tombstone_node(node(i)).has_value());
    g.nodes.erase(i);
  }
  int removed = 0;
  for (auto it = g.edges.begin(); it != g.edges.end() && removed < 12; ++removed) {
    auto e = *it++;
    g.remove_edge(e.type, e.src, e.dst);
  }
  g.commit();
  g.flush();
  check_rows(g, "two flushes");
  g.compact_all();
  check_rows(g, "compacted");
  // Staged writes over the compacted SSTs.
  g.add_edge("KNOWS", 1, 45);
  g.add_node(47, "A", "staged");
  g.add_edge("KNOWS", 2, 47);
  ASSERT_TRUE(g.session->tombstone_node(node(41)).has_value());
  g.nodes.erase(41);
  check_rows(g, "staged");
}

TEST(ExpandTargetKeys, a_column_scan_over_the_memory_budget_falls_back_to_reads_by_id) {
  QueryGraph g(3);
  for (uint64_t i = 0; i < 400; ++i) g.add_node(i, "A", "name-" + std::to_string(i));
  g.add_edge("KNOWS", 0, 7);
  g.add_edge("KNOWS", 0, 9);
  g.commit();
  g.flush();
  const std::string q = "MATCH (a:A {n: 0})-[:KNOWS]->(b:A) RETURN b.name AS z";
  const std::vector<std::string> want{"z=String(\"name-7\") ", "z=String(\"name-9\") "};
  Threshold th(0);
  EXPECT_EQ(g.rows(q), want);
  QueryMemoryScope scope(kSmallBudget);
  EXPECT_EQ(g.rows(q), want);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
