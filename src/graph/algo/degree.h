// In- and out-degree of every node, counting edges as stored: a self-loop
// adds one to each count, parallel edges count once each, weights nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

// By dense index.
struct DegreeResult {
  std::vector<uint64_t> in_degree;
  std::vector<uint64_t> out_degree;

  uint64_t total_degree(uint64_t index) const { return in_degree[index] + out_degree[index]; }
};

// Units: each edge.
AlgoResult<DegreeResult> degree(const GraphProjection& g, const StopCheck& stop = {});

}  // namespace tavrin::algo
