/*
 * Runs one vector compaction with two threads joined by a bounded channel. The calling thread
 * verifies and merges the sources, pairs each winner with the payload re-derived from its captured
 * node and sends them in batches; the builder task turns the stream into a segment. The sender
 * must be closed before the task is joined, since the builder waits for the end of the stream. The
 * feed's outcome is kept as a value until then, so that it can be settled together with the
 * builder's.
 */
#include "storage/search/compaction/delta_run_vector.h"

#include "storage/search/compaction/captured_payloads.h"
#include "storage/search/compaction/delta_run_feed.h"
#include "storage/search/compaction/install_rebase.h"
#include "storage/search/lsm/catalog_identity.h"

namespace tavrin {

namespace {

namespace m = vector_delta_run_msg;

// Positional like its text counterpart: the format decides which sources are accepted, and the
// views after it must follow the field order of DeltaRunStepTexts.
constexpr DeltaRunStepTexts kTexts{
    SearchSegmentFormat::VectorV6,
    m::kCardinality,
    m::kNotVg6Delta,
    m::kInputBytesOverflow,
    m::kRowsOverflow,
    m::kVersionCounts,
    m::kNoMemoryShare,
    m::kPointReadCardinality,
    m::kStoppedWinners,
    DeltaRunTexts{m::kPanicked, m::kNoArtifact, m::kCountDisagrees},
};

// The result is a change, not a total, and may be negative: sources with +4 and -7 live vectors
// sum to -3. Statistics of another kind, or a live count that is not a delta, give the Invariant
// error.
StorageResult<int64_t> signed_live_delta(const SearchLsmCompactionPlan& plan) {
  TRY_ASSIGN(const SearchSegmentStats sum, sum_delta_run_statistics(plan));
  const auto* vector = std::get_if<VectorSegmentStats>(&sum);
  const auto* live = vector ? std::get_if<SearchStatDelta>(&vector->live_count) : nullptr;
  if (!live) return std::unexpected(StorageError::invariant(m::kInvalidStatistics));
  return live->value;
}

}  // namespace

StorageResult<PreparedSearchCompaction> compact_vector_delta_run(SearchLsmCompactionPlan plan,
                                                                 const NamespaceHandle& ns,
                                                                 const Manifest& captured,
                                                                 const Env& env) {
  const auto started = SearchCompactionClock::now();
  TRY_ASSIGN(
      const VectorIndexDescriptor* index,
      find_declared_search_index(captured.vector_indexes, plan.state.index_name, m::kCatalogEntry));
  std::vector<std::string> filters = native_filter_properties(captured.schema, index->label);

  uint64_t input_bytes = 0;
  TRY_ASSIGN(std::vector<DeltaRunSource> sources,
             open_delta_run_sources(
                 plan, kTexts,
                 [&](const SearchSegmentRef& segment, const SstDescriptor& descriptor) {
                   // Unlike the text opener this one also takes the index declaration, which the
                   // sources are verified against.
                   return open_vector_delta_run_source(ns, plan.state, segment, descriptor, *index);
                 },
                 input_bytes));
  // The merge reads the version tables held by `sources`, so `sources` has to stay alive and
  // unmoved until the last use of `merge` below.
  TRY_ASSIGN(DeltaRunMerge merge, open_delta_run_merge(sources));
  TRY(check_delta_run_rows(plan, merge, kTexts));
  TRY_ASSIGN(const int64_t live_delta, signed_live_delta(plan));

  TRY_ASSIGN(VectorV6BuildBudget budget, VectorV6BuildBudget::from_env(env));
  TRY_ASSIGN(const uint64_t share, delta_run_memory_share(kTexts, env));
  // The share overrides the memory figure read from the environment, so the builder's budget and
  // the batch size below rest on the same number.
  budget.memory_bytes = share;
  // Wider vectors mean smaller batches. With a share of 8 MiB and dim 768, an eighth is 1048576
  // bytes, each winner is reckoned at 4 x 768 + 512 = 3584, and the batch is 292.
  const uint64_t batch = vector_delta_run_batch_size(share, index->dim);
  auto channel = bounded_channel<DeltaRunBuildMessage>(kDeltaRunChannelCapacity);
  VectorDeltaRunBuild build{budget,  plan,           *index,    plan.owned_event_ranges,
                            filters, Uuid::now_v7(), live_delta};
  // The closure owns the build and the receiver and hands both on when it runs, hence `mutable`.
  // The feeding thread keeps only the sending end.
  auto task = BlockingTask<StorageResult<std::optional<VectorV6Segment>>>::spawn(
      [build = std::move(build), receiver = std::move(channel.second)]() mutable {
        return run_vector_delta_run_builder(std::move(build), std::move(receiver));
      });

  // Declared after the task so that it is dropped first on every way out:
  // the builder sees the end of the stream before anyone joins it.
  DeltaRunSender sender = std::move(channel.first);
  // Any failure while feeding becomes the value of `fed` instead of leaving the function, so the
  // close and the settling below still take place. The local snapshot reference is also released
  // here, before the wait for the builder.
  const StorageResult<void> fed = [&]() -> StorageResult<void> {
    std::shared_ptr<Snapshot> nodes = captured_nodes_snapshot(ns, captured, env);
    return feed_delta_run_winners(
        merge, *nodes, batch, sender, kTexts,
        [&](std::span<const SearchVersionRecord> winners,
            std::span<const NodeViewPtr> found) -> StorageResult<DeltaRunBuildMessage> {
          std::vector<ReconciledVectorWinner> items;
          items.reserve(winners.size());
          for (size_t i = 0; i < winners.size(); ++i) {
            TRY_ASSIGN(std::optional<VectorV6Payload> payload,
                       reconcile_vector_winner(*index, filters, winners[i], found[i].get()));
            // Every winner yields one item, with or without a payload. Dropping those without one
            // would lose their suppressions and make the output count fall short of the touched
            // rows.
            items.push_back(ReconciledVectorWinner{winners[i], std::move(payload)});
          }
          return DeltaRunBuildMessage{std::move(items)};
        });
  }();
  sender.close();  // the builder finishes (or has stopped) only once the stream ends

  // touched_rows() is read after the feed has ended and is what the builder's mutation count is
  // held against.
  TRY_ASSIGN(VectorV6Segment finished,
             settle_delta_run_build<VectorV6Segment>(
                 kTexts.join, task.join(), fed, merge.touched_rows(),
                 [](const VectorV6Segment& s) { return s.segment.mutation_count; }));
  DeltaRunArtifact artifact;
  artifact.artifact_bytes = finished.object_len;
  artifact.min_key = finished.version_table.first_node_id;
  artifact.max_key = finished.version_table.last_node_id;
  artifact.total_source_records = merge.total_source_records();
  artifact.touched_rows = merge.touched_rows();
  artifact.builder_counters =
      vector_delta_run_counters(finished.peak_workspace, finished.object_len);
  // Taking the file out can fail, and this happens before the plan is given up and any output is
  // assembled.
  TRY_ASSIGN(SpoolFile file, std::move(finished.file).into_spool_file());
  artifact.artifact_file = std::move(file);
  artifact.segment = std::move(finished.segment);
  // Passes the index declaration, where the text run passes null. Plan and artifact are moved
  // because this is their last use.
  return assemble_delta_run_output(std::move(plan), std::move(artifact), index, started);
}

}  // namespace tavrin
