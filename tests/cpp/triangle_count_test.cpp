// Triangles and clustering coefficients against brute force over every
// node triple, and the Part's small cases.
#include "graph/algo/triangle_count.h"

#include <gtest/gtest.h>

#include <set>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;

TEST(TriangleCount, matches_brute_force_on_random_graphs) {
  // The generator is seeded with a constant, so a failing round can be run again with the same
  // graphs.
  std::mt19937_64 rng(81);
  for (int round = 0; round < 30; ++round) {
    RandomGraph rg = random_graph(rng, 1 + rng() % 30, rng() % 150, false);
    auto got = algo::triangle_count(projection(rg));
    ASSERT_TRUE(got.has_value());
    // Neighbour sets make the graph simple and undirected: repeated edges and both directions of
    // one edge collapse to a single neighbour, and self-loops are skipped.
    std::vector<std::set<uint64_t>> nb(rg.n);
    for (const auto& e : rg.edges) {
      if (e.from == e.to) continue;
      nb[e.from].insert(e.to);
      nb[e.to].insert(e.from);
    }
    for (uint64_t v = 0; v < rg.n; ++v) {
      uint64_t t = 0;
      // The a < b test below takes each pair of neighbours once, so a triangle adds one at each of
      // its three corners.
      for (uint64_t a : nb[v])
        for (uint64_t b : nb[v])
          if (a < b && nb[a].count(b)) ++t;
      EXPECT_EQ(got->triangles[v], t) << round << " node " << v;
      const double d = static_cast<double>(nb[v].size());
      // Below two neighbours the divisor would be zero, so the coefficient is 0. Products of small
      // whole numbers are exact in a double and only the division rounds, which is why exact
      // comparison works.
      const double c = nb[v].size() < 2 ? 0.0 : 2.0 * static_cast<double>(t) / ((d - 1.0) * d);
      EXPECT_EQ(got->coefficient[v], c) << round << " node " << v;
    }
  }
}

TEST(TriangleCount, small_cases) {
  struct Case {
    const char* name;
    uint64_t n;
    std::vector<TestEdge> edges;
    std::vector<uint64_t> triangles;
    std::vector<double> coefficient;
  };
  // In the square, node 0 has neighbours 1, 2 and 3. Of their three pairs, 1-2 and 2-3 are joined,
  // giving 2 triangles and 2 * 2 / (2 * 3) = 4/6.
  const Case cases[] = {
      {"triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, {1, 1, 1}, {1.0, 1.0, 1.0}},
      {"complete four",
       4,
       {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}},
       {3, 3, 3, 3},
       {1.0, 1.0, 1.0, 1.0}},
      {"star", 4, {{0, 1}, {0, 2}, {0, 3}}, {0, 0, 0, 0}, {0.0, 0.0, 0.0, 0.0}},
      {"directed cycle with extras",
       3,
       {{0, 1}, {1, 2}, {2, 0}, {1, 0}, {0, 0}, {0, 1}},
       {1, 1, 1},
       {1.0, 1.0, 1.0}},
      {"square with diagonal",
       4,
       {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}},
       {2, 1, 2, 1},
       {4.0 / 6.0, 1.0, 4.0 / 6.0, 1.0}},
  };
  for (const auto& c : cases) {
    auto got = algo::triangle_count(projection(c.n, c.edges));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->triangles, c.triangles) << c.name;
    EXPECT_EQ(got->coefficient, c.coefficient) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
