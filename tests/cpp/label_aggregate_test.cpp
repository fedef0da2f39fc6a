// Whole-label groupings answered from column batches (a count per node, or
// per source of one counted hop): the same rows, order and errors as the
// row path, wherever the nodes and relationships live, and the same limits.
#include "query/exec/label_aggregate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/profile.h"
#include "query/exec/expand.h"
#include "query/exec/query_memory.h"
#include "storage/cancel.h"
#include "storage/read/column_scan.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::node;
using testing::QueryGraph;

struct RouteSwitches {
  ~RouteSwitches() {
    set_label_aggregate_enabled(std::nullopt);
    set_column_scan_ranges(std::nullopt);
    walker::set_bulk_degree_threshold(std::nullopt);
    walker::set_bulk_degree_parts(std::nullopt);
    set_label_aggregate_serial_nodes(std::nullopt);
  }
};

uint64_t route_runs() { return profile::snapshot()[std::string(kLabelAggregateEvent)].calls; }

// A node of `label` with the given properties (besides "n").
void write_node(QueryGraph& g, uint64_t i, const std::string& label, ValueMap p) {
  p.emplace("n", Value::i64(static_cast<int64_t>(i)));
  auto r = g.session->upsert_node(std::optional<std::string_view>(label), node(i), p, 1);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  g.nodes[i] = label;
}

// Persons 0..39 with few distinct names (some missing, some integers or
// floats: mixed kinds in one property), movies 40..79 with years (some
// missing, some floats), and ACTED relationships from persons to movies,
// to persons (not movies), parallel writes and self loops.
void build(QueryGraph& g) {
  for (uint64_t i = 0; i < 40; ++i) {
    ValueMap p;
    const uint64_t k = g.rng() % 9;
    if (k < 5) p.emplace("name", Value::str(std::string(1, static_cast<char>('a' + k))));
    if (k == 5) p.emplace("name", Value::i64(static_cast<int64_t>(g.rng() % 3)));
    if (k == 6) p.emplace("name", Value::f64(1.0));
    // Scores with NaN, which no number orders against.
    const double scores[] = {std::nan(""), -2.5, -1.0, 0.0, 1.0, 1.5, 2.0, 3.25, 4.0, -0.0};
    p.emplace("s", Value::f64(scores[g.rng() % 10]));
    write_node(g, i, "P", std::move(p));
  }
  // A person without relationships, and one whose only lead to a person.
  write_node(g, 90, "P", {{"name", Value::str("alone")}});
  write_node(g, 91, "P", {{"name", Value::str("no movie")}});
  g.add_edge("ACTED", 91, 0);
  for (uint64_t i = 40; i < 80; ++i) {
    ValueMap p;
    const uint64_t k = g.rng() % 10;
    if (k < 8) p.emplace("year", Value::i64(1950 + static_cast<int64_t>(g.rng() % 70)));
    if (k == 8) p.emplace("year", Value::f64(1995.5));
    write_node(g, i, "M", std::move(p));
  }
  for (int k = 0; k < 160; ++k) {
    const uint64_t src = g.rng() % 40;
    const uint64_t dst = k % 7 == 0 ? g.rng() % 40 : 40 + g.rng() % 40;
    g.add_edge("ACTED", src, dst);
  }
  g.add_edge("ACTED", 3, 3);
}

