// Row reads of one node SST for the lookups by id: its decoded footer and
// the rows of wanted ids, from the decoded row-group caches, whole row groups
// (then cached) or a node-id filtered read. Small SSTs are read whole through
// the snapshot's whole-object cache; an SST of the ranged size is read by
// byte ranges through the range cache.
//
// Errors of these reads fail the lookup: the SST itself is authoritative,
// there is nothing to fall back to.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>

#include "storage/read/node_decode.h"
#include "storage/read/snapshot.h"

namespace tavrin {

// Shared-cache values.
class CachedNodeSstMetadata final : public CacheValue {
 public:
  explicit CachedNodeSstMetadata(NodeSstMetadataPtr metadata) : metadata_(std::move(metadata)) {}
  const NodeSstMetadataPtr& metadata() const { return metadata_; }
  uint64_t value_weight() const override;

 private:
  NodeSstMetadataPtr metadata_;
};

class CachedRowGroup final : public CacheValue {
 public:
  CachedRowGroup(RecordBatchList batches, uint64_t weight)
      : batches_(std::move(batches)), weight_(weight) {}
  const RecordBatchList& batches() const { return batches_; }
  uint64_t value_weight() const override { return weight_; }

 private:
  RecordBatchList batches_;
  uint64_t weight_;
};

// Row-group read thresholds: missing row groups are read whole when they
// hold at most this many rows together, or at most this many per wanted id.
inline constexpr uint64_t kWholeRowGroupRows = 8192;
inline constexpr uint64_t kWholeRowGroupRowsPerId = 8;

// What a snapshot's per-SST read works on.
struct SstReadTarget {
  const SstDescriptor& sst;
  ObjectPath key;  // the checked object key of the SST
  LabelDef def;    // the scope's definition: the typed columns
};

// The in-memory footer size a cache charges for.
uint64_t row_group_weight(const RecordBatchList& batches, std::string_view key);

// The SST's decoded footer: from the shared metadata cache, else read (whole
// or by ranges) and put there.
StorageResult<NodeSstMetadataPtr> fetch_node_sst_metadata(const Snapshot& snap,
                                                          const SstReadTarget& target);

// Decodes into `winners` every row of the SST whose id is pending. `sorted`
// holds the pending ids ascending, `pending` the same as a set.
StorageResult<void> read_sst_row_groups_for_ids(const Snapshot& snap, const SstReadTarget& target,
                                                const NodeSstMetadata& metadata,
                                                std::span<const NodeId> sorted,
                                                const std::unordered_set<NodeId>& pending,
                                                WinnerMap& winners);

// The rows at `ordinals` (sorted, distinct) of the SST, whole or ranged.
StorageResult<RecordBatchList> read_sst_rows_by_ordinal(const Snapshot& snap,
                                                        const SstReadTarget& target,
                                                        const NodeSstMetadata& metadata,
                                                        std::vector<uint64_t> ordinals);

// The single lookup's read of `id` in the SST (no bloom, no caches of
// answers): offers the SST's row of `id`, if any, to `winners`.
StorageResult<void> read_sst_row_for_id(const Snapshot& snap, const SstReadTarget& target,
                                        const NodeId& id, WinnerMap& winners);

}  // namespace tavrin
