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

  // The storage snapshot behind these reads, for the procedures that list
  // the whole namespace; null for read views without one (test fakes).
  virtual const Snapshot* storage_snapshot() const { return nullptr; }
};

}  // namespace tavrin
