/*
 * Default bodies for the reads that a view may leave out. Three are built on other virtual reads:
 * the limited scan on scan_label, expand_partners on expand_edges, and expand_partners_many on
 * expand_partners, so overriding the lower read also serves the one above it. Four fail with an
 * Invariant error naming the read, and the remaining two succeed with an empty answer.
 */
#include "storage/read/snapshot_reads.h"

#include "core/text_format.h"

namespace tavrin {

namespace {

// The name fills the placeholder, so "edge_point" gives "this read view does not provide
// edge_point".
StorageError not_provided(std::string_view read) {
  return StorageError::invariant(fill(kReadsNotProvided, {read}));
}

}  // namespace

StorageResult<std::vector<NodeView>> SnapshotReads::scan_label_limited(
    std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection, uint64_t limit) {
  // Correct for any read view, only not cheaper than the whole scan.
  TRY_ASSIGN(auto nodes, scan_label(label, predicates, projection));
  // Inside the branch `limit` is below nodes.size(), so the cast cannot lose bits and resize only
  // shrinks. With 5 nodes, limit 3 keeps the first 3, limit 0 keeps none and limit 10 changes
  // nothing.
  if (nodes.size() > limit) nodes.resize(static_cast<size_t>(limit));
  return nodes;
}
StorageResult<std::vector<std::string>> SnapshotReads::known_edge_types() {
  return std::unexpected(not_provided("known_edge_types"));
}
QueryResult<std::vector<EdgeRow>> SnapshotReads::expand_edges(const NodeId&, std::string_view,
                                                              uint8_t, int) {
  return std::unexpected(QueryError::from_storage(not_provided("expand_edges")));
}
QueryResult<std::vector<NodeId>> SnapshotReads::expand_partners(const NodeId& node,
                                                                std::string_view edge_type,
                                                                uint8_t direction) {
  // A view without its own expand_edges fails here with an error that names expand_edges, not
  // expand_partners.
  TRY_ASSIGN(auto rows, expand_edges(node, edge_type, direction, 0));
  std::vector<NodeId> out;
  out.reserve(rows.size());
  for (const EdgeRow& r : rows) {
    // For both directions the far end depends on the row: at node a, the edge a->b gives b, c->a
    // gives c, and the self-loop a->a gives a.
    if (direction == 0)
      out.push_back(r.dst);
    else if (direction == 1)
      out.push_back(r.src);
    else
      out.push_back(r.src == node ? r.dst : r.src);
  }
  return out;
}
QueryResult<std::vector<std::vector<NodeId>>> SnapshotReads::expand_partners_many(
    std::span<const NodeId> sources, std::string_view edge_type, uint8_t direction) {
  std::vector<std::vector<NodeId>> out;
  out.reserve(sources.size());
  for (const NodeId& s : sources) {
    // The first failing source ends the call and drops the lists gathered so far.
    TRY_ASSIGN(auto list, expand_partners(s, edge_type, direction));
    out.push_back(std::move(list));
  }
  return out;
}
QueryResult<std::optional<EdgeRow>> SnapshotReads::edge_point(std::string_view, const NodeId&,
                                                              const NodeId&, int) {
  return std::unexpected(QueryError::from_storage(not_provided("edge_point")));
}
QueryResult<TargetView> SnapshotReads::expand_target_view(std::span<const std::string>,
                                                          std::span<const NodeId>, bool, bool) {
  // No view: the expansion reads each target on its own.
  return TargetView{};
}
StorageResult<std::vector<NodeId>> SnapshotReads::sorted_partners(std::string_view, const NodeId&,
                                                                  bool) {
  return std::unexpected(not_provided("sorted_partners"));
}
StorageResult<std::optional<std::vector<NodeId>>>
SnapshotReads::ordered_node_ids_by_string_property(std::string_view, std::string_view, uint64_t) {
  return std::optional<std::vector<NodeId>>();
}

}  // namespace tavrin
