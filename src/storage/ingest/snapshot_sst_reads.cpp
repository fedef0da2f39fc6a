/*
 * Serves the SST reads of the writer's checks through a snapshot made afresh for each call from
 * the manifest passed in. The label scan and the id lookup are handed straight to it, while the
 * property lookup scans the whole label and matches the values in memory.
 */
#include "storage/ingest/snapshot_sst_reads.h"

#include <unordered_map>

namespace tavrin {

std::shared_ptr<Snapshot> SnapshotSstNodeReads::sst_snapshot(const ManifestView& base) const {
  SnapshotSources s(ns_, base);
  s.shared_caches = shared_caches_;
  return Snapshot::create(std::move(s));
}

StorageResult<std::vector<NodeView>> SnapshotSstNodeReads::scan_label(const ManifestView& base,
                                                                      std::string_view label) {
  return sst_snapshot(base)->scan_label(label);
}

StorageResult<std::vector<std::optional<NodeView>>> SnapshotSstNodeReads::lookup_by_property(
    const ManifestView& base, std::string_view label, std::string_view property,
    std::span<const std::string> values) {
  TRY_ASSIGN(std::vector<NodeView> nodes, sst_snapshot(base)->scan_label(label));
  // Keys and pointers both refer into `nodes`, which must stay unchanged until the answers are
  // built.
  std::unordered_map<std::string_view, const NodeView*> by_value;
  for (const NodeView& n : nodes) {
    auto it = n.properties.find(property);
    if (it == n.properties.end() || it->second.kind() != ValueKind::Str) continue;
    by_value.try_emplace(it->second.as_str(), &n);  // ascending ids: the first stays
  }
  std::vector<std::optional<NodeView>> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    auto it = by_value.find(v);
    // Copies the node, since repeated values find the same entry; a value no node holds gets an
    // empty answer, keeping one per value.
    out.push_back(it == by_value.end() ? std::nullopt : std::optional<NodeView>(*it->second));
  }
  return out;
}

StorageResult<std::vector<NodeViewPtr>> SnapshotSstNodeReads::batch_lookup_nodes(
    const ManifestView& base, std::span<const NodeId> ids) {
  return sst_snapshot(base)->batch_lookup_nodes("", ids);
}

}  // namespace tavrin
