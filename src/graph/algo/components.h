// Connected components: weakly connected (direction ignored, union-find)
// and strongly connected (Tarjan's algorithm on an explicit stack, so no
// depth of graph costs native stack). Weights play no part.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

// One component number per node, by dense index, dense by first appearance
// in node order. Units: each edge, then each node.
AlgoResult<std::vector<uint64_t>> wcc(const GraphProjection& g, const StopCheck& stop = {});

// One component number per node, by dense index, in the order Tarjan's
// algorithm completes the components (roots taken in node order): a
// component is numbered before every component that reaches it. Units: each
// step of the explicit walk.
AlgoResult<std::vector<uint64_t>> scc(const GraphProjection& g, const StopCheck& stop = {});

}  // namespace tavrin::algo