// Queries the route answers.
const char* const kTaken[] = {
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS name, count(*) AS n "
    "ORDER BY n DESC, name LIMIT 3",
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS name, count(*) AS n",
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS name, count(m) AS n "
    "ORDER BY n DESC SKIP 2 LIMIT 4",
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS name, count(*) AS n ORDER BY name LIMIT 4",
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS name, count(*) AS n ORDER BY n DESC, name",
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.n % 4 AS k, p.name AS name, count(*) AS n "
    "ORDER BY n DESC, k LIMIT 5",
    "MATCH (m:M)<-[:ACTED]-(p) RETURN m.year AS y, count(p) AS n ORDER BY n DESC LIMIT 3",
    "MATCH (p:P)-[:ACTED]->() RETURN p.name AS name, count(*) AS n ORDER BY n LIMIT 2",
    "MATCH (m:M) RETURN m.year / 10 * 10 AS decade, count(*) AS n ORDER BY decade",
    "MATCH (m:M) RETURN m.year / 10 * 10 AS decade, count(*) AS n ORDER BY n DESC LIMIT 2",
    "MATCH (m:M) RETURN m.year / 10 * 10 AS decade, count(*) AS n",
    "MATCH (m:M) RETURN m.year % 7 AS k, -m.year AS j, count(m) AS n ORDER BY k, j LIMIT 6",
    "MATCH (p:P) RETURN p.name AS name, count(*) AS n ORDER BY name LIMIT 3",
    "MATCH (p:P) RETURN p.name AS name, count(*) AS n ORDER BY name DESC LIMIT 3",
    "MATCH (p:P) RETURN p.name IS NULL AS missing, count(*) AS n",
    "MATCH (p:P) RETURN p.s AS s, count(*) AS n ORDER BY s LIMIT 1",
    "MATCH (p:P) RETURN p.s AS s, count(*) AS n ORDER BY s LIMIT 3",
    "MATCH (p:P) RETURN p.s AS s, count(*) AS n ORDER BY s DESC LIMIT 2",
    "MATCH (p:P) RETURN p.s AS s, count(*) AS n ORDER BY n, s LIMIT 4",
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.s AS s, count(*) AS n ORDER BY s DESC LIMIT 5",
    // A TopN key that is not an output's name: the TopN is the walker's.
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS name, count(*) AS n ORDER BY n + 1 LIMIT 2",
    // Errors: the first row's, in scan order.
    "MATCH (m:M) RETURN m.year / $zero AS k, count(*) AS n",
    "MATCH (m:M) RETURN m.year * 9223372036854775807 AS k, count(*) AS n",
    "MATCH (p:P) RETURN p.name + 1 AS k, count(*) AS n",
};

// Shapes that read more than the node's properties: left to the row path.
const char* const kLeft[] = {
    "MATCH (p:P) RETURN labels(p) AS l, count(*) AS n",
    "MATCH (p:P) RETURN p AS p, count(*) AS n ORDER BY n LIMIT 2",
    "MATCH (p:P) RETURN p._id AS i, count(*) AS n",
    "MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS name, count(DISTINCT m) AS n",
    "MATCH (p:P)-[:ACTED]-(m:M) RETURN p.name AS name, count(*) AS n",
};

std::vector<std::string> answer(QueryGraph& g, const std::string& q, bool route) {
  set_label_aggregate_enabled(route);
  SnapshotQueryReads reads(g.snapshot());
  Params params;
  params.insert_or_assign("zero", RuntimeValue::integer(0));
  return g.ordered_rows(reads, q, params);
}

// Each query with the nodes scanned in one range and in several, and the
// relationships counted on one thread and split across seven.
void check(QueryGraph& g, const std::string& stage) {
  for (const size_t ranges : {size_t{1}, size_t{4}}) {
    set_column_scan_ranges(ranges);
    const size_t parts = ranges == 1 ? 1 : 7;
    for (const char* q : kTaken) {
      // The row path counts its hop the same way: the counts read on one
      // thread stand for the split read too.
      walker::set_bulk_degree_parts(1);
      const auto serial = answer(g, q, true);
      walker::set_bulk_degree_parts(parts);
      const uint64_t before = route_runs();
      const auto rows = answer(g, q, true);
      EXPECT_GT(route_runs(), before) << stage << ": " << q;
      EXPECT_EQ(rows, serial) << stage << ": " << q;
      EXPECT_EQ(rows, answer(g, q, false)) << stage << ": " << q;
      // Read again: the column caches warm.
      EXPECT_EQ(answer(g, q, true), rows) << stage << ": " << q;
    }
    for (const char* q : kLeft) {
      const uint64_t before = route_runs();
      const auto rows = answer(g, q, true);
      EXPECT_EQ(route_runs(), before) << stage << ": " << q;
      EXPECT_EQ(rows, answer(g, q, false)) << stage << ": " << q;
    }
  }
}

