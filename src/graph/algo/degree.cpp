/*
 * Takes each out-degree from the length of the node's edge list and counts in-degrees by visiting
 * every target, since a projection keeps no incoming lists.
 */
#include "graph/algo/degree.h"

namespace tavrin::algo {

AlgoResult<DegreeResult> degree(const GraphProjection& g, const StopCheck& stop) {
  const uint64_t n = g.node_count();
  DegreeResult r;
  r.in_degree.assign(n, 0);
  r.out_degree.assign(n, 0);
  Interruption work(stop);
  for (uint64_t u = 0; u < n; ++u) {
    r.out_degree[u] = g.edges(u).size();
    for (const auto& e : g.edges(u)) {
      ++r.in_degree[e.target];
      if (work.unit()) return std::unexpected(AlgoInterrupted{});
    }
  }
  return r;
}

}  // namespace tavrin::algo
