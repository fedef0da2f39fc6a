// Triangle count and local clustering coefficient of every node, the
// projection read as a simple undirected graph. Each triangle is found once,
// edges oriented from lower to higher rank (degree, then dense index) and
// sorted forward lists intersected.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

// By dense index.
struct TriangleCountResult {
  std::vector<uint64_t> triangles;
  std::vector<double> coefficient;  // 2t / ((d - 1) d), 0.0 below degree 2
};

// Units: each (u, v) forward pair and each step of an intersection.
AlgoResult<TriangleCountResult> triangle_count(const GraphProjection& g,
                                               const StopCheck& stop = {});

}  // namespace tavrin::algo
