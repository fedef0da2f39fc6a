// Louvain communities: levels of local moving by modularity gain, each
// followed by the aggregation of every community into one node. The
// projection is read as an undirected weighted graph (an edge stored in
// both directions counts twice).
#pragma once

#include <cstdint>
#include <vector>

#include "graph/algo/graph_projection.h"

namespace tavrin::algo {

struct LouvainOptions {
  uint64_t max_levels = 10;      // below 1 counts as 1
  uint64_t max_iterations = 10;  // local-moving passes per level; below 1 counts as 1
  double tolerance = 1e-4;       // a smaller modularity gain of a level ends the run
};

// One graph level: per node its links (neighbour, weight) and the weight of
// its self-loops.
struct LouvainLevel {
  std::vector<std::vector<std::pair<uint64_t, double>>> links;
  std::vector<double> self_weight;
};

// The modularity of `community` (dense numbers below `count`) on `level`,
// `total` being the sum of every edge weight.
double louvain_modularity(const LouvainLevel& level, const std::vector<uint64_t>& community,
                          uint64_t count, double total);

// One community number per node, by dense index: dense, numbered by first
// appearance in node order. The level-0 links are listed in node order and
// edge-list order, so the result is deterministic for a given projection.
// Units: each link folded into a node's community weights.
AlgoResult<std::vector<uint64_t>> louvain(const GraphProjection& g, const LouvainOptions& options,
                                          const StopCheck& stop = {});

}  // namespace tavrin::algo
