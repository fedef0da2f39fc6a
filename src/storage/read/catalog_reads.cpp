/*
 * Combines the staged batch, the memtable and the manifest's SSTs into one answer for the whole
 * snapshot. Edge type names are a plain union gathered in an ordered set. Live ids pass through
 * one ordered map from id to newest version: fold_table feeds it the in-memory tables, fold_sst
 * feeds it one node SST at a time, and both settle conflicts through fold. Tombstones stay in that
 * map until every source is folded, because a deletion must still beat an older upsert met later.
 */
#include "storage/read/catalog_reads.h"

#include <arrow/api.h>

#include <cstring>
#include <map>
#include <set>

#include "storage/cancel.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace tavrin {

std::vector<std::string> edge_type_names(const Snapshot& snapshot) {
  const Manifest& m = snapshot.manifest();
  std::set<std::string, std::less<>> names;
  for (const auto& [name, def] : m.schema.edge_types) names.insert(name);
  for (auto& name : snapshot.memtable().edge_types()) names.insert(std::move(name));
  if (const Memtable* staged = snapshot.staged()) {
    for (auto& name : staged->edge_types()) names.insert(std::move(name));
  }
  for (const auto& d : m.ssts) {
    if (d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv) names.insert(d.scope);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

namespace {

// Newest state known of one node; live is false when that entry is a tombstone.
struct Version {
  uint64_t lsn = 0;
  bool live = false;
};

// Keeps the newer entry; on equal LSNs the one already held.
void fold(std::map<NodeId, Version>& versions, const NodeId& id, uint64_t lsn, bool live) {
  // With (7, dead) held, an incoming (7, live) changes nothing, while (9, live) replaces it.
  auto [it, added] = versions.try_emplace(id, Version{lsn, live});
  if (!added && it->second.lsn < lsn) it->second = Version{lsn, live};
}

void fold_table(std::map<NodeId, Version>& versions, const Memtable& table) {
  // Stopping at edges_begin() keeps node_id() from being called on edge keys, which sort after the
  // node keys.
  for (auto it = table.begin(), end = table.edges_begin(); it != end; ++it) {
    fold(versions, it->first.node_id(), it->second.lsn, it->second.value.is_upsert());
  }
}

StorageResult<void> fold_sst(std::map<NodeId, Version>& versions, const Snapshot& snapshot,
                             const SstDescriptor& sst) {
  TRY_ASSIGN(SharedBytes whole, snapshot.read_sst_object(sst));
  const NodeSstBytes bytes(std::move(whole));
  const LabelDef def = snapshot.label_def(sst.scope);
  TRY_ASSIGN(NodeSstMetadataPtr meta, open_node_sst_metadata(bytes, def.properties));
  // Only the core columns: no property is decoded.
  const NodeSstProjection projection =
      node_sst_projection_mask(*meta, def.properties, {}, std::vector<std::string>{});
  TRY_ASSIGN(RecordBatchList batches, read_node_sst_batches(*meta, bytes, projection));
  for (const auto& batch : batches) {
    // A stop here discards the partly folded map, since the caller returns the error.
    TRY(check_query_limits());
    auto ids = batch->GetColumnByName(std::string(kNodeIdColumn));
    if (!ids) return std::unexpected(StorageError::invariant(std::string(kLiveIdsNodeIdMissing)));
    auto tombstones = batch->GetColumnByName(std::string(kTombstoneColumn));
    if (!tombstones) {
      return std::unexpected(StorageError::invariant(std::string(kLiveIdsTombstoneMissing)));
    }
    auto lsns = batch->GetColumnByName(std::string(kLsnColumn));
    if (!lsns) return std::unexpected(StorageError::invariant(std::string(kLiveIdsLsnMissing)));
    // The casts give null for a column of another type, so a mistyped tombstone or lsn column is
    // reported with the same detail as a missing one.
    auto id_array = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(ids);
    auto tomb_array = std::dynamic_pointer_cast<arrow::BooleanArray>(tombstones);
    auto lsn_array = std::dynamic_pointer_cast<arrow::UInt64Array>(lsns);
    // The width must be settled before the loop below, which copies 16 bytes from each row.
    if (!id_array || id_array->byte_width() != 16) {
      return std::unexpected(StorageError::invariant(std::string(kLiveIdsNodeIdWidth)));
    }
    if (!tomb_array) {
      return std::unexpected(StorageError::invariant(std::string(kLiveIdsTombstoneMissing)));
    }
    if (!lsn_array)
      return std::unexpected(StorageError::invariant(std::string(kLiveIdsLsnMissing)));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      NodeId::Bytes b;
      std::memcpy(b.data(), id_array->GetValue(row), 16);
      fold(versions, NodeId(b), lsn_array->Value(row), !tomb_array->Value(row));
    }
  }
  return {};
}

}  // namespace

StorageResult<std::vector<NodeId>> all_live_node_ids(const Snapshot& snapshot) {
  std::map<NodeId, Version> versions;
  // The order of these folds decides ties, as fold keeps the entry it already holds.
  if (const Memtable* staged = snapshot.staged()) fold_table(versions, *staged);
  fold_table(versions, snapshot.memtable());
  for (const auto& sst : snapshot.manifest().ssts) {
    if (sst.kind != SstKind::Nodes) continue;
    TRY(fold_sst(versions, snapshot, sst));
  }
  std::vector<NodeId> out;
  // The map iterates in id order, so the result needs no sort.
  for (const auto& [id, v] : versions) {
    if (v.live) out.push_back(id);
  }
  return out;
}

}  // namespace tavrin
