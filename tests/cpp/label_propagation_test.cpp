// Label propagation: the Part's cases and a plain model on random graphs.
#include "graph/algo/label_propagation.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "graph_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace graph_test;

// Updates happen in place, so a node sees labels already changed in the same pass. On the path
// 0-1-2, node 0 takes label 1, node 1 sees 1 and 2 tied and keeps its 1, and node 2 takes 1.
// Neighbour sets make parallel and opposite edges count once, and self-loops are left out.
std::vector<uint64_t> model(const RandomGraph& r, uint64_t max_iterations) {
  std::vector<std::set<uint64_t>> nb(r.n);
  for (const auto& e : r.edges) {
    if (e.from == e.to) continue;
    nb[e.from].insert(e.to);
    nb[e.to].insert(e.from);
  }
  std::vector<uint64_t> label(r.n);
  for (uint64_t i = 0; i < r.n; ++i) label[i] = i;
  bool changed = true;
  for (uint64_t it = 0; it < max_iterations && changed; ++it) {
    changed = false;
    for (uint64_t t = 0; t < r.n; ++t) {
      if (nb[t].empty()) continue;
      std::map<uint64_t, uint64_t> count;
      for (uint64_t j : nb[t]) ++count[label[j]];
      uint64_t most = 0;
      for (auto& [l, c] : count) most = std::max(most, c);
      // A node keeps its label when that label ties for the most. If no neighbour has the label,
      // this lookup inserts it with count 0, which cannot equal most, as most is at least 1 here.
      if (count[label[t]] == most) continue;
      // The map is ordered by label, so among tied labels the smallest wins.
      for (auto& [l, c] : count) {
        if (c == most) {
          label[t] = l;
          break;
        }
      }
      changed = true;
    }
  }
  std::map<uint64_t, uint64_t> number;
  // Numbers follow first appearance by node: labels {2, 2, 5} become {0, 0, 1}.
  for (auto& l : label) l = number.emplace(l, number.size()).first->second;
  return label;
}

TEST(LabelPropagation, matches_a_plain_model_on_random_graphs) {
  std::mt19937_64 rng(61);
  for (int round = 0; round < 30; ++round) {
    RandomGraph rg = random_graph(rng, 1 + rng() % 50, rng() % 100, false);
    const uint64_t iterations = rng() % 12;
    auto got = algo::label_propagation(projection(rg), iterations);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, model(rg, iterations)) << round;
  }
}

TEST(LabelPropagation, small_cases) {
  struct Case {
    const char* name;
    uint64_t n;
    std::vector<TestEdge> edges;
    uint64_t iterations;
    std::vector<uint64_t> community;
  };
  // With no iteration each node stays its own community.
  const Case cases[] = {
      {"no iteration", 3, {{0, 1}, {1, 2}}, 0, {0, 1, 2}},
      {"path takes the middle label", 3, {{0, 1}, {1, 2}}, 10, {0, 0, 0}},
      {"separate edges", 4, {{0, 1}, {2, 3}}, 10, {0, 0, 1, 1}},
      {"self-loops only", 2, {{0, 0}, {1, 1}}, 10, {0, 1}},
      {"two triangles and a bridge",
       6,
       {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}},
       10,
       {0, 0, 0, 0, 0, 0}},
      {"both directions count once", 3, {{0, 1}, {1, 0}, {1, 2}}, 10, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto got = algo::label_propagation(projection(c.n, c.edges), c.iterations);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.community) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
