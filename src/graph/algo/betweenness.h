// Betweenness centrality by Brandes' algorithm over unweighted shortest
// paths along the projected edge directions.
#pragma once

#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

// One score per node, by dense index: the sum over ordered (source, target)
// pairs of the share of shortest paths through the node; neither normalised
// nor halved. Parallel edges are distinct paths; self-loops change nothing.
// Units: each neighbour examined; a check also after every source.
AlgoResult<std::vector<double>> betweenness(const GraphProjection& g, const StopCheck& stop = {});

}  // namespace tavrin::algo
