/*
 * Runs one breadth-first search per source, counting the shortest paths to each reached node, then
 * walks those nodes backwards to share out path fractions. The per-node arrays are allocated once
 * and serve all sources. Each round must therefore restore the entries it touched.
 */
#include "graph/algo/betweenness.h"

#include <cstdint>

namespace tavrin::algo {

AlgoResult<std::vector<double>> betweenness(const GraphProjection& g, const StopCheck& stop) {
  const uint64_t n = g.node_count();
  std::vector<double> centrality(n, 0.0);
  std::vector<double> sigma(n, 0.0);
  std::vector<int64_t> level(n, -1);
  std::vector<double> dependency(n, 0.0);
  std::vector<std::vector<uint64_t>> predecessors(n);
  std::vector<uint64_t> queue;  // first-in first-out: read from `head`
  std::vector<uint64_t> stack;
  queue.reserve(n);
  stack.reserve(n);
  Interruption work(stop);
  for (uint64_t s = 0; s < n; ++s) {
    sigma[s] = 1.0;
    level[s] = 0;
    queue.clear();
    stack.clear();
    queue.push_back(s);
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint64_t v = queue[head];
      stack.push_back(v);
      for (const auto& e : g.edges(v)) {
        const uint64_t w = e.target;
        if (level[w] < 0) {
          level[w] = level[v] + 1;
          queue.push_back(w);
        }
        // Holds for a w just discovered too. Parallel edges pass here once each, so two from v add
        // sigma[v] twice and list v twice.
        if (level[w] == level[v] + 1) {
          sigma[w] += sigma[v];
          predecessors[w].push_back(v);
        }
        if (work.unit()) return std::unexpected(AlgoInterrupted{});
      }
    }
    // Farthest first, so dependency[w] is complete before it is passed on: on path 0, 1, 2 from
    // source 0, node 2 gives node 1 a dependency of 1.
    for (size_t i = stack.size(); i-- > 0;) {
      const uint64_t w = stack[i];
      for (uint64_t v : predecessors[w]) {
        dependency[v] += (sigma[v] / sigma[w]) * (dependency[w] + 1.0);
      }
      if (w != s) centrality[w] += dependency[w];
    }
    for (uint64_t v : stack) {
      sigma[v] = 0.0;
      level[v] = -1;
      dependency[v] = 0.0;
      predecessors[v].clear();
    }
    if (work.check()) return std::unexpected(AlgoInterrupted{});
  }
  return centrality;
}

}  // namespace tavrin::algo
