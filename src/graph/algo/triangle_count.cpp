/*
 * Ranks the nodes by degree, gives each one a sorted list of its higher-ranked neighbours, and
 * merges the lists at both ends of every forward pair to find common entries. The lists hold
 * ranks, so order is needed to get back to node indices. Ranking busy nodes last keeps their
 * forward lists short and the merges cheap.
 */
#include "graph/algo/triangle_count.h"

#include <algorithm>
#include <numeric>

namespace tavrin::algo {

AlgoResult<TriangleCountResult> triangle_count(const GraphProjection& g, const StopCheck& stop) {
  const uint64_t n = g.node_count();
  const auto neighbours = undirected_neighbour_sets(g);
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    const size_t da = neighbours[a].size(), db = neighbours[b].size();
    return da != db ? da < db : a < b;
  });
  std::vector<uint64_t> rank(n);
  for (uint64_t r = 0; r < n; ++r) rank[order[r]] = r;
  // Forward lists hold ranks, ascending.
  std::vector<std::vector<uint64_t>> forward(n);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j : neighbours[i]) {
      if (rank[i] < rank[j]) forward[i].push_back(rank[j]);
    }
    std::sort(forward[i].begin(), forward[i].end());
  }
  TriangleCountResult r;
  r.triangles.assign(n, 0);
  Interruption work(stop);
  for (uint64_t u = 0; u < n; ++u) {
    for (uint64_t v_rank : forward[u]) {
      if (work.unit()) return std::unexpected(AlgoInterrupted{});
      const uint64_t v = order[v_rank];
      const auto& a = forward[u];
      const auto& b = forward[v];
      size_t i = 0, j = 0;
      while (i < a.size() && j < b.size()) {
        // A shared rank is the third corner and lies above both u and v. A triangle of ranks 0, 1
        // and 2 is thus met once, with u at rank 0 and v at rank 1.
        if (a[i] == b[j]) {
          ++r.triangles[u];
          ++r.triangles[v];
          ++r.triangles[order[a[i]]];
          ++i;
          ++j;
        } else if (a[i] < b[j]) {
          ++i;
        } else {
          ++j;
        }
        if (work.unit()) return std::unexpected(AlgoInterrupted{});
      }
    }
  }
  r.coefficient.assign(n, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t d = neighbours[i].size();
    if (d < 2) continue;
    const double t = static_cast<double>(r.triangles[i]);
    const double df = static_cast<double>(d);
    // One triangle at degree 3 gives 2 / (2 * 3), a third.
    r.coefficient[i] = (t + t) / ((df - 1.0) * df);
  }
  return r;
}

}  // namespace tavrin::algo
