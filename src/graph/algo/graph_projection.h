// GraphProjection: the in-memory, directed, weighted graph of node ids one
// algorithm call runs on, and what every algorithm shares: the dense node
// index, the undirected neighbour sets, the interruption discipline and the
// AlgoInterrupted outcome.
//
// Nodes are numbered by first insertion (the dense index, 0 to n - 1); that
// number is "node order" everywhere in graph/algo. An edge is stored in the
// list of its source as (target's dense index, weight), in insertion order;
// self-loops and parallel edges are kept as separate entries and weights are
// stored unchanged (negative, zero, infinite and NaN alike).
//
// Determinism: given the same projection (same node order, same edge-list
// orders) every algorithm returns bit-identical results. Their tie-breaks use
// the dense index, NodeId order or value order, their floating-point sums run
// in node order and edge-list order, and nothing depends on hash iteration
// order. The folder is compiled without floating-point contraction.
//
// A projection is filled once and then only read; it is not shared between
// threads. Algorithms never modify it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"

namespace tavrin::algo {

// One stored edge u -> target.
struct ProjectedEdge {
  uint64_t target = 0;  // dense index of the target
  double weight = 1.0;
};

class GraphProjection {
 public:
  GraphProjection() = default;
  GraphProjection(GraphProjection&&) = default;
  GraphProjection& operator=(GraphProjection&&) = default;
  GraphProjection(const GraphProjection&) = delete;
  GraphProjection& operator=(const GraphProjection&) = delete;

  // Appends `id` with an empty edge list unless it is already a node; its
  // dense index either way.
  uint64_t add_node(const NodeId& id);
  // Adds the source, then the target (a new source is numbered first), then
  // appends (target, weight or 1.0) to the source's edge list.
  void add_edge(const NodeId& source, const NodeId& target, std::optional<double> weight);
  // As add_edge between two nodes by dense index (both below node_count()).
  void add_edge_between(uint64_t source, uint64_t target, std::optional<double> weight);

  // True when some stored weight compares below 0.0 (-0.0 and NaN do not).
  bool has_negative_weight() const;

  uint64_t node_count() const { return nodes_.size(); }
  uint64_t edge_count() const { return edge_count_; }
  const std::vector<NodeId>& nodes() const { return nodes_; }
  const NodeId& node(uint64_t index) const { return nodes_[index]; }
  const std::vector<ProjectedEdge>& edges(uint64_t index) const { return adjacency_[index]; }
  // The dense index of `id`, or nullopt when it is not a node.
  std::optional<uint64_t> index_of(const NodeId& id) const;
  bool contains(const NodeId& id) const { return index_.count(id) != 0; }

 private:
  std::vector<NodeId> nodes_;
  std::vector<std::vector<ProjectedEdge>> adjacency_;  // by dense index
  std::unordered_map<NodeId, uint64_t> index_;
  uint64_t edge_count_ = 0;
};

// Per node, the dense indexes of its neighbours ignoring direction, weight,
// self-loops and multiplicity, ascending.
std::vector<std::vector<uint64_t>> undirected_neighbour_sets(const GraphProjection& g);

// The outcome of an algorithm whose interruption check fired: nothing of its
// work is returned.
struct AlgoInterrupted {
  bool operator==(const AlgoInterrupted&) const = default;
};

template <class T>
using AlgoResult = Result<T, AlgoInterrupted>;

// Asks whether the algorithm should stop. Empty: the calling thread's query
// cancellation flag and deadline (storage/cancel.h). Tests pass their own.
using StopCheck = std::function<bool()>;

// Long loops check once every kAlgoCheckInterval units of work.
inline constexpr uint32_t kAlgoCheckInterval = 4096;

// The work counter of one algorithm run.
class Interruption {
 public:
  explicit Interruption(const StopCheck& stop) : stop_(stop) {}

  // Counts one unit; true when the check it triggered says stop.
  bool unit() {
    if (++count_ < kAlgoCheckInterval) return false;
    count_ = 0;
    return check();
  }
  // Checks now (the once-per-iteration points).
  bool check() const;

 private:
  const StopCheck& stop_;
  uint32_t count_ = 0;
};

}  // namespace tavrin::algo
