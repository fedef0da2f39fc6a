/*
 * Runs beam searches over small adjacency lists and checks which nodes come back and in what
 * order. A NavigationSpace turns a query and a node ordinal into a distance, the adjacency list
 * decides which nodes can be reached from the entry, and the hits come out nearest first. Fixed
 * graphs pin the edge cases, and complete graphs are compared with a full sort of the distances.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "storage/ann/beam_search.h"

namespace tavrin::ann::TAVRIN_TEST_FILE_NS {
namespace {

// Points on a line: distance of query x to point i is |x - p_i| in L2.
NavigationSpace line(const std::vector<float>& points) {
  return NavigationSpace::f32(NavigationSpace::Kind::L2, points, 1);
}

std::vector<uint32_t> ordinals(const std::vector<BeamHit>& hits) {
  std::vector<uint32_t> out;
  for (const auto& h : hits) out.push_back(h.ordinal);
  return out;
}

TEST(BeamSearch, small_graph_cases) {
  struct Case {
    const char* name;
    std::vector<float> points;
    Adjacency adj;
    uint32_t entry;
    size_t k, ef;
    float query;
    std::vector<uint32_t> expected;
  };
  // Fields run points, adjacency, entry, k, ef, query, expected. With ef 1 and k 2, query 2 still
  // gets both 2 (distance 0) and 1 (distance 1). In the empty adjacency case node 1 lies at
  // distance 0, but entry 0 has no edges, so only 0 is found. Neighbour 7 of a two-point graph is
  // skipped, and the doubled neighbour 1 is returned once.
  const std::vector<Case> cases = {
      {"k above n", {0, 1, 2}, {{1, 2}, {0, 2}, {0, 1}}, 0, 5, 5, 0.f, {0, 1, 2}},
      {"ef below k uses k", {0, 1, 2}, {{1, 2}, {0, 2}, {0, 1}}, 0, 2, 1, 2.f, {2, 1}},
      {"empty adjacency", {5, 0, 1}, {{}, {0}, {0}}, 0, 3, 3, 0.f, {0}},
      {"unreachable never returned", {10, 11, 0}, {{1}, {0}, {0}}, 0, 3, 3, 0.f, {0, 1}},
      {"out of range and duplicate neighbours", {0, 1}, {{1, 1, 7}, {0}}, 0, 2, 2, 1.f, {1, 0}},
      {"ties by ordinal", {1, -1, 3}, {{1, 2}, {0}, {0}}, 0, 2, 2, 0.f, {0, 1}},
      {"entry out of range", {0}, {{}}, 1, 1, 1, 0.f, {}},
      {"k zero", {0}, {{}}, 0, 0, 1, 0.f, {}},
      // beam 1: greedy descent stops at a local minimum (node 2 at 0.5 is
      // behind the farther node 1).
      {"greedy beam one", {3, 4, 0.5f}, {{1}, {0, 2}, {1}}, 0, 1, 1, 0.f, {0}},
  };
  for (const auto& c : cases) {
    const auto space = line(c.points);
    const std::vector<float> q = {c.query};
    const auto hits =
        beam_search_l2(c.adj, static_cast<uint32_t>(c.points.size()), c.entry, c.k, c.ef, space, q);
    EXPECT_EQ(ordinals(hits), c.expected) << c.name;
  }
}

TEST(BeamSearch, one_expansion_admits_against_the_starting_worst) {
  // Beam 2 full with {0 (d 5), 1 (d 4)}; expanding 1 finds 2 (d 3) and 3
  // (d 2): both beat the worst at the start (5), each evicting the then-worst.
  const auto space = line({5, 4, 3, 2});
  const Adjacency adj = {{1}, {2, 3}, {}, {}};
  const std::vector<float> q = {0};
  const auto hits = beam_search_l2(adj, 4, 0, 2, 2, space, q);
  // Node 2 pushes out 0 and node 3 pushes out 1, leaving distances 2 and 3, nearest first.
  EXPECT_EQ(ordinals(hits), (std::vector<uint32_t>{3, 2}));
}

TEST(BeamSearch, matches_brute_force_on_complete_graphs) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  for (int round = 0; round < 20; ++round) {
    // n cycles through 1 to 9 while k cycles through 1 to 4, so k can pass n: round 9 has n 1 and
    // k 2, which is why the brute-force list is cut to the smaller of the two.
    const uint32_t n = 1 + round % 9, dim = 3;
    std::vector<float> data(n * dim);
    for (auto& x : data) x = g(rng);
    Adjacency adj(n);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t j = 0; j < n; ++j)
        if (i != j) adj[i].push_back(j);
    const std::vector<float> q = {g(rng), g(rng), g(rng)};
    for (auto kind : {NavigationSpace::Kind::Cosine, NavigationSpace::Kind::L2}) {
      const auto space = NavigationSpace::f32(kind, data, dim);
      std::vector<BeamHit> brute;
      for (uint32_t i = 0; i < n; ++i) brute.push_back({i, space.distance(q, i)});
      std::sort(brute.begin(), brute.end(), [](const BeamHit& a, const BeamHit& b) {
        return total_less(a.distance, b.distance) ||
               (a.distance == b.distance && a.ordinal < b.ordinal);
      });
      const size_t k = 1 + round % 4;
      brute.resize(std::min<size_t>(k, n));
      // With ef equal to n and an edge between every two nodes, the beam can hold the whole graph
      // from any entry, so the search has to be exact.
      EXPECT_EQ(beam_search(adj, n, round % n, k, n, space, q), brute) << round;
    }
  }
}

TEST(BeamSearch, int8_space_uses_the_int8_kernel) {
  // Three rows of two codes: (127, 0), (0, 127) and (90, 90). Against query (0, 1) their cosine
  // distances are 1, 0 and about 0.29, hence the order 1, 2, 0.
  const std::vector<int8_t> codes = {127, 0, 0, 127, 90, 90};
  const auto space = NavigationSpace::int8(codes, {1.0f, 1.0f, 0.5f}, 2);
  const Adjacency adj = {{1, 2}, {0, 2}, {0, 1}};
  const std::vector<float> q = {0.0f, 1.0f};
  const auto hits = beam_search_int8(adj, 3, 0, 3, 3, space, q);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(ordinals(hits), (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(hits[0].distance, cosine_distance_int8(q, space.codes(1), 1.0f));
}

}  // namespace
}  // namespace tavrin::ann::TAVRIN_TEST_FILE_NS
