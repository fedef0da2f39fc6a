// Shortest paths: distances against Bellman-Ford on random graphs, and the
// hop and tie rules on small tables.
#include "graph/algo/shortest_path.h"

#include <gtest/gtest.h>

#include <limits>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bellman-Ford over the non-negative edges (every edge 1.0 when unweighted).
std::vector<double> oracle_distances(const RandomGraph& r, uint64_t source, bool weighted) {
  std::vector<double> d(r.n, kInf);
  d[source] = 0.0;
  // A shortest path without negative edges has at most n - 1 edges, so n rounds are enough for the
  // distances to settle.
  for (uint64_t round = 0; round < r.n; ++round) {
    for (const auto& e : r.edges) {
      // An edge without a weight counts as 1.0. In unweighted mode a negative weight is replaced
      // before the check below, so that edge is followed.
      const double w = weighted ? e.weight.value_or(1.0) : 1.0;
      if (w < 0.0 || d[e.from] == kInf) continue;
      if (d[e.from] + w < d[e.to]) d[e.to] = d[e.from] + w;
    }
  }
  return d;
}

// Rounds alternate between unweighted and weighted, on graphs of 2 to 41 nodes and up to 119
// edges. Sparse graphs matter as well, since they leave nodes unreached.
TEST(ShortestPath, distances_match_bellman_ford_on_random_graphs) {
  std::mt19937_64 rng(21);
  for (int round = 0; round < 30; ++round) {
    const bool weighted = round % 2 == 1;
    RandomGraph rg = random_graph(rng, 2 + rng() % 40, rng() % 120, weighted);
    auto g = projection(rg);
    const uint64_t source = rng() % rg.n;
    auto got = algo::shortest_path(g, gid(source), weighted);
    ASSERT_TRUE(got.has_value());
    auto want = oracle_distances(rg, source, weighted);
    for (uint64_t i = 0; i < rg.n; ++i) {
      if (want[i] == kInf) {
        EXPECT_FALSE(got->reached[i]) << round << " node " << i;
        // No distance is compared for an unreached node; only the flag counts.
        continue;
      }
      ASSERT_TRUE(got->reached[i]) << round << " node " << i;
      // Compared exactly, with no tolerance for rounding.
      EXPECT_EQ(got->distance[i], want[i]) << round << " node " << i;
      // Each edge counts 1 in unweighted mode, so the distance has to equal the hop count.
      if (!weighted) EXPECT_EQ(static_cast<double>(got->hops[i]), got->distance[i]);
    }
  }
}

TEST(ShortestPath, hop_and_tie_rules) {
  struct Case {
    const char* name;
    std::vector<TestEdge> edges;
    bool weighted;
    uint64_t node;
    double distance;
    uint64_t hops;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A node's entry changes only for a strictly smaller distance. In the first case node 2 gets 2.0
  // directly and 1.0 + 1.0 through node 1; the tie keeps the direct edge and 1 hop. A NaN sum
  // never compares as smaller, so node 1 is reached through node 2 with distance 2.0 and 2 hops.
  const Case cases[] = {
      {"direct edge relaxed first keeps its hop",
       {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 2.0}},
       true,
       2,
       2.0,
       1},
      {"unweighted ignores weights", {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 2.0}}, false, 2, 1.0, 1},
      {"zero weight adds a hop", {{0, 1, 0.0}}, true, 1, 0.0, 1},
      {"lighter parallel edge wins", {{0, 1, 5.0}, {0, 1, 2.0}}, true, 1, 2.0, 1},
      {"self-loop on the source changes nothing", {{0, 0, 0.0}, {0, 1, 1.0}}, true, 0, 0.0, 0},
      {"negative edge skipped", {{0, 1, -1.0}, {0, 2, 1.0}, {2, 1, 1.0}}, true, 1, 2.0, 2},
      {"negative edge followed unweighted", {{0, 1, -1.0}}, false, 1, 1.0, 1},
      {"NaN never improves", {{0, 1, nan}, {0, 2, 1.0}, {2, 1, 1.0}}, true, 1, 2.0, 2},
  };
  for (const auto& c : cases) {
    auto g = projection(3, c.edges);
    auto got = algo::shortest_path(g, gid(0), c.weighted);
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_TRUE(got->reached[c.node]) << c.name;
    EXPECT_EQ(got->distance[c.node], c.distance) << c.name;
    EXPECT_EQ(got->hops[c.node], c.hops) << c.name;
  }
}

TEST(ShortestPath, unreachable_and_outside_sources) {
  auto g = projection(3, {{1, 0, 1.0}, {0, 0, 1.0}, {2, 2, 1.0}});
  auto alone = algo::shortest_path(g, gid(0), true);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->reached, (std::vector<uint8_t>{1, 0, 0}));  // edges into it are not followed
  // A source that is not in the graph is no error: the call succeeds and marks nothing as reached.
  auto outside = algo::shortest_path(g, gid(99), false);
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(outside->reached, (std::vector<uint8_t>{0, 0, 0}));
  // Infinite weights reach nothing.
  auto inf = projection(2, {{0, 1, kInf}});
  auto r = algo::shortest_path(inf, gid(0), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->reached[1]);
}

TEST(ShortestPath, equal_distances_leave_by_node_id) {
  // a (1.0) and c (0.5 + 0.5) tie; whichever has the smaller id settles
  // first and gives t its hop count (2 through a, 3 through c).
  for (bool a_first : {true, false}) {
    // The test relies on gid(5) ordering before gid(9). The weights 0.5 and 1.0 are exact in
    // binary, so the tie is a true one.
    const NodeId s = gid(0), b = gid(1), t = gid(2);
    const NodeId a = a_first ? gid(5) : gid(9), c = a_first ? gid(9) : gid(5);
    algo::GraphProjection g;
    // The edges are added in the same order in both runs, so only the ids of a and c can change
    // the outcome.
    g.add_edge(s, a, 1.0);
    g.add_edge(s, b, 0.5);
    g.add_edge(b, c, 0.5);
    g.add_edge(a, t, 1.0);
    g.add_edge(c, t, 1.0);
    auto got = algo::shortest_path(g, s, true);
    ASSERT_TRUE(got.has_value());
    // Results are indexed by position in the projection, not by node id, hence the lookup.
    EXPECT_EQ(got->distance[*g.index_of(t)], 2.0);
    EXPECT_EQ(got->hops[*g.index_of(t)], a_first ? 2u : 3u) << a_first;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
