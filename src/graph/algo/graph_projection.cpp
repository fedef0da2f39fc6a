/*
 * Fills the projection and answers lookups on it. Adding an edge by node id first resolves both
 * ends through add_node, then uses the index form, so the edge count changes in one place. The
 * node list, edge lists and id map grow together, one entry per new node.
 */
#include "graph/algo/graph_projection.h"

#include <algorithm>

#include "storage/cancel.h"

namespace tavrin::algo {

uint64_t GraphProjection::add_node(const NodeId& id) {
  // The size before insertion is the next free index; for a known id try_emplace leaves the stored
  // one in place.
  auto [it, added] = index_.try_emplace(id, nodes_.size());
  if (added) {
    nodes_.push_back(id);
    adjacency_.emplace_back();
  }
  return it->second;
}

void GraphProjection::add_edge(const NodeId& source, const NodeId& target,
                               std::optional<double> weight) {
  const uint64_t s = add_node(source);
  const uint64_t t = add_node(target);
  add_edge_between(s, t, weight);
}

void GraphProjection::add_edge_between(uint64_t source, uint64_t target,
                                       std::optional<double> weight) {
  adjacency_[source].push_back(ProjectedEdge{target, weight.value_or(1.0)});
  ++edge_count_;
}

bool GraphProjection::has_negative_weight() const {
  for (const auto& list : adjacency_) {
    for (const auto& e : list) {
      if (e.weight < 0.0) return true;
    }
  }
  return false;
}

std::optional<uint64_t> GraphProjection::index_of(const NodeId& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::vector<uint64_t>> undirected_neighbour_sets(const GraphProjection& g) {
  const uint64_t n = g.node_count();
  std::vector<std::vector<uint64_t>> sets(n);
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& e : g.edges(i)) {
      if (e.target == i) continue;
      sets[i].push_back(e.target);
      sets[e.target].push_back(i);
    }
  }
  for (auto& s : sets) {
    // Edges 0 to 1 and 1 to 0 put 1 into sets[0] twice; sorting makes such repeats adjacent, as
    // unique needs.
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }
  return sets;
}

// A supplied check replaces the thread's own flag and deadline; the two are not combined.
bool Interruption::check() const { return stop_ ? stop_() : should_stop(); }

}  // namespace tavrin::algo
