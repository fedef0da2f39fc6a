/*
 * Answers the query executor's reads from one shared snapshot, handing each to a Snapshot member
 * or to a free function that takes the snapshot by reference. Every forwarded read goes through
 * held() first, so an adapter built without a snapshot returns an error before a pointer is
 * dereferenced. Methods returning StorageResult pass that error on as it is, while those returning
 * QueryResult convert it with QueryError::from_storage. The interface's integer direction and mode
 * codes become enums or bools here, so the functions behind the adapter do not see the raw
 * numbers.
 */
#include "storage/read/snapshot_query_reads.h"

#include <utility>

#include "core/result.h"
#include "storage/read/catalog_reads.h"
#include "storage/read/composite_lookup.h"
#include "storage/read/edge_point_lookup.h"
#include "storage/read/edge_type_scan.h"
#include "storage/read/expand_edges.h"
#include "storage/read/ordered_strings.h"
#include "storage/read/sorted_partners.h"

namespace tavrin {

namespace {

// Every value answered: an empty list is "no node for this string", which
// the executor reads the same way, but a missing entry would not be.
std::vector<std::optional<std::vector<NodeView>>> answered(
    std::vector<std::vector<NodeView>> lists) {
  std::vector<std::optional<std::vector<NodeView>>> out;
  out.reserve(lists.size());
  // Position is kept: list i becomes entry i. For example {[a, b], []} becomes two engaged
  // optionals, the second holding an empty vector, so has_value() is true for both.
  for (auto& l : lists) out.emplace_back(std::move(l));
  return out;
}

}  // namespace

// A null pointer is accepted here, since a constructor has no result to report it in; the error
// appears at the first read, through held().
SnapshotQueryReads::SnapshotQueryReads(std::shared_ptr<const Snapshot> snapshot)
    : snapshot_(std::move(snapshot)) {}

// On success the pointer is never null, so callers dereference it without a check. It is borrowed:
// it stays valid only while the adapter, or another owner of the snapshot, is alive.
StorageResult<const Snapshot*> SnapshotQueryReads::held() const {
  if (!snapshot_) return std::unexpected(StorageError::invariant(kQueryReadsNoSnapshot));
  return snapshot_.get();
}

StorageResult<std::vector<NodeView>> SnapshotQueryReads::scan_label(
    std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) {
  // When held() fails, TRY_ASSIGN leaves the method with that error, so the line below runs only
  // with a usable snapshot. The other StorageResult methods rely on the same step.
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

// Entries match `ids` by position, so a missing node must keep its place in the result and must
// not be filtered out here.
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

// Here an empty optional does mean that no node was found for the value. The two list forms below
// differ: their optionals are always engaged, and a miss shows as an empty list.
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
  // The snapshot returns plain lists while the interface wants optional ones, so the lists need
  // wrapping; they are moved through, not copied.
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
  // `properties` and `values` pair up by index and are passed on without comparing their lengths
  // here.
  return find_nodes_by_property_tuple(*snap, label, properties, values);
}

StorageResult<uint64_t> SnapshotQueryReads::count_edges_of_type(std::string_view edge_type) {
  TRY_ASSIGN(const Snapshot* snap, held());
  // The tavrin:: prefix is required. Inside this member the bare name would find the method itself
  // and stop there, so the free function of the same name would not be considered. The same holds
  // for the other qualified calls below.
  return tavrin::count_edges_of_type(*snap, edge_type);
}

StorageResult<std::vector<NodeView>> SnapshotQueryReads::scan_label_limited(
    std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection, uint64_t limit) {
  TRY_ASSIGN(const Snapshot* snap, held());
  // Passes `limit` down to the snapshot, where the base class would run the whole scan and cut the
  // result afterwards.
  return snap->scan_label_limited(label, predicates, projection, limit);
}

StorageResult<std::vector<std::string>> SnapshotQueryReads::known_edge_types() {
  TRY_ASSIGN(const Snapshot* snap, held());
  return edge_type_names(*snap);
}

QueryResult<std::vector<EdgeRow>> SnapshotQueryReads::expand_edges(const NodeId& node,
                                                                   std::string_view edge_type,
                                                                   uint8_t direction,
                                                                   int rel_mode) {
  // TRY_ASSIGN is not used because held() fails with a StorageError and this method must return a
  // QueryError; the error is converted by hand on the next line.
  auto snap = held();
  if (!snap) return std::unexpected(QueryError::from_storage(std::move(snap).error()));
  // 1 maps to In and 2 to Both; 0 and every other value fall through to Out.
  const auto d = direction == 1   ? ExpandDirection::In
                 : direction == 2 ? ExpandDirection::Both
                                  : ExpandDirection::Out;
  // Properties only when the plan reads the relationship's value.
  const auto fetch = rel_mode == 1 ? ExpandFetch::Edges : ExpandFetch::Adjacency;
  // The first star unwraps the result and the second dereferences the snapshot pointer. Modes 0
  // and 2 both arrive as Adjacency, so only mode 1 asks for edge properties.
  return tavrin::expand_edges(**snap, node, edge_type, d, fetch);
}

QueryResult<std::vector<NodeId>> SnapshotQueryReads::expand_partners(const NodeId& node,
                                                                     std::string_view edge_type,
                                                                     uint8_t direction) {
  auto snap = held();
  if (!snap) return std::unexpected(QueryError::from_storage(std::move(snap).error()));
  // This mapping must stay equal to the one in expand_edges, because the partners are defined as
  // the far ends of the edges that call returns for the same direction.
  const auto d = direction == 1   ? ExpandDirection::In
                 : direction == 2 ? ExpandDirection::Both
                                  : ExpandDirection::Out;
  return tavrin::expand_partners(**snap, node, edge_type, d);
}

QueryResult<std::vector<std::vector<NodeId>>> SnapshotQueryReads::expand_partners_many(
    std::span<const NodeId> sources, std::string_view edge_type, uint8_t direction) {
  auto snap = held();
  if (!snap) return std::unexpected(QueryError::from_storage(std::move(snap).error()));
  const auto d = direction == 1   ? ExpandDirection::In
                 : direction == 2 ? ExpandDirection::Both
                                  : ExpandDirection::Out;
  // All sources go down in one call, unlike the base class, which loops over expand_partners. List
  // i of the answer belongs to sources[i].
  return tavrin::expand_partners_many(**snap, sources, edge_type, d);
}

QueryResult<std::optional<EdgeRow>> SnapshotQueryReads::edge_point(std::string_view edge_type,
                                                                   const NodeId& src,
                                                                   const NodeId& dst,
                                                                   int rel_mode) {
  auto snap = held();
  if (!snap) return std::unexpected(QueryError::from_storage(std::move(snap).error()));
  // The mode shrinks to one bool, whether properties are read, so modes 0 and 2 behave alike here.
  return edge_point_lookup(**snap, edge_type, src, dst, rel_mode == 1);
}

QueryResult<TargetView> SnapshotQueryReads::expand_target_view(std::span<const std::string> labels,
                                                               std::span<const NodeId> ids,
                                                               bool existence_only,
                                                               bool materialise) {
  auto snap = held();
  if (!snap) return std::unexpected(QueryError::from_storage(std::move(snap).error()));
  // The two trailing bools sit side by side and would still compile if swapped, so keep their
  // order: existence_only, then materialise.
  return tavrin::expand_target_view(**snap, labels, ids, existence_only, materialise);
}

StorageResult<std::vector<NodeId>> SnapshotQueryReads::sorted_partners(std::string_view edge_type,
                                                                       const NodeId& node,
                                                                       bool incoming) {
  TRY_ASSIGN(const Snapshot* snap, held());
  // The final false is bypass_adjacency, so the adjacency is used when the snapshot has a cache
  // for it and the settings enable it; otherwise the edge SSTs are read.
  return tavrin::sorted_partners(*snap, edge_type, node,
                                 incoming ? EdgeDirection::In : EdgeDirection::Out, false);
}

StorageResult<std::optional<std::vector<NodeId>>>
SnapshotQueryReads::ordered_node_ids_by_string_property(std::string_view label,
                                                        std::string_view property, uint64_t limit) {
  TRY_ASSIGN(const Snapshot* snap, held());
  // A nullopt passes through as a success, not an error. It says that no index can deliver the
  // order, which differs from an engaged but empty list of ids.
  return tavrin::ordered_node_ids_by_string_property(*snap, label, property, limit);
}

}  // namespace tavrin
