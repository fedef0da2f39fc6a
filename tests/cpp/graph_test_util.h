// Helpers of the graph-algorithm tests: node ids, projections from edge
// lists and small random graphs with every shape the algorithms must
// survive (self-loops, parallel edges, isolated and dangling nodes).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::graph_test {

// Node ids whose byte order is the number's order.
inline NodeId gid(uint64_t i) { return NodeId::from_halves(0x6000, i); }

struct TestEdge {
  uint64_t from = 0;
  uint64_t to = 0;
  std::optional<double> weight;
};

// Nodes 0..n-1 added in order, then the edges in order.
inline algo::GraphProjection projection(uint64_t n, const std::vector<TestEdge>& edges) {
  algo::GraphProjection g;
  for (uint64_t i = 0; i < n; ++i) g.add_node(gid(i));
  for (const auto& e : edges) g.add_edge(gid(e.from), gid(e.to), e.weight);
  return g;
}

struct RandomGraph {
  uint64_t n = 0;
  std::vector<TestEdge> edges;
};

// `n` nodes, about `m` edges among the first three quarters of them (the
// rest isolated), with self-loops and repeated edges; positive weights when
// `weighted`.
inline RandomGraph random_graph(std::mt19937_64& rng, uint64_t n, uint64_t m, bool weighted) {
  RandomGraph g;
  g.n = n;
  const uint64_t live = n < 4 ? n : n - n / 4;
  if (live == 0) return g;
  for (uint64_t k = 0; k < m; ++k) {
    TestEdge e;
    e.from = rng() % live;
    e.to = rng() % 9 == 0 ? e.from : rng() % live;
    if (weighted) e.weight = 0.25 + static_cast<double>(rng() % 16) / 4.0;
    g.edges.push_back(e);
    if (rng() % 10 == 0) g.edges.push_back(e);  // a parallel edge
  }
  return g;
}

inline algo::GraphProjection projection(const RandomGraph& r) { return projection(r.n, r.edges); }

// The edges both ways (an undirected projection), self-loops once.
inline std::vector<TestEdge> both_ways(const std::vector<TestEdge>& edges) {
  std::vector<TestEdge> out;
  for (const auto& e : edges) {
    out.push_back(e);
    if (e.from != e.to) out.push_back(TestEdge{e.to, e.from, e.weight});
  }
  return out;
}

// Stops at the `at`-th check (1-based) and counts every check.
struct CountingStop {
  uint64_t at = 0;  // 0: never
  uint64_t calls = 0;
  algo::StopCheck fn() {
    return [this] { return ++calls == at; };
  }
};

}  // namespace tavrin::graph_test