TEST(LabelAggregate, answers_as_the_row_path_wherever_the_graph_lives) {
  RouteSwitches restore;
  // Every relationship read whole, as a count over a whole label does.
  walker::set_bulk_degree_threshold(0);
  QueryGraph g(17);
  build(g);
  g.commit();
  // The fixture holds equal names, ties in the counts and several kinds.
  ASSERT_GT(answer(g, kTaken[1], false).size(), 5u);
  check(g, "memtable");
  g.flush();
  check(g, "flushed");
  // A second SST: renamed persons, movies relabelled away from M, removed
  // relationships and a deleted person whose relationships stay behind.
  for (uint64_t i = 0; i < 6; ++i)
    g.add_node(i, "P", std::string(1, static_cast<char>('a' + i % 2)));
  for (uint64_t i = 40; i < 46; ++i) g.add_node(i, "X");
  int removed = 0;
  for (auto it = g.edges.begin(); it != g.edges.end() && removed < 12; ++removed) {
    auto e = *it++;
    g.remove_edge(e.type, e.src, e.dst);
  }
  ASSERT_TRUE(g.session->tombstone_node(node(7)).has_value());
  g.nodes.erase(7);
  g.commit();
  g.flush();
  check(g, "two flushes");
  g.compact_all();
  check(g, "compacted");
  // Staged writes over the SSTs.
  g.add_edge("ACTED", 1, 41);
  g.add_edge("ACTED", 2, 50);
  g.add_node(8, "P", "z");
  g.add_node(50, "X");
  g.remove_edge(g.edges.begin()->type, g.edges.begin()->src, g.edges.begin()->dst);
  check(g, "staged");
}

// A count over a hop whose relationships a count would read source by
// source is left to the row path.
TEST(LabelAggregate, hop_read_source_by_source_is_left_to_the_row_path) {
  RouteSwitches restore;
  walker::set_bulk_degree_threshold(UINT64_MAX);
  QueryGraph g(3);
  build(g);
  g.commit();
  const uint64_t before = route_runs();
  EXPECT_EQ(answer(g, kTaken[0], true), answer(g, kTaken[0], false));
  EXPECT_EQ(route_runs(), before);
}

TEST(LabelAggregate, a_grouping_over_more_nodes_than_one_thread_folds_is_left_to_the_batch_path) {
  RouteSwitches restore;
  QueryGraph g(5);
  build(g);
  g.commit();
  g.flush();
  // 42 persons and 40 movies: below the bound of 41 only the movies.
  set_label_aggregate_serial_nodes(41);
  walker::set_bulk_degree_threshold(0);
  const std::pair<const char*, bool> cases[] = {
      {"MATCH (p:P) RETURN p.name AS name, count(*) AS n ORDER BY name LIMIT 3", false},
      {"MATCH (m:M) RETURN m.year / 10 * 10 AS decade, count(*) AS n ORDER BY decade", true},
      // A hop is counted per source here whatever the label's size.
      {kTaken[0], true},
  };
  for (const auto& [q, taken] : cases) {
    const uint64_t before = route_runs();
    const auto rows = answer(g, q, true);
    EXPECT_EQ(route_runs() > before, taken) << q;
    EXPECT_EQ(rows, answer(g, q, false)) << q;
  }
}

