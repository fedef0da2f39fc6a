// The steps the text and vector DeltaRuns share: resolving and opening the
// selected sources, checking the merge against the descriptors, the build
// memory share, the captured-node snapshot, the winner feed into the
// builder channel, and the run of the builder task with its ordered join.
// Each run passes its own message texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/blocking_task.h"
#include "core/env.h"
#include "storage/manifest/manifest.h"
#include "storage/node_view.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/read/snapshot.h"
#include "storage/search/compaction/delta_run_builder.h"
#include "storage/search/compaction/source_merge.h"
#include "storage/search/compaction/source_open.h"

namespace tavrin {

// The texts of one kind's run for the shared steps.
struct DeltaRunStepTexts {
  SearchSegmentFormat format;  // the one source format the run accepts
  std::string_view cardinality;
  std::string_view not_delta;
  std::string_view input_overflow;
  std::string_view rows_overflow;
  std::string_view version_counts;  // Corrupted detail at the version tables' label
  std::string_view no_share;
  std::string_view point_read;
  std::string_view stopped_winners;
  DeltaRunTexts join;
};

// The plan's selected segments opened and verified in order, each checked
// to be a delta of `texts.format` before it is opened; `input_bytes` is the
// checked sum of the descriptors' sizes.
using DeltaRunSourceOpener =
    std::function<StorageResult<DeltaRunSource>(const SearchSegmentRef&, const SstDescriptor&)>;
StorageResult<std::vector<DeltaRunSource>> open_delta_run_sources(
    const SearchLsmCompactionPlan& plan, const DeltaRunStepTexts& texts,
    const DeltaRunSourceOpener& open, uint64_t& input_bytes);

// The merge over `sources`' version tables, which must outlive it, with its
// total checked against the descriptors' summed row counts.
StorageResult<DeltaRunMerge> open_checked_delta_run_merge(
    const SearchLsmCompactionPlan& plan, const std::vector<DeltaRunSource>& sources,
    const DeltaRunStepTexts& texts);

// The compaction memory share of one builder (index_build_memory_share).
StorageResult<uint64_t> delta_run_memory_share(const DeltaRunStepTexts& texts, const Env& env);

// Winners per batch: clamp(share / 2^19, 1, 512) for text;
// clamp((share / 8) / (4 x dim + 512), 1, 512) for vectors.
uint64_t text_delta_run_batch_size(uint64_t share);
uint64_t vector_delta_run_batch_size(uint64_t share, uint64_t dim);

// A snapshot of `captured`'s SSTs alone (no memtable).
std::shared_ptr<Snapshot> captured_nodes_snapshot(const NamespaceHandle& ns,
                                                  const Manifest& captured, const Env& env);

// Turns one batch of winners and their captured nodes (null when absent),
// pairwise, into the message for the builder.
using DeltaRunReconciler = std::function<StorageResult<DeltaRunBuildMessage>(
    std::span<const SearchVersionRecord>, std::span<const NodeViewPtr>)>;

// Feeds every winner of `merge`, `batch` at a time: point reads, then
// `reconcile`, then a send that waits while the channel is full. A closed
// channel is Precondition texts.stopped_winners.
StorageResult<void> feed_delta_run_winners(DeltaRunMerge& merge, Snapshot& nodes, uint64_t batch,
                                           DeltaRunSender& sender, const DeltaRunStepTexts& texts,
                                           const DeltaRunReconciler& reconcile);

}  // namespace tavrin
