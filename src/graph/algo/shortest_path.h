// Single-source shortest paths along the projected edge directions:
// breadth-first when unweighted, Dijkstra over the weights otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

// By dense index; only entries with reached[i] != 0 mean anything. The
// source, when it is a node, is reached with distance 0.0 and 0 hops.
struct ShortestPathResult {
  std::vector<uint8_t> reached;
  std::vector<double> distance;
  std::vector<uint64_t> hops;  // edges of the first path found at the final distance
};

// Unweighted: every edge counts 1.0, whatever its weight. Weighted: edges of
// weight below 0.0 are skipped; entries leave the queue by distance under the
// IEEE total order, equal distances by NodeId ascending; a path of equal
// length found later never replaces the first. A source outside the
// projection reaches nothing. One unit of work per edge examined.
AlgoResult<ShortestPathResult> shortest_path(const GraphProjection& g, const NodeId& source,
                                             bool weighted, const StopCheck& stop = {});

}  // namespace tavrin::algo
