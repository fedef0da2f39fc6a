/*
 * Feeds a DeltaRun: opens the selected sources, merges their version tables, and sends the winners
 * to the builder in batches after reconciling them with the captured nodes. open_delta_run_sources
 * runs first, because open_checked_delta_run_merge takes pointers into the vector it returns; that
 * merge then drives feed_delta_run_winners. The batch size functions turn the run's memory share
 * into a number of winners per message.
 */
#include "storage/search/compaction/delta_run_feed.h"

#include <algorithm>

#include "storage/index_build_memory.h"
#include "storage/manifest/manifest_view.h"

namespace tavrin {

StorageResult<std::vector<DeltaRunSource>> open_delta_run_sources(
    const SearchLsmCompactionPlan& plan, const DeltaRunStepTexts& texts,
    const DeltaRunSourceOpener& open, uint64_t& input_bytes) {
  const std::vector<SearchSegmentRef>& segments = plan.state.segments;
  const uint64_t first = plan.first_selected_segment;
  // The first test keeps the unsigned subtraction from wrapping. The selection must be the tail of
  // the segment list: with 5 segments and first 3, exactly 2 descriptors are required.
  if (first > segments.size() || segments.size() - first != plan.selected_descriptors.size())
    return std::unexpected(StorageError::invariant(texts.cardinality));
  std::vector<DeltaRunSource> sources;
  sources.reserve(plan.selected_descriptors.size());
  input_bytes = 0;
  for (size_t i = 0; i < plan.selected_descriptors.size(); ++i) {
    const SearchSegmentRef& segment = segments[first + i];
    const SstDescriptor& descriptor = plan.selected_descriptors[i];
    if (segment.role != SearchSegmentRole::Delta || segment.format != texts.format)
      return std::unexpected(StorageError::invariant(texts.not_delta));
    // The sum goes straight into the caller's variable, so its value is meaningful only when the
    // call succeeds.
    if (__builtin_add_overflow(input_bytes, descriptor.size_bytes, &input_bytes))
      return std::unexpected(StorageError::invariant(texts.input_overflow));
    // One at a time: a corrupt source fails the run before the next is read.
    TRY_ASSIGN(DeltaRunSource source, open(segment, descriptor));
    sources.push_back(std::move(source));
  }
  return sources;
}

StorageResult<DeltaRunMerge> open_checked_delta_run_merge(
    const SearchLsmCompactionPlan& plan, const std::vector<DeltaRunSource>& sources,
    const DeltaRunStepTexts& texts) {
  std::vector<const SearchVersionTable*> tables;
  tables.reserve(sources.size());
  // These point into `sources`, so that vector must not be resized or destroyed while the merge
  // uses the tables.
  for (const DeltaRunSource& s : sources) tables.push_back(&s.version_table);
  TRY_ASSIGN(DeltaRunMerge merge, DeltaRunMerge::open(std::move(tables)));
  uint64_t rows = 0;
  for (const SstDescriptor& d : plan.selected_descriptors) {
    if (__builtin_add_overflow(rows, d.row_count, &rows))
      return std::unexpected(StorageError::invariant(texts.rows_overflow));
  }
  // Descriptors with 10 and 15 rows require 25 source records in the version tables.
  if (rows != merge.total_source_records()) {
    return std::unexpected(StorageError::corrupted(std::string(delta_run_msg::kVersionTablesLabel),
                                                   std::string(texts.version_counts)));
  }
  return merge;
}

StorageResult<uint64_t> delta_run_memory_share(const DeltaRunStepTexts& texts, const Env& env) {
  TRY_ASSIGN(auto memory, index_build_memory_share(IndexBuildMemoryRule::Compaction, 1, env));
  if (!memory || memory->share == 0)
    return std::unexpected(StorageError::invariant(texts.no_share));
  return memory->share;
}

uint64_t text_delta_run_batch_size(uint64_t share) {
  // One winner per 512 KiB of share: 64 MiB gives 128, 256 MiB reaches the cap of 512, and
  // anything under 512 KiB still gives 1.
  return std::clamp<uint64_t>(share >> 19, 1, 512);
}

uint64_t vector_delta_run_batch_size(uint64_t share, uint64_t dim) {
  // 4 bytes per component and 512 per winner, within an eighth of the share.
  uint64_t per_winner;
  // A dimension too large to size falls back to single-winner batches. Otherwise per_winner is at
  // least 512, so the division below cannot be by zero.
  if (__builtin_mul_overflow(dim, 4, &per_winner) ||
      __builtin_add_overflow(per_winner, 512, &per_winner))
    return 1;
  // With dim 768 a winner counts as 3584 bytes; an 8 MiB share leaves 1 MiB, which gives 292.
  return std::clamp<uint64_t>((share / 8) / per_winner, 1, 512);
}

std::shared_ptr<Snapshot> captured_nodes_snapshot(const NamespaceHandle& ns,
                                                  const Manifest& captured, const Env& env) {
  ManifestView view(ManifestPointer{captured.version, captured.epoch, {}}, std::nullopt,
                    std::nullopt, captured);
  return Snapshot::create(SnapshotSources(ns, std::move(view)), env);
}

StorageResult<void> feed_delta_run_winners(DeltaRunMerge& merge, Snapshot& nodes, uint64_t batch,
                                           DeltaRunSender& sender, const DeltaRunStepTexts& texts,
                                           const DeltaRunReconciler& reconcile) {
  std::vector<NodeId> ids;
  for (;;) {
    TRY_ASSIGN(std::vector<SearchVersionRecord> winners, merge.next_batch(batch));
    // An empty batch marks the end of the merge. The sender is borrowed and stays open, so the
    // caller can send more and must close it before the builder can finish.
    if (winners.empty()) return {};
    ids.clear();
    for (const SearchVersionRecord& w : winners) ids.push_back(w.node_id);
    TRY_ASSIGN(std::vector<NodeViewPtr> found, nodes.batch_lookup_nodes("", ids));
    // The reconciler receives both lists side by side, so the lookup must return one entry per
    // requested id.
    if (found.size() != winners.size())
      return std::unexpected(StorageError::invariant(texts.point_read));
    TRY_ASSIGN(DeltaRunBuildMessage message, reconcile(winners, found));
    if (!sender.send(std::move(message)))
      return std::unexpected(StorageError::precondition(std::string(texts.stopped_winners)));
  }
}

}  // namespace tavrin
