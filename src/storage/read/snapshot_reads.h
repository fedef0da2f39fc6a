// SnapshotReads: the reads of one snapshot that the query executor needs, as
// an interface, so that the executor is written (and tested) against any read
// view: the storage snapshot implements it, tests use a small in-memory one.
//
// Every operation reads the snapshot only and fails with a StorageError; one
// interrupted by the query's deadline fails with kind Timeout, by
// cancellation with kind Cancelled (storage/cancel.h). Node lists come back
// in storage order. Implementations must be safe to call from one query
// thread at a time; the snapshot itself is shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "storage/node_view.h"
#include "storage/query_error.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/expand_target_view.h"
#include "storage/sst/predicates.h"
#include "storage/storage_error.h"

namespace tavrin {

class Snapshot;

class SnapshotReads {
 public:
  virtual ~SnapshotReads() = default;

  // Every live node carrying `label` (absent: every live node) for which all
  // `predicates` hold. `projection` absent: every property is read; present:
  // only those are materialised.
  virtual StorageResult<std::vector<NodeView>> scan_label(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& projection) = 0;

  // The live node `id` if it carries `label`.
  virtual StorageResult<std::optional<NodeView>> lookup_node(std::string_view label,
                                                             const NodeId& id) = 0;
  // The live node `id`, any labels.
  virtual StorageResult<std::optional<NodeView>> lookup_node_by_id(const NodeId& id) = 0;
  // One entry per id, in order: the node under `label`, or none.
  virtual StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(
      std::string_view label, std::span<const NodeId> ids) = 0;
  // Live nodes carrying `label` (absent: all nodes).
  virtual StorageResult<uint64_t> count_nodes(std::optional<std::string_view> label) = 0;

  // The one node of `label` whose `property` equals `value`, or none.
  virtual StorageResult<std::optional<NodeView>> lookup_node_by_property(std::string_view label,
                                                                         std::string_view property,
                                                                         const Value& value) = 0;
  // Every node of `label` whose `property` equals `value`.
  virtual StorageResult<std::vector<NodeView>> lookup_nodes_by_property(std::string_view label,
                                                                        std::string_view property,
                                                                        const Value& value) = 0;
  // One entry per string, in order: the node found for it, or none.
  virtual StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property, std::span<const std::string> values) = 0;
  // One entry per string, in order: the nodes found for it, or no answer.
  virtual StorageResult<std::vector<std::optional<std::vector<NodeView>>>>
  batch_lookup_nodes_by_property_multi(std::string_view label, std::string_view property,
                                       std::span<const std::string> values) = 0;
  // As the multi form across every label.
  virtual StorageResult<std::vector<std::optional<std::vector<NodeView>>>>
  batch_lookup_nodes_by_property_any_label(std::string_view property,
                                           std::span<const std::string> values) = 0;
  // The nodes of `label` whose `properties` equal `values`, position by position.
  virtual StorageResult<std::vector<NodeView>> indexed_node_ids_by_property_tuple(
      std::string_view label, std::span<const std::string> properties,
      std::span<const Value> values) = 0;

  // Live relationships of `edge_type`.
  virtual StorageResult<uint64_t> count_edges_of_type(std::string_view edge_type) = 0;

  // The reads below have defaults that fail with kReadsNotProvided, so a
  // read view that serves only node reads need not implement them.

  // The first `limit` nodes scan_label would return.
  virtual StorageResult<std::vector<NodeView>> scan_label_limited(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& projection, uint64_t limit);
  // Every edge type the snapshot knows of (declared or stored), ascending by
  // bytes, each once.
  virtual StorageResult<std::vector<std::string>> known_edge_types();
  // The live edges of `edge_type` at `node`: `direction` 0 leaving it, 1
  // entering it, 2 both (leaving first, self-loops once). `rel_mode` 1 reads
  // properties and LSNs; 0 and 2 may leave them empty.
  virtual QueryResult<std::vector<EdgeRow>> expand_edges(const NodeId& node,
                                                         std::string_view edge_type,
                                                         uint8_t direction, int rel_mode);
  // The far ends of expand_edges(node, edge_type, direction, 0), in its
  // order (`node` itself for a self-loop): for a hop that binds no
  // relationship. By default read through expand_edges.
  virtual QueryResult<std::vector<NodeId>> expand_partners(const NodeId& node,
                                                           std::string_view edge_type,
                                                           uint8_t direction);
  // expand_partners(sources[i], edge_type, direction) for each i, read
  // together where that is cheaper. By default one by one.
  virtual QueryResult<std::vector<std::vector<NodeId>>> expand_partners_many(
      std::span<const NodeId> sources, std::string_view edge_type, uint8_t direction);
  // The live edge (edge_type, src, dst), properties read for `rel_mode` 1.
  virtual QueryResult<std::optional<EdgeRow>> edge_point(std::string_view edge_type,
                                                         const NodeId& src, const NodeId& dst,
                                                         int rel_mode);
  // Flags (`existence_only`) or nodes of a batch of distinct candidate
  // targets; see storage/read/expand_target_view.h.
  virtual QueryResult<TargetView> expand_target_view(std::span<const std::string> labels,
                                                     std::span<const NodeId> ids,
                                                     bool existence_only, bool materialise);
  // The partners of `node` by edges of `edge_type`, ascending, each once:
  // destinations of its outgoing edges, or sources of incoming ones.
  virtual StorageResult<std::vector<NodeId>> sorted_partners(std::string_view edge_type,
                                                             const NodeId& node, bool incoming);
  // At most `limit` ids of `label` ascending by the string value of
  // `property`; nullopt when no index can deliver such a prefix.
  virtual StorageResult<std::optional<std::vector<NodeId>>> ordered_node_ids_by_string_property(
      std::string_view label, std::string_view property, uint64_t limit);

  // The storage snapshot behind these reads, for the procedures that list
  // the whole namespace; null for read views without one (test fakes).
  virtual const Snapshot* storage_snapshot() const { return nullptr; }
};

inline constexpr std::string_view kReadsNotProvided = "this read view does not provide {}";

}  // namespace tavrin
