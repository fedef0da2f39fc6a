/*
 * Runs power iteration on two score buffers that swap roles. Each round sums the positive
 * out-weight per node, collects the score of nodes that have none, gives every node the same
 * starting share, then pushes the remaining score along the edges in proportion to weight.
 */
#include "graph/algo/pagerank.h"

#include <cmath>

namespace tavrin::algo {

namespace {

// The sum of the positive weights of `u`'s edges, in edge-list order.
double positive_out_weight(const GraphProjection& g, uint64_t u) {
  double w = 0.0;
  for (const auto& e : g.edges(u)) w += e.weight > 0.0 ? e.weight : 0.0;
  return w;
}

}  // namespace

AlgoResult<std::vector<double>> pagerank(const GraphProjection& g, const PageRankOptions& options,
                                         const StopCheck& stop) {
  const uint64_t n = g.node_count();
  if (n == 0) return std::vector<double>();
  const double nf = static_cast<double>(n);
  const double d = options.damping;
  std::vector<double> current(n, 1.0 / nf);
  // The loop raises iteration before comparing it with the bound, so a bound of 0 would never
  // match there.
  if (options.max_iterations == 0) return current;
  const double base = (1.0 - d) / nf;
  std::vector<double> next(n);
  std::vector<double> out_weight(n);
  Interruption work(stop);
  for (uint64_t iteration = 0;;) {
    if (work.check()) return std::unexpected(AlgoInterrupted{});
    double dangling = 0.0;
    for (uint64_t u = 0; u < n; ++u) {
      out_weight[u] = positive_out_weight(g, u);
      if (out_weight[u] <= 0.0) dangling += current[u];
    }
    // With damping 0.85, 4 nodes and a dangling score of 0.25, this is 0.0375 + 0.053125 =
    // 0.090625.
    const double start = base + (d * dangling) / nf;
    for (uint64_t u = 0; u < n; ++u) next[u] = start;
    for (uint64_t u = 0; u < n; ++u) {
      if (out_weight[u] <= 0.0) continue;
      const double share = (d * current[u]) / out_weight[u];
      for (const auto& e : g.edges(u)) {
        if (e.weight > 0.0) next[e.target] += share * e.weight;
      }
    }
    double delta = 0.0;
    for (uint64_t u = 0; u < n; ++u) delta += std::fabs(next[u] - current[u]);
    current.swap(next);
    ++iteration;
    if (delta < options.tolerance || iteration == options.max_iterations) break;
  }
  return current;
}

}  // namespace tavrin::algo
