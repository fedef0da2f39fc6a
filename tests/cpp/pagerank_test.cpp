// PageRank: the converged scores against the exact solution of the linear
// system (dangling mass spread over every node), and the iteration rules.
#include "graph/algo/pagerank.h"

#include <gtest/gtest.h>

#include <cmath>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;

// Solves x = (1 - d)/n + d * (sum of dangling x)/n + d * P^T x by Gaussian
// elimination, P the positive-weight transition matrix.
std::vector<double> exact_pagerank(const RandomGraph& r, double d) {
  const uint64_t n = r.n;
  std::vector<double> out_weight(n, 0.0);
  // A missing weight counts as 1 and a negative one as 0, so a node with no positive out-edge ends
  // at zero and is treated as dangling.
  for (const auto& e : r.edges) out_weight[e.from] += std::max(e.weight.value_or(1.0), 0.0);
  // Augmented matrix of the system: n columns of coefficients, with the right-hand side in column
  // n.
  std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
  for (uint64_t i = 0; i < n; ++i) {
    a[i][i] += 1.0;
    a[i][n] = (1.0 - d) / static_cast<double>(n);
    for (uint64_t j = 0; j < n; ++j) {
      // A dangling node j hands d/n of its score to every node, itself included, so the term goes
      // into the whole of column j.
      if (out_weight[j] <= 0.0) a[i][j] -= d / static_cast<double>(n);
    }
  }
  for (const auto& e : r.edges) {
    const double w = e.weight.value_or(1.0);
    // Subtracting in place lets parallel edges add up and self-loops combine with the 1 on the
    // diagonal.
    if (w > 0.0) a[e.to][e.from] -= d * w / out_weight[e.from];
  }
  for (uint64_t c = 0; c < n; ++c) {
    // Swapping in the row with the largest entry in this column keeps the divisor away from zero
    // and limits rounding error.
    uint64_t pivot = c;
    for (uint64_t i = c + 1; i < n; ++i)
      if (std::fabs(a[i][c]) > std::fabs(a[pivot][c])) pivot = i;
    std::swap(a[c], a[pivot]);
    // Clears the column above and below the pivot, which leaves a diagonal matrix and makes back
    // substitution unnecessary.
    for (uint64_t i = 0; i < n; ++i) {
      if (i == c) continue;
      const double f = a[i][c] / a[c][c];
      for (uint64_t j = c; j <= n; ++j) a[i][j] -= f * a[c][j];
    }
  }
  std::vector<double> x(n);
  for (uint64_t i = 0; i < n; ++i) x[i] = a[i][n] / a[i][i];
  return x;
}

TEST(PageRank, converges_to_the_exact_solution_on_random_graphs) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 20; ++round) {
    RandomGraph rg = random_graph(rng, 1 + rng() % 40, rng() % 150, round % 2 == 0);
    const double d = round % 3 == 0 ? 0.5 : 0.85;
    algo::PageRankOptions o;
    o.damping = d;
    // Far tighter than the 1e-9 asserted below, so stopping early cannot account for a mismatch.
    o.tolerance = 1e-13;
    o.max_iterations = 10'000;
    auto got = algo::pagerank(projection(rg), o);
    ASSERT_TRUE(got.has_value());
    auto want = exact_pagerank(rg, d);
    double l1 = 0.0, sum = 0.0;
    for (uint64_t i = 0; i < rg.n; ++i) {
      l1 += std::fabs((*got)[i] - want[i]);
      sum += (*got)[i];
    }
    EXPECT_LT(l1, 1e-9) << round;
    EXPECT_NEAR(sum, 1.0, 1e-9) << round;
  }
}

TEST(PageRank, iteration_rules) {
  algo::PageRankOptions one;
  one.max_iterations = 1;
  // One step from 0.5 each, with node 1 dangling: both nodes get 0.15/2 + 0.85 * 0.5/2 = 0.2875,
  // and node 1 adds 0.85 * 0.5 = 0.425 along the edge, giving 0.7125.
  auto pair = algo::pagerank(projection(2, {{0, 1}}), one);
  ASSERT_TRUE(pair.has_value());
  EXPECT_DOUBLE_EQ((*pair)[0], 0.2875);
  EXPECT_DOUBLE_EQ((*pair)[1], 0.7125);

  algo::PageRankOptions none;
  none.max_iterations = 0;
  // With no iterations the uniform starting vector, 1/4 each, comes back unchanged.
  auto uniform = algo::pagerank(projection(4, {{0, 1}, {1, 2}}), none);
  ASSERT_TRUE(uniform.has_value());
  EXPECT_EQ(*uniform, std::vector<double>(4, 0.25));

  auto single = algo::pagerank(projection(1, {}), {});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, std::vector<double>{1.0});

  algo::PageRankOptions flat;
  flat.damping = 0.0;
  // Zero damping removes the influence of edges, so even a node that all links point to stays at
  // 1/4.
  auto teleport = algo::pagerank(projection(4, {{0, 1}, {1, 1}, {2, 1}}), flat);
  ASSERT_TRUE(teleport.has_value());
  EXPECT_EQ(*teleport, std::vector<double>(4, 0.25));
}

TEST(PageRank, non_positive_edges_make_a_node_dangling) {
  algo::PageRankOptions o;
  o.max_iterations = 7;
  o.tolerance = 0.0;
  // Node 0 has only a zero and a negative edge, so the result must equal, bit for bit, that of a
  // graph without them. Tolerance 0 and a fixed limit keep the iteration counts the same.
  auto with = algo::pagerank(projection(3, {{0, 1, 0.0}, {0, 2, -2.0}, {1, 2, 1.0}}), o);
  auto without = algo::pagerank(projection(3, {{1, 2, 1.0}}), o);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(*with, *without);
}

TEST(PageRank, zero_tolerance_runs_every_iteration) {
  // With tolerance 0 the seventh iteration differs from the sixth.
  auto g = projection(3, {{0, 1}, {1, 2}, {2, 0}, {0, 2}});
  algo::PageRankOptions six, seven;
  six.tolerance = seven.tolerance = 0.0;
  six.max_iterations = 6;
  seven.max_iterations = 7;
  auto a = algo::pagerank(g, six);
  auto b = algo::pagerank(g, seven);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
