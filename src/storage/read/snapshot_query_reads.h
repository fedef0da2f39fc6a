// SnapshotQueryReads: the executor's read interface over one storage
// snapshot. Every call maps to the snapshot read of the same meaning and
// returns its answer and its errors unchanged; the batched multi and
// any-label forms answer for every value (a value without a match gets an
// empty list, never "no answer"). Tuple lookups take the composite index
// when it can answer and a label scan otherwise.
//
// The snapshot is shared read-only and kept alive by the adapter; one
// adapter serves one query thread at a time.
#pragma once

#include <memory>

#include "storage/read/snapshot.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin {

class SnapshotQueryReads final : public SnapshotReads {
 public:
  // `snapshot` null: every call fails with an Invariant error.
  explicit SnapshotQueryReads(std::shared_ptr<const Snapshot> snapshot);
  SnapshotQueryReads(const SnapshotQueryReads&) = delete;
  SnapshotQueryReads& operator=(const SnapshotQueryReads&) = delete;

  const std::shared_ptr<const Snapshot>& snapshot() const { return snapshot_; }

  StorageResult<std::vector<NodeView>> scan_label(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& projection) override;

  StorageResult<std::optional<NodeView>> lookup_node(std::string_view label,
                                                     const NodeId& id) override;
  StorageResult<std::optional<NodeView>> lookup_node_by_id(const NodeId& id) override;
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(std::string_view label,
                                                             std::span<const NodeId> ids) override;
  StorageResult<uint64_t> count_nodes(std::optional<std::string_view> label) override;

  StorageResult<std::optional<NodeView>> lookup_node_by_property(std::string_view label,
                                                                 std::string_view property,
                                                                 const Value& value) override;
  StorageResult<std::vector<NodeView>> lookup_nodes_by_property(std::string_view label,
                                                                std::string_view property,
                                                                const Value& value) override;
  StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property,
      std::span<const std::string> values) override;
  StorageResult<std::vector<std::optional<std::vector<NodeView>>>>
  batch_lookup_nodes_by_property_multi(std::string_view label, std::string_view property,
                                       std::span<const std::string> values) override;
  StorageResult<std::vector<std::optional<std::vector<NodeView>>>>
  batch_lookup_nodes_by_property_any_label(std::string_view property,
                                           std::span<const std::string> values) override;
  StorageResult<std::vector<NodeView>> indexed_node_ids_by_property_tuple(
      std::string_view label, std::span<const std::string> properties,
      std::span<const Value> values) override;

  StorageResult<uint64_t> count_edges_of_type(std::string_view edge_type) override;

  StorageResult<std::vector<NodeView>> scan_label_limited(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& projection, uint64_t limit) override;
  StorageResult<std::vector<std::string>> known_edge_types() override;
  QueryResult<std::vector<EdgeRow>> expand_edges(const NodeId& node, std::string_view edge_type,
                                                 uint8_t direction, int rel_mode) override;
  QueryResult<std::vector<NodeId>> expand_partners(const NodeId& node, std::string_view edge_type,
                                                   uint8_t direction) override;
  QueryResult<std::vector<std::vector<NodeId>>> expand_partners_many(
      std::span<const NodeId> sources, std::string_view edge_type, uint8_t direction) override;
  QueryResult<std::optional<EdgeRow>> edge_point(std::string_view edge_type, const NodeId& src,
                                                 const NodeId& dst, int rel_mode) override;
  QueryResult<TargetView> expand_target_view(std::span<const std::string> labels,
                                             std::span<const NodeId> ids, bool existence_only,
                                             bool materialise) override;
  StorageResult<std::vector<NodeId>> sorted_partners(std::string_view edge_type, const NodeId& node,
                                                     bool incoming) override;
  StorageResult<std::optional<std::vector<NodeId>>> ordered_node_ids_by_string_property(
      std::string_view label, std::string_view property, uint64_t limit) override;

  const Snapshot* storage_snapshot() const override { return snapshot_.get(); }

 private:
  // The snapshot, or the Invariant error of an adapter built without one.
  StorageResult<const Snapshot*> held() const;

  std::shared_ptr<const Snapshot> snapshot_;
};

// The Invariant message of a call on an adapter built without a snapshot.
inline constexpr std::string_view kQueryReadsNoSnapshot = "query reads built without a snapshot";

}  // namespace tavrin
