// Louvain: the Part's small cases, and on planted partitions a modularity
// within 1% of the planted one.
#include "graph/algo/louvain.h"

#include <gtest/gtest.h>

#include <map>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;

// Modularity of `community` over the stored edges read as undirected.
double modularity(uint64_t n, const std::vector<TestEdge>& edges,
                  const std::vector<uint64_t>& community) {
  // Sums, over communities, internal weight / total minus (degree / (2 * total)) squared. For two
  // triangles joined by a bridge, total is 7 and each side has internal weight 3 and degree 7, so
  // q = 2 * (3/7 - 1/4) = 5/14. If there are edges, their weights must not sum to zero, because
  // total is a divisor.
  double total = 0.0;
  std::map<uint64_t, double> internal, degree;
  for (const auto& e : edges) {
    const double w = e.weight.value_or(1.0);
    total += w;
    // Both ends add the weight, so a self-loop counts twice in its community's degree, and the
    // degrees sum to 2 * total.
    degree[community[e.from]] += w;
    degree[community[e.to]] += w;
    if (community[e.from] == community[e.to]) internal[community[e.from]] += w;
  }
  double q = 0.0;
  // A community without internal edges gets a zero entry from internal[c]; one without any edge is
  // not in the map and adds nothing.
  for (const auto& [c, d] : degree)
    q += internal[c] / total - (d / (2 * total)) * (d / (2 * total));
  (void)n;
  return q;
}

TEST(Louvain, small_cases) {
  struct Case {
    const char* name;
    uint64_t n;
    std::vector<TestEdge> edges;
    std::vector<uint64_t> community;
  };
  // Expected ids are exact, not just equal up to renaming: communities are numbered as they first
  // appear in node order. The second case lists the edges of nodes 3 to 5 first, yet node 0 still
  // gets community 0.
  const Case cases[] = {
      {"two triangles and a bridge",
       6,
       {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}},
       {0, 0, 0, 1, 1, 1}},
      {"numbered by node order",
       6,
       {{5, 4}, {4, 3}, {3, 5}, {0, 1}, {1, 2}, {2, 0}, {2, 3}},
       {0, 0, 0, 1, 1, 1}},
      {"zero total gives singletons", 3, {{0, 1, 1.0}, {1, 2, -1.0}}, {0, 1, 2}},
      {"self-loop only", 2, {{0, 0, 1.0}}, {0, 1}},
      {"isolated node keeps its own", 4, {{0, 1}, {1, 2}, {2, 0}}, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto got = algo::louvain(projection(c.n, c.edges), {});
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.community) << c.name;
  }
}

TEST(Louvain, zero_bounds_count_as_one) {
  std::mt19937_64 rng(51);
  RandomGraph rg = random_graph(rng, 40, 120, true);
  auto g = projection(rg);
  algo::LouvainOptions zero, one;
  zero.max_levels = zero.max_iterations = 0;
  one.max_levels = one.max_iterations = 1;
  auto a = algo::louvain(g, zero);
  auto b = algo::louvain(g, one);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(Louvain, planted_partitions_are_recovered_within_one_percent) {
  std::mt19937_64 rng(52);
  for (int round = 0; round < 6; ++round) {
    const uint64_t groups = 3 + round % 3, size = 12;
    const uint64_t n = groups * size;
    std::vector<TestEdge> edges;
    std::vector<uint64_t> planted(n);
    for (uint64_t i = 0; i < n; ++i) planted[i] = i / size;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = i + 1; j < n; ++j) {
        const bool same = planted[i] == planted[j];
        // Pairs within a group are joined with a 60% chance, pairs across groups with 3%; weights
        // are 1, 2 or 3.
        if (rng() % 100 < (same ? 60u : 3u)) edges.push_back({i, j, 1.0 + (rng() % 3)});
      }
    // A node order that interleaves the groups.
    std::vector<uint64_t> order(n);
    // With 3 groups of 12 the order starts 0, 12, 24, 1, 13, so neighbours in node order belong to
    // different groups and the order gives no hint of the partition.
    for (uint64_t i = 0; i < n; ++i) order[i] = (i % groups) * size + i / groups;
    algo::GraphProjection g;
    for (uint64_t i : order) g.add_node(gid(i));
    for (const auto& e : edges) g.add_edge(gid(e.from), gid(e.to), e.weight);
    auto got = algo::louvain(g, {});
    ASSERT_TRUE(got.has_value());
    std::vector<uint64_t> found(n);
    // Results are indexed by insertion position, so they are mapped back to node numbers before
    // scoring.
    for (uint64_t k = 0; k < n; ++k) found[order[k]] = (*got)[k];
    const double q_found = modularity(n, edges, found);
    const double q_planted = modularity(n, edges, planted);
    EXPECT_GT(q_found, 0.99 * q_planted) << round;
    EXPECT_EQ((*got)[0], 0u);
  }
}

TEST(Louvain, improves_on_singletons_for_random_graphs) {
  std::mt19937_64 rng(53);
  for (int round = 0; round < 10; ++round) {
    RandomGraph rg = random_graph(rng, 10 + rng() % 50, 20 + rng() % 150, round % 2 == 0);
    auto got = algo::louvain(projection(rg), {});
    ASSERT_TRUE(got.has_value());
    std::vector<uint64_t> singletons(rg.n);
    for (uint64_t i = 0; i < rg.n; ++i) singletons[i] = i;
    // Equality is allowed, since a graph may offer no merge that gains anything.
    EXPECT_GE(modularity(rg.n, rg.edges, *got), modularity(rg.n, rg.edges, singletons)) << round;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
