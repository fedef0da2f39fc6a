// Push-downs of the operator executor: the DISTINCT fast path over a
// variable-length expansion, LIMIT without ORDER BY stopping scans and
// expansions, and a TopN served from an ordered string index. Each gives the
// rows of the plain plan; a counting read view shows it reads less.
#include "query/exec/pushdown.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "query/plan/optimize/pipeline.h"
#include "storage/query_limits.h"
#include "support/counting_reads.h"
#include "support/graph_query_fixture.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::CountingReads;
using testing::QueryGraph;

// Layers of three nodes, every node joined to every node of the next layer:
// 3^d paths reach each node of layer d, yet there are only 3 per layer.
class LatticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g.add_node(0, "S", "s");
    for (uint64_t l = 0; l < kLayers; ++l)
      for (uint64_t k = 0; k < 3; ++k) g.add_node(1 + 3 * l + k, "M");
    for (uint64_t k = 0; k < 3; ++k) g.add_edge("E", 0, 1 + k);
    for (uint64_t l = 0; l + 1 < kLayers; ++l)
      for (uint64_t a = 0; a < 3; ++a)
        for (uint64_t b = 0; b < 3; ++b) g.add_edge("E", 1 + 3 * l + a, 1 + 3 * (l + 1) + b);
    g.commit();
  }
  static constexpr uint64_t kLayers = 6;
  QueryGraph g{21};
};

TEST_F(LatticeTest, distinct_targets_fast_path_gives_the_plain_rows_reading_each_node_once) {
  SnapshotQueryReads base(g.snapshot());
  CountingReads fast(base), plain(base);
  const std::string match = "MATCH (s:S)-[:E*1..6]->(b) ";
  auto fast_rows = g.ordered_rows(fast, match + "RETURN DISTINCT b ORDER BY b.n");
  // A second variable in the projection keeps the plain plan.
  auto plain_rows = g.ordered_rows(plain, match + "RETURN DISTINCT b, s.name AS x ORDER BY b.n");
  ASSERT_EQ(fast_rows.size(), 3 * kLayers);
  ASSERT_EQ(plain_rows.size(), fast_rows.size());
  for (size_t i = 0; i < fast_rows.size(); ++i)
    EXPECT_EQ(fast_rows[i] + "x=String(\"s\") ", plain_rows[i]);
  // Every node's edges once; the expansion itself yields each target once
  // instead of once per path.
  EXPECT_LE(fast.edge_fetches, 1 + 3 * kLayers);
  walker::ExpandArgs args;
  args.source = "s";
  args.target = "b";
  args.length = ResolvedRange{1, 6};
  Rows input(1);
  input[0].insert_or_assign("s", RuntimeValue::node(NodeValue{testing::node(0), {"S"}, {}}));
  auto paths = walker::execute_expand(args, input, base);
  args.distinct_targets = true;
  auto targets = walker::execute_expand(args, input, base);
  ASSERT_TRUE(paths.has_value() && targets.has_value());
  EXPECT_EQ(targets->size(), 3 * kLayers);
  EXPECT_EQ(paths->size(), 3u + 9 + 27 + 81 + 243 + 729);
  // A zero minimum includes the source itself once.
  CountingReads zero(base);
  EXPECT_EQ(g.ordered_rows(zero, "MATCH (s:S)-[:E*0..2]->(b) RETURN DISTINCT b").size(), 7u);
  // Not taken: a minimum above 1 (all three layer-2 nodes, found the plain way).
  CountingReads two(base);
  EXPECT_EQ(g.ordered_rows(two, "MATCH (s:S)-[:E*2..2]->(b) RETURN DISTINCT b").size(), 3u);
  EXPECT_GT(two.edge_fetches, 1u);
}

TEST_F(LatticeTest, limit_without_order_stops_scans_and_expansions_early) {
  SnapshotQueryReads base(g.snapshot());
  CountingReads limited(base);
  auto rows = g.ordered_rows(limited, "MATCH (n:M) RETURN n LIMIT 3");
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(limited.last_scan_limit, std::optional<uint64_t>(3));
  EXPECT_EQ(limited.nodes_scanned, 3u);
  // SKIP adds to the budget, and the rows are those of the full run.
  CountingReads skipped(base), full(base);
  auto cut = g.ordered_rows(skipped, "MATCH (n:M) RETURN n SKIP 2 LIMIT 3");
  EXPECT_EQ(skipped.last_scan_limit, std::optional<uint64_t>(5));
  auto all = g.ordered_rows(full, "MATCH (n:M) RETURN n");
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(cut, std::vector<std::string>(all.begin() + 2, all.begin() + 5));
  // An expansion under a LIMIT stops after the input row that fills it.
  CountingReads exp_limited(base), exp_full(base);
  auto few = g.ordered_rows(exp_limited, "MATCH (a:M)-[:E]->(b) RETURN b LIMIT 2");
  auto many = g.ordered_rows(exp_full, "MATCH (a:M)-[:E]->(b) RETURN b");
  ASSERT_EQ(few.size(), 2u);
  EXPECT_EQ(few, std::vector<std::string>(many.begin(), many.begin() + 2));
  EXPECT_EQ(exp_limited.edge_fetches, 1u);
  EXPECT_GT(exp_full.edge_fetches, 10u);
}

