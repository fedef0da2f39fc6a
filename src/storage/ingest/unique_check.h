// Unique-constraint checks of the writer and the rollback of a staged batch,
// over the claim index (storage/unique_index/unique_index.h). The reads a check falls
// back on come through UniqueCheckReads, which the writer session
// implements with its snapshots.
//
// The callers hold the writer mutex for the whole request, so no other write
// interleaves; the index's lock is never held across a read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/ingest/staging.h"
#include "storage/node_view.h"
#include "storage/storage_error.h"
#include "storage/unique_index/unique_index.h"

namespace tavrin {

// The reads the checks fall back on.
class UniqueCheckReads {
 public:
  virtual ~UniqueCheckReads() = default;
  // Every live node carrying `label`, as a snapshot that includes the
  // staged batch sees it (staged writes, memtable and SSTs merged by last
  // write).
  virtual StorageResult<std::vector<NodeView>> scan_label_with_staged(std::string_view label) = 0;
  // For each value, the live node of `label` whose `property` equals that
  // string, as the committed state sees it (without the staged batch); one
  // answer per value, in order.
  virtual StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property, std::span<const std::string> values) = 0;
};

// One constraint property and the value the written node will have for it
// (null when absent). The value must outlive the call.
using UniquePair = std::pair<std::string, const Value*>;

// Whether the key that `pairs` make under the constraint (label, names of
// `pairs`) is free, held only by `asking`, or held by another node. Answers
// from the claim tables; when they cannot decide, scans the label once
// through `reads`, installs the complete table built from the scan and
// answers from it. nullopt when the values make no key (null, missing,
// list, map, vector, NaN: then nothing is read or locked) or the tables
// still cannot decide. Errors: the scan's, unchanged; the index's lock.
StorageResult<std::optional<ClaimProbe>> check_unique_constraint(
    UniqueIndex& index, UniqueCheckReads& reads, std::string_view label,
    std::span<const UniquePair> pairs, std::optional<NodeId> asking, bool has_staged_node_writes);

// Messages of check_unique_constraints_batch (Invariant).

// For each value, the node of `label` whose string `property` holds it as
// the committed data and the staged batch see it together (one batched
// lookup, then one pass over the staged overlay), recorded in the
// incomplete claim table of (label, [property]). Errors: the lookup's and
// a staged record's decoding, unchanged; a staged record naming a label id
// outside `labels` (Invariant, kStagedUnknownLabel); the index's lock.
StorageResult<std::vector<std::optional<NodeView>>> check_unique_constraints_batch(
    UniqueIndex& index, UniqueCheckReads& reads, const StagedBatch& staged, const LabelDict& labels,
    std::string_view label, std::string_view property, std::span<const std::string> values);

// Drops everything staged and returns the claim tables to their state
// before the batch. The LSN counter, label dictionary and memtable are not
// touched. Fails only with the index's lock (the batch is emptied anyway).
StorageResult<void> rollback_staged(StagedBatch& staged, UniqueIndex& index);

}  // namespace tavrin
