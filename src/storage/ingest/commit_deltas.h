// The engine-cache deltas of a commit: how the staged batch changes the
// labels of the nodes it writes (which carries the node counts forward) and
// the equality keys of the (label, property) pairs the memtable property
// index tracks (which carries the index forward). Both describe the change
// from the committed state before the batch to the state after it, so the
// commit computes them before it writes anything and hands them to
// EngineState::apply_commit once the batch is in the memtable.
//
// A delta that cannot be computed is absent, never guessed: the counts are
// then recounted and the index rebuilt by the readers. Nothing here fails
// the commit.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "storage/cache/engine_state.h"
#include "storage/ingest/staging.h"
#include "storage/ingest/writer_interfaces.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable/memtable.h"
#include "storage/storage_error.h"

namespace tavrin {

// Invariant text of property_keys_of_record: node id, label id.
inline constexpr std::string_view kDeltaUnknownLabel =
    "memtable claimant delta for node {} references unknown label id {}";

// The staged node writes in key order, one per node: from the batch itself
// (no overlay is built for it), or from an overlay table.
StagedNodeWrites staged_node_writes(const StagedBatch& batch);
StagedNodeWrites staged_node_writes(const Memtable& overlay);

// What the deltas read of the writer session, borrowed for one call. The
// session's writer mutex must be held throughout.
struct CommitDeltaInputs {
  const Memtable& memtable;                 // committed writes, without the batch
  std::span<const StagedNodeWrite> staged;  // the batch's last write per node, in key order
  const LabelDict& labels;                  // the session's dictionary, staged labels included
  const ManifestView& manifest;             // the adopted manifest (the SST layer)
  SstNodeReads* sst;                        // null: no SST reader installed
};

// The label changes of the staged nodes: one NodeLabelChange per staged
// node, except that new nodes (in neither the memtable nor the SSTs) whose
// labels their values carry (WriteValue::label_hint) are counted, one change per label with its
// count, not listed one by one; nullopt when the engine holds no counts for its current version
// (nothing to adjust), or when a staged record does not decode or names a label id outside the
// dictionary, or when the committed labels of a node cannot be read (a node without a memtable
// entry is looked up in the SSTs; node SSTs and no reader, or the reader's error, make the changes
// absent).
// The staged nodes are taken in runs of `piece` on the worker pool, each run
// counting and listing its own changes (tests shrink it; the result is the
// same); a batch of one run stays on the calling thread.
std::optional<std::vector<NodeLabelChange>> commit_label_changes(const CommitDeltaInputs& in,
                                                                 const EngineState& engine,
                                                                 size_t piece = size_t{1} << 15);

// The changes of the pairs the engine's memtable property index holds now;
// nullopt when it holds none, or when a staged or memtable record of a
// staged node does not decode or names an unknown label id. Only changes
// whose old and new keys differ are listed, per pair in staged key order.
std::optional<PropertyDelta> commit_property_delta(const CommitDeltaInputs& in,
                                                   const EngineState& engine);

// The equality keys and label names of one node write record.
struct RecordPropertyKeys {
  std::map<std::string, std::string> keys;  // tracked property name -> equality key
  std::set<std::string> labels;
};

// `record`: the bytes of a node upsert, nullopt for no record (both results
// empty). Only properties named in `tracked_properties` whose value has an
// equality key are entered. Errors: the record's decoding; Invariant
// kDeltaUnknownLabel for a label id outside `labels`.
StorageResult<RecordPropertyKeys> property_keys_of_record(
    std::optional<std::string_view> record, const NodeId& node, const LabelDict& labels,
    const std::set<std::string>& tracked_properties);

}  // namespace tavrin
