// Weak and strong components against reachability on random graphs, with
// the numbering rules of each.
#include "graph/algo/components.h"

#include <gtest/gtest.h>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;

// reach[i][j]: j is reachable from i (i from itself).
std::vector<std::vector<bool>> closure(const RandomGraph& r, bool undirected) {
  // Starts from no reachability at all, as an n by n matrix that the steps below only ever add to.
  std::vector<std::vector<bool>> reach(r.n, std::vector<bool>(r.n, false));
  // Every node reaches itself, so a node without edges still forms a class of its own in both
  // tests.
  for (uint64_t i = 0; i < r.n; ++i) reach[i][i] = true;
  for (const auto& e : r.edges) {
    reach[e.from][e.to] = true;
    // Mirroring each edge makes the relation symmetric, which turns plain reachability into weak
    // connectivity.
    if (undirected) reach[e.to][e.from] = true;
  }
  // Warshall's closure. k must be the outermost loop: after its round, reach covers the paths
  // whose inner nodes are all at most k. With edges 0 to 1 and 1 to 2, round k = 1 finds
  // reach[0][1] and reach[1][2] and sets reach[0][2].
  for (uint64_t k = 0; k < r.n; ++k)
    for (uint64_t i = 0; i < r.n; ++i)
      if (reach[i][k])
        for (uint64_t j = 0; j < r.n; ++j)
          if (reach[k][j]) reach[i][j] = true;
  return reach;
}

TEST(Components, wcc_matches_undirected_reachability_numbered_by_node_order) {
  std::mt19937_64 rng(71);
  for (int round = 0; round < 30; ++round) {
    RandomGraph rg = random_graph(rng, 1 + rng() % 40, rng() % 60, false);
    auto got = algo::wcc(projection(rg));
    ASSERT_TRUE(got.has_value());
    auto reach = closure(rg, true);
    // The expected numbering: the first node of each class in node order.
    std::vector<uint64_t> want(rg.n);
    uint64_t next = 0;
    for (uint64_t i = 0; i < rg.n; ++i) {
      uint64_t first = i;
      for (uint64_t j = 0; j < i; ++j)
        if (reach[i][j]) {
          first = j;
          break;
        }
      // A node with no smaller member in its class takes the next number; any other copies
      // want[first], already filled because first < i. Classes {0, 2} and {1} give 0, 1, 0.
      want[i] = first == i ? next++ : want[first];
    }
    EXPECT_EQ(*got, want) << round;
  }
}

TEST(Components, scc_matches_mutual_reachability_sinks_first) {
  std::mt19937_64 rng(72);
  for (int round = 0; round < 30; ++round) {
    RandomGraph rg = random_graph(rng, 1 + rng() % 40, rng() % 70, false);
    auto got = algo::scc(projection(rg));
    ASSERT_TRUE(got.has_value());
    auto reach = closure(rg, false);
    for (uint64_t i = 0; i < rg.n; ++i)
      for (uint64_t j = 0; j < rg.n; ++j) {
        const bool same = reach[i][j] && reach[j][i];
        // Compares the grouping, not the numbers, since several numberings can put sinks first;
        // small_cases pins exact ones.
        EXPECT_EQ((*got)[i] == (*got)[j], same) << round << ": " << i << ", " << j;
        // A component is numbered before every component reaching it.
        if (!same && reach[i][j]) EXPECT_LT((*got)[j], (*got)[i]) << round;
      }
  }
}

TEST(Components, small_cases) {
  struct Case {
    const char* name;
    uint64_t n;
    std::vector<TestEdge> edges;
    // Expected component number of each node, by position. In "cycle and tail" node 2 is the sink
    // and gets strong number 0, so the cycle of 0 and 1 gets 1.
    std::vector<uint64_t> weak, strong;
  };
  const Case cases[] = {
      {"cycle and tail", 3, {{0, 1}, {1, 0}, {1, 2}}, {0, 0, 0}, {1, 1, 0}},
      {"isolated node", 2, {}, {0, 1}, {0, 1}},
      {"self-loop joins nothing", 2, {{0, 0}}, {0, 1}, {0, 1}},
      {"chain", 3, {{0, 1}, {1, 2}}, {0, 0, 0}, {2, 1, 0}},
  };
  for (const auto& c : cases) {
    auto g = projection(c.n, c.edges);
    auto w = algo::wcc(g);
    auto s = algo::scc(g);
    ASSERT_TRUE(w && s) << c.name;
    EXPECT_EQ(*w, c.weak) << c.name;
    EXPECT_EQ(*s, c.strong) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
