/*
 * Starts each node with its own index as label, then sweeps the nodes in index order, so a node
 * already sees labels changed earlier in the same sweep. One count array serves every node and has
 * to be all zero between nodes. The surviving labels are renumbered at the end.
 */
#include "graph/algo/label_propagation.h"

#include <limits>

namespace tavrin::algo {

void renumber_by_first_appearance(std::vector<uint64_t>& labels) {
  std::vector<uint64_t> number(labels.size(), std::numeric_limits<uint64_t>::max());
  uint64_t next = 0;
  for (auto& l : labels) {
    // The maximum value marks a label not met yet. Labels {2, 0, 2} become {0, 1, 0}; the old
    // label is the index, so it must be below the vector's size.
    if (number[l] == std::numeric_limits<uint64_t>::max()) number[l] = next++;
    l = number[l];
  }
}

AlgoResult<std::vector<uint64_t>> label_propagation(const GraphProjection& g,
                                                    uint64_t max_iterations,
                                                    const StopCheck& stop) {
  const uint64_t n = g.node_count();
  const auto neighbours = undirected_neighbour_sets(g);
  std::vector<uint64_t> label(n);
  for (uint64_t i = 0; i < n; ++i) label[i] = i;
  std::vector<uint64_t> count(n, 0);
  std::vector<uint64_t> touched;
  Interruption work(stop);
  bool changed = true;
  for (uint64_t iteration = 0; iteration < max_iterations && changed; ++iteration) {
    changed = false;
    for (uint64_t t = 0; t < n; ++t) {
      if (neighbours[t].empty()) continue;
      touched.clear();
      for (uint64_t j : neighbours[t]) {
        if (count[label[j]]++ == 0) touched.push_back(label[j]);
      }
      uint64_t most = 0;
      for (uint64_t l : touched) most = std::max(most, count[l]);
      // A current label that no neighbour carries counts 0, below most, so it is replaced as well.
      if (count[label[t]] != most) {
        uint64_t smallest = std::numeric_limits<uint64_t>::max();
        for (uint64_t l : touched) {
          if (count[l] == most) smallest = std::min(smallest, l);
        }
        label[t] = smallest;
        changed = true;
      }
      for (uint64_t l : touched) count[l] = 0;
      if (work.unit()) return std::unexpected(AlgoInterrupted{});
    }
  }
  renumber_by_first_appearance(label);
  return label;
}

}  // namespace tavrin::algo
