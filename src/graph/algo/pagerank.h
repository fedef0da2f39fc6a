// Weighted PageRank by power iteration, the mass of dangling nodes spread
// over every node, stopping on an L1 change below the tolerance.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

struct PageRankOptions {
  double damping = 0.85;
  uint64_t max_iterations = 100;
  double tolerance = 1e-6;
};

// One score per node, by dense index. A node is dangling when the sum of its
// positive edge weights is not above 0; edges of weight <= 0 carry nothing.
// The check runs at the start of every iteration.
AlgoResult<std::vector<double>> pagerank(const GraphProjection& g, const PageRankOptions& options,
                                         const StopCheck& stop = {});

}  // namespace tavrin::algo
