// Label propagation: every node adopts the label most of its neighbours
// carry, updated in place, until nothing changes or the bound is reached.
// The projection is read as a simple undirected graph.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

// One community number per node, by dense index, dense by first appearance
// in node order. A node keeps its label when it is among the most frequent,
// else takes the smallest most frequent one. Units: each node visited.
AlgoResult<std::vector<uint64_t>> label_propagation(const GraphProjection& g,
                                                    uint64_t max_iterations,
                                                    const StopCheck& stop = {});

// Dense numbers for `labels` (each below labels.size()) by first appearance.
void renumber_by_first_appearance(std::vector<uint64_t>& labels);

}  // namespace tavrin::algo