TEST(OrderedIndexTopN, a_short_index_answer_falls_back_and_loses_no_row) {
  // Three named P nodes and ten without a name: nulls sort last and still
  // fill the limit.
  QueryGraph g(22);
  g.add_node(0, "P", "c");
  g.add_node(1, "P", "a");
  g.add_node(2, "P", "b");
  for (uint64_t i = 3; i < 13; ++i) g.add_node(i, "P");
  g.commit();
  SnapshotQueryReads base(g.snapshot());
  CountingReads short_answer(base);
  short_answer.ordered_answer = std::optional<std::vector<NodeId>>(
      std::vector<NodeId>{testing::node(1), testing::node(2), testing::node(0)});
  auto rows =
      g.ordered_rows(short_answer, "MATCH (n:P) RETURN n.name AS name ORDER BY n.name LIMIT 5");
  EXPECT_EQ(short_answer.ordered_asked, std::optional<uint64_t>(5));
  EXPECT_EQ(rows, (std::vector<std::string>{"name=String(\"a\") ", "name=String(\"b\") ",
                                            "name=String(\"c\") ", "name=Null ", "name=Null "}));
  // A full answer stands for the input: no scan, and the rows still sorted.
  CountingReads full_answer(base);
  full_answer.ordered_answer = short_answer.ordered_answer;
  rows = g.ordered_rows(full_answer, "MATCH (n:P) RETURN n.name AS name ORDER BY n.name LIMIT 3");
  EXPECT_EQ(full_answer.scans + full_answer.limited_scans, 0u);
  EXPECT_EQ(rows, (std::vector<std::string>{"name=String(\"a\") ", "name=String(\"b\") ",
                                            "name=String(\"c\") "}));
  // Descending keys never use it.
  CountingReads desc(base);
  desc.ordered_answer = short_answer.ordered_answer;
  rows = g.ordered_rows(desc, "MATCH (n:P) RETURN n.name AS name ORDER BY n.name DESC LIMIT 2");
  EXPECT_FALSE(desc.ordered_asked.has_value());
  EXPECT_EQ(rows.size(), 2u);
}

TEST(ExecutorSettings, switches_are_read_once_per_process) {
  const bool first = factorize_enabled();
  const char* old = std::getenv("TAVRIN_FACTORIZE");
  const std::string saved = old ? old : "";
  ::setenv("TAVRIN_FACTORIZE", first ? "0" : "1", 1);
  EXPECT_EQ(factorize_enabled(), first);
  if (old) {
    ::setenv("TAVRIN_FACTORIZE", saved.c_str(), 1);
  } else {
    ::unsetenv("TAVRIN_FACTORIZE");
  }
  // An Env given by the caller is read afresh.
  EXPECT_TRUE(factorize_enabled(MapEnv{{"TAVRIN_FACTORIZE", " Yes "}}));
  EXPECT_FALSE(factorize_enabled(MapEnv{{"TAVRIN_FACTORIZE", "enabled"}}));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// One hub with 5,000 outgoing edges.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g.add_node(0, "H", "hub");
    for (uint64_t i = 1; i <= 5000; ++i) {
      g.add_node(i, "L");
      g.add_edge("E", 0, i);
    }
    g.commit();
  }
  QueryGraph g{23};
};

TEST_F(HubTest, a_limited_single_hop_reads_target_views_for_the_first_batch_only) {
  SnapshotQueryReads base(g.snapshot());
  CountingReads reads(base);
  walker::ExpandArgs args;
  args.source = "a";
  args.target = "b";
  args.edge_types = std::vector<std::string>{"E"};
  args.row_limit = 10;
  Rows input(2);
  for (auto& r : input)
    r.insert_or_assign("a", RuntimeValue::node(NodeValue{testing::node(0), {"H"}, {}}));
  auto rows = walker::execute_expand(args, input, reads);
  ASSERT_TRUE(rows.has_value());
  // The first row yields all its rows in the first window of 512 edges; the
  // second input row is not expanded.
  EXPECT_EQ(rows->size(), 512u);
  EXPECT_EQ(reads.target_candidates, 512u);
  EXPECT_EQ(reads.edge_fetches, 1u);
  // Without a limit every edge's target is read.
  CountingReads all(base);
  args.row_limit.reset();
  rows = walker::execute_expand(args, input, all);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 10000u);
  EXPECT_EQ(all.edge_fetches, 1u);  // the second row reuses the cached list
}

TEST_F(HubTest, the_row_cap_counts_the_frontier_of_a_range) {
  RowCapScope cap(100);
  auto r = g.rows("MATCH (h:H)-[:E*1..2]->(b) RETURN count(*) AS c");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "ERR:" + QueryError::row_cap(100).to_string()) << r[0];
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
