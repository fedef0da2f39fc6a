#include "storage/read/snapshot_query_reads.h"

#include <utility>

#include "core/result.h"
#include "storage/read/composite_lookup.h"
#include "storage/read/edge_type_scan.h"

namespace tavrin {

namespace {

// Every value answered: an empty list is "no node for this string", which
// the executor reads the same way, but a missing entry would not be.
std::vector<std::optional<std::vector<NodeView>>> answered(
    std::vector<std::vector<NodeView>> lists) {
  std::vector<std::optional<std::vector<NodeView>>> out;
  out.reserve(lists.size());
  for (auto& l : lists) out.emplace_back(std::move(l));
  return out;
}

}  // namespace

SnapshotQueryReads::SnapshotQueryReads(std::shared_ptr<const Snapshot> snapshot)
    : snapshot_(std::move(snapshot)) {}

StorageResult<const Snapshot*> SnapshotQueryReads::held() const {
  if (!snapshot_) return std::unexpected(StorageError::invariant(kQueryReadsNoSnapshot));
  return snapshot_.get();
}

StorageResult<std::vector<NodeView>> SnapshotQueryReads::scan_label(
    std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return snap->scan_label(label, predicates, projection);
}

StorageResult<std::optional<NodeView>> SnapshotQueryReads::lookup_node(std::string_view label,
                                                                       const NodeId& id) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return snap->lookup_node(label, id);
}

StorageResult<std::optional<NodeView>> SnapshotQueryReads::lookup_node_by_id(const NodeId& id) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return snap->lookup_node_by_id(id);
}

StorageResult<std::vector<NodeViewPtr>> SnapshotQueryReads::batch_lookup_nodes(
    std::string_view label, std::span<const NodeId> ids) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return snap->batch_lookup_nodes(label, ids);
}

StorageResult<uint64_t> SnapshotQueryReads::count_nodes(std::optional<std::string_view> label) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return snap->count_nodes(label);
}

StorageResult<std::optional<NodeView>> SnapshotQueryReads::lookup_node_by_property(
    std::string_view label, std::string_view property, const Value& value) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return snap->lookup_node_by_property(label, property, value);
}

StorageResult<std::vector<NodeView>> SnapshotQueryReads::lookup_nodes_by_property(
    std::string_view label, std::string_view property, const Value& value) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return snap->lookup_nodes_by_property(label, property, value);
}

StorageResult<std::vector<std::optional<NodeView>>>
SnapshotQueryReads::batch_lookup_nodes_by_property(std::string_view label,
                                                   std::string_view property,
                                                   std::span<const std::string> values) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return snap->batch_lookup_nodes_by_property(label, property, values);
}

StorageResult<std::vector<std::optional<std::vector<NodeView>>>>
SnapshotQueryReads::batch_lookup_nodes_by_property_multi(std::string_view label,
                                                         std::string_view property,
                                                         std::span<const std::string> values) {
  TRY_ASSIGN(const Snapshot* snap, held());
  TRY_ASSIGN(auto lists, snap->batch_lookup_nodes_by_property_multi(label, property, values));
  return answered(std::move(lists));
}

StorageResult<std::vector<std::optional<std::vector<NodeView>>>>
SnapshotQueryReads::batch_lookup_nodes_by_property_any_label(std::string_view property,
                                                             std::span<const std::string> values) {
  TRY_ASSIGN(const Snapshot* snap, held());
  TRY_ASSIGN(auto lists, snap->batch_lookup_nodes_by_property_any_label(property, values));
  return answered(std::move(lists));
}

StorageResult<std::vector<NodeView>> SnapshotQueryReads::indexed_node_ids_by_property_tuple(
    std::string_view label, std::span<const std::string> properties,
    std::span<const Value> values) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return find_nodes_by_property_tuple(*snap, label, properties, values);
}

StorageResult<uint64_t> SnapshotQueryReads::count_edges_of_type(std::string_view edge_type) {
  TRY_ASSIGN(const Snapshot* snap, held());
  return tavrin::count_edges_of_type(*snap, edge_type);
}

}  // namespace tavrin