TEST(LabelAggregate, stops_on_cancellation_and_the_memory_budget) {
  RouteSwitches restore;
  walker::set_bulk_degree_threshold(0);
  walker::set_bulk_degree_parts(4);
  set_label_aggregate_enabled(true);
  QueryGraph g(5);
  // Distinct names: one group per node.
  const uint64_t persons = 3 * kColumnBatchRows;
  for (uint64_t i = 0; i < persons; ++i)
    write_node(g, i, "P", {{"name", Value::str("p" + std::to_string(i))}});
  write_node(g, persons, "M", {});
  for (uint64_t i = 0; i < persons; ++i) g.add_edge("ACTED", i, persons);
  // Few nodes with long names: the groups weigh more than the room made
  // for them up front.
  const uint64_t long_named = 200;
  for (uint64_t i = 0; i < long_named; ++i)
    write_node(g, 100000 + i, "L",
               {{"name", Value::str(std::string(1000, 'x') + std::to_string(i))}});
  g.commit();
  g.flush();
  const std::pair<const char*, uint64_t> cases[] = {
      {"MATCH (p:P) RETURN p.name AS k, count(*) AS n ORDER BY n LIMIT 1", 1},
      {"MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS k, count(*) AS n", persons},
      {"MATCH (l:L) RETURN l.name AS k, count(*) AS n", long_named},
  };
  for (const auto& [q, expected] : cases) {
    SCOPED_TRACE(q);
    const LogicalPlan whole = optimize_plan(plan_test::lowered(q), PlannerStatistics{}, MapEnv{});
    const PlanFootprint footprint = collect_plan_footprint(whole);
    // The TopN or the Aggregate under the projections.
    const LogicalPlan* plan = &whole;
    while (!plan->is<ops::TopN>() && !plan->is<ops::Aggregate>()) plan = *plan->children().begin();
    SnapshotQueryReads reads(g.snapshot());
    std::optional<TopNBounds> bounds;
    if (plan->is<ops::TopN>()) bounds = TopNBounds{0, 1};
    auto run = [&] { return run_label_aggregate(*plan, reads, {}, footprint, bounds); };
    {
      CancelFlag flag = make_cancel_flag();
      flag->store(true);
      QueryContextScope scope(QueryContext{flag, std::nullopt});
      auto r = run();
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().to_string().find("cancel"), std::string::npos) << r.error().to_string();
    }
    {
      QueryMemoryScope small(uint64_t{64} << 10);
      auto r = run();
      if (r.has_value()) {
        // Declined: only where the hop's tables do not fit, and the row
        // path then meets the budget too.
        ASSERT_FALSE(r->has_value());
        EXPECT_TRUE((*plan->children().begin())->is<ops::Expand>());
        const auto rows = answer(g, q, true);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_NE(rows[0].find("memory budget"), std::string::npos) << rows[0];
      } else {
        EXPECT_NE(r.error().to_string().find("memory budget"), std::string::npos)
            << r.error().to_string();
      }
    }
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->size(), expected);
  }
}

// The per-source counts read on several threads: each part checks the
// budget as its table grows, and tables past it are declined.
TEST(LabelAggregate, hop_degrees_split_across_threads_keep_to_the_budget) {
  RouteSwitches restore;
  walker::set_bulk_degree_threshold(0);
  QueryGraph g(9);
  const uint64_t persons = 4000;
  for (uint64_t i = 0; i < persons; ++i) write_node(g, i, "P", {});
  write_node(g, persons, "M", {});
  write_node(g, persons + 1, "M", {});
  for (uint64_t i = 0; i < persons; ++i) {
    g.add_edge("ACTED", i, persons);
    if (i % 3 == 0) g.add_edge("ACTED", i, persons + 1);
  }
  g.commit();
  g.flush();
  const LogicalPlan whole = optimize_plan(
      plan_test::lowered("MATCH (p:P)-[:ACTED]->(m:M) RETURN p.name AS k, count(*) AS n"),
      PlannerStatistics{}, MapEnv{});
  const PlanFootprint footprint = collect_plan_footprint(whole);
  const LogicalPlan* plan = &whole;
  while (!plan->is<ops::Expand>()) plan = *plan->children().begin();
  const walker::ExpandArgs args =
      walker::expand_args(plan->as<ops::Expand>(), std::nullopt, footprint);
  SnapshotQueryReads reads(g.snapshot());
  struct Case {
    size_t parts;
    uint64_t budget;
    bool kept;
  };
  // 4000 sources' entries weigh far more than 64 KiB.
  const Case cases[] = {
      {1, 64 << 10, false}, {4, 64 << 10, false}, {4, 256 << 20, true}, {1, 256 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parts << " parts, budget " << c.budget);
    walker::set_bulk_degree_parts(c.parts);
    QueryMemoryScope scope(c.budget);
    uint64_t sources = 0, total = 0;
    auto r = walker::with_hop_degrees(
        args, reads, persons, [&](const NodeIdIndex& index, std::span<const uint64_t> counts) {
          sources = index.size();
          for (const uint64_t n : counts) total += n;
          return QueryResult<void>();
        });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.kept);
    EXPECT_EQ(sources, c.kept ? persons : 0);
    EXPECT_EQ(total, c.kept ? persons + (persons + 2) / 3 : 0);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
