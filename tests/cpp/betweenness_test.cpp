// Betweenness against the pair-counting definition on random graphs, and
// the Part's small cases.
#include "graph/algo/betweenness.h"

#include <gtest/gtest.h>

#include <cmath>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;

// For every ordered pair (s, t), t reachable and s != t: sigma_sv * sigma_vt
// / sigma_st for each v strictly between, from all-pairs BFS counts (parallel
// edges count as distinct paths, self-loops as none).
std::vector<double> oracle(const RandomGraph& r) {
  const uint64_t n = r.n;
  // A distance of -1 marks a pair with no path. The code below uses it to spot a first visit and
  // to drop unreachable pairs.
  std::vector<std::vector<int64_t>> dist(n, std::vector<int64_t>(n, -1));
  std::vector<std::vector<double>> sigma(n, std::vector<double>(n, 0.0));
  for (uint64_t s = 0; s < n; ++s) {
    dist[s][s] = 0;
    sigma[s][s] = 1.0;
    std::vector<uint64_t> frontier{s};
    // The search runs level by level and scans the whole edge list for each frontier node, which
    // is affordable with at most 30 nodes and 89 edges.
    for (int64_t level = 0; !frontier.empty(); ++level) {
      std::vector<uint64_t> next;
      for (uint64_t v : frontier) {
        for (const auto& e : r.edges) {
          if (e.from != v || e.to == v) continue;
          if (dist[s][e.to] < 0) {
            dist[s][e.to] = level + 1;
            next.push_back(e.to);
          }
          // Counts are added per edge, so two edges from v to the same node add sigma[s][v] twice.
          // That value is final here, because v's own contributions came from the previous level.
          if (dist[s][e.to] == level + 1) sigma[s][e.to] += sigma[s][v];
        }
      }
      frontier = next;
    }
  }
  std::vector<double> score(n, 0.0);
  for (uint64_t s = 0; s < n; ++s)
    for (uint64_t t = 0; t < n; ++t) {
      if (s == t || dist[s][t] < 0) continue;
      for (uint64_t v = 0; v < n; ++v) {
        // Unreachable legs must be dropped before the distances are summed, since -1 + 3 would
        // match a distance of 2.
        if (v == s || v == t || dist[s][v] < 0 || dist[v][t] < 0) continue;
        if (dist[s][v] + dist[v][t] == dist[s][t])
          score[v] += sigma[s][v] * sigma[v][t] / sigma[s][t];
      }
    }
  return score;
}

TEST(Betweenness, matches_pair_counting_on_random_graphs) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 25; ++round) {
    RandomGraph rg = random_graph(rng, 1 + rng() % 30, rng() % 90, false);
    if (round % 3 == 0) rg.edges = both_ways(rg.edges);
    auto got = algo::betweenness(projection(rg));
    ASSERT_TRUE(got.has_value());
    auto want = oracle(rg);
    for (uint64_t i = 0; i < rg.n; ++i) {
      // The tolerance is 1e-9 for scores up to 1 and grows in proportion above that.
      EXPECT_NEAR((*got)[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i])))
          << round << " node " << i;
    }
  }
}

TEST(Betweenness, small_cases) {
  struct Case {
    const char* name;
    uint64_t n;
    std::vector<TestEdge> edges;
    std::vector<double> scores;
  };
  // With parallel edges, 0 reaches 3 by three shortest paths, two through node 1 and one through
  // node 2, hence 2/3 and 1/3. The path both ways scores 2 because (0, 2) and (2, 0) count
  // separately.
  const Case cases[] = {
      {"path", 3, {{0, 1}, {1, 2}}, {0.0, 1.0, 0.0}},
      {"path both ways", 3, {{0, 1}, {1, 0}, {1, 2}, {2, 1}}, {0.0, 2.0, 0.0}},
      {"self-loops change nothing", 3, {{0, 1}, {1, 1}, {1, 2}, {0, 0}}, {0.0, 1.0, 0.0}},
      {"parallel edges are two paths",
       4,
       {{0, 1}, {0, 1}, {0, 2}, {1, 3}, {2, 3}},
       {0.0, 2.0 / 3.0, 1.0 / 3.0, 0.0}},
      {"isolated node", 2, {}, {0.0, 0.0}},
  };
  for (const auto& c : cases) {
    auto got = algo::betweenness(projection(c.n, c.edges));
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->size(), c.scores.size()) << c.name;
    for (size_t i = 0; i < c.scores.size(); ++i)
      EXPECT_NEAR((*got)[i], c.scores[i], 1e-15) << c.name << " node " << i;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
