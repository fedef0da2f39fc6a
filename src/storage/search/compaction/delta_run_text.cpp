/*
 * Runs one text compaction from a plan to a finished artifact. The calling thread opens and checks
 * the sources, merges their versions, re-derives each winner's document from the captured nodes
 * and pushes batches through a bounded channel to a builder task. Winners go first, then the
 * merged term statistics, and closing the channel ends the stream. Only then is the task joined
 * and its result settled against the feed's own outcome, so an error on either side meets the
 * other in one place. The token count is kept on the feeding thread alone and read after the feed
 * has ended.
 */
#include "storage/search/compaction/delta_run_text.h"

#include <algorithm>

#include "core/text_format.h"
#include "storage/search/compaction/captured_payloads.h"
#include "storage/search/compaction/delta_run_feed.h"
#include "storage/search/compaction/install_rebase.h"
#include "storage/search/compaction/term_delta_merge.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/sst/search_delta/suppression_fingerprint.h"

namespace tavrin {

namespace {

namespace m = text_delta_run_msg;

// Filled by position, and nearly all fields are string views, so two swapped entries would still
// compile and only show up as a wrong error text. Keep the order of DeltaRunStepTexts.
constexpr DeltaRunStepTexts kTexts{
    SearchSegmentFormat::TextV4,
    m::kCardinality,
    m::kNotFt4Delta,
    m::kInputBytesOverflow,
    m::kRowsOverflow,
    m::kVersionCounts,
    m::kNoMemoryShare,
    m::kPointReadCardinality,
    m::kStoppedWinners,
    DeltaRunTexts{m::kPanicked, m::kNoArtifact, m::kCountDisagrees},
};

StorageError fault(std::string_view label, std::string detail) {
  return StorageError::corrupted(std::string(label), std::move(detail));
}

// Both sums must hold the SearchStatDelta alternative; any other one leaves a null pointer below
// and ends in the Invariant error, as does a nonzero term_df_violation_count.
StorageResult<ReconciledStatistics> signed_text_statistics(const SearchLsmCompactionPlan& plan) {
  TRY_ASSIGN(const SearchSegmentStats sum, sum_delta_run_statistics(plan));
  const auto* text = std::get_if<TextSegmentStats>(&sum);
  const auto* docs = text ? std::get_if<SearchStatDelta>(&text->doc_count) : nullptr;
  const auto* length = text ? std::get_if<SearchStatDelta>(&text->total_len) : nullptr;
  if (!docs || !length || text->term_df_violation_count != 0)
    return std::unexpected(StorageError::invariant(m::kInvalidStatistics));
  return ReconciledStatistics{docs->value, length->value};
}

// An empty batch marks the end of the merge and is not sent on. A failed send means that the
// receiving side is gone, so the loop stops instead of draining the rest of the terms.
StorageResult<void> feed_terms(TermDeltaMerge& terms, DeltaRunSender& sender) {
  for (;;) {
    TRY_ASSIGN(std::vector<TermDelta> batch, terms.next_batch(kTermDeltaBatch));
    if (batch.empty()) return {};
    if (!sender.send(DeltaRunBuildMessage{std::move(batch)}))
      return std::unexpected(StorageError::precondition(std::string(m::kStoppedTerms)));
  }
}

}  // namespace

StorageResult<ReconciledWinner> reconcile_text_winner(
    const SearchVersionRecord& winner, const NodeView* captured, const TextIndexDescriptor& index,
    std::span<const std::string> filter_properties, uint64_t& live_tokens) {
  // Stays empty when the node has no captured record, and may also stay empty when the record does
  // not qualify for the index. Both cases count as "not a member" in the check below.
  std::optional<TextDocument> document;
  if (captured) {
    const bool has_label = std::find(captured->labels.begin(), captured->labels.end(),
                                     index.label) != captured->labels.end();
    document = text_document_from_properties(index.properties, filter_properties, has_label,
                                             captured->properties);
  }
  const std::string node = compaction_node_id_text(winner.node_id);
  const bool live = winner.operation.is_live();
  // Catches both directions: a live winner whose node yields no document, and a suppression whose
  // node still yields one.
  if (live != document.has_value()) {
    return std::unexpected(fault(captured_msg::kCapturedNodesLabel, fill(m::kMembership, {node})));
  }
  ReconciledWinner out{winner.node_id, winner.lsn, winner.operation, winner.payload_fingerprint,
                       std::nullopt};
  if (!live) {
    // A suppression has no payload to hash, so its fingerprint is compared with the one fixed
    // value. It returns without a document and leaves live_tokens as it was.
    if (winner.payload_fingerprint != kCanonicalSuppressionFingerprint) {
      return std::unexpected(
          fault(delta_run_msg::kVersionTablesLabel, fill(m::kNonCanonicalSuppression, {node})));
    }
    return out;
  }
  TRY_ASSIGN(const TextV4Payload payload, text_v4_payload(*document));
  TRY_ASSIGN(const uint64_t fingerprint, text_v4_payload_fingerprint(payload));
  // The payload is rebuilt rather than copied from a source, so this equality is what ties the
  // captured node to the version that won the merge.
  if (fingerprint != winner.payload_fingerprint) {
    return std::unexpected(
        fault(captured_msg::kCapturedNodesLabel,
              fill(m::kFingerprint, {node, compaction_fingerprint_text(fingerprint),
                                     compaction_fingerprint_text(winner.payload_fingerprint)})));
  }
  // The builtin stores the wrapped sum even when it reports overflow: 2^64 - 1 plus 1 leaves 0 in
  // live_tokens. After this error the counter means nothing and the run has to end.
  if (__builtin_add_overflow(live_tokens, uint64_t{payload.tokens.size()}, &live_tokens))
    return std::unexpected(StorageError::invariant(m::kTokenOverflow));
  out.document = std::move(document);
  return out;
}

StorageResult<PreparedSearchCompaction> compact_text_delta_run(SearchLsmCompactionPlan plan,
                                                               const NamespaceHandle& ns,
                                                               const Manifest& captured,
                                                               const Env& env) {
  const auto started = SearchCompactionClock::now();
  TRY_ASSIGN(
      const TextIndexDescriptor* index,
      find_declared_search_index(captured.text_indexes, plan.state.index_name, m::kCatalogEntry));
  std::vector<std::string> filters = native_filter_properties(captured.schema, index->label);

  uint64_t input_bytes = 0;
  TRY_ASSIGN(std::vector<DeltaRunSource> sources,
             open_delta_run_sources(
                 plan, kTexts,
                 [&](const SearchSegmentRef& segment, const SstDescriptor& descriptor) {
                   return open_text_delta_run_source(ns, plan.state, segment, descriptor);
                 },
                 input_bytes));
  TRY_ASSIGN(DeltaRunMerge merge, open_delta_run_merge(sources));
  std::vector<const DeltaRunSource*> term_sources;
  // These pointers refer to elements of `sources`, so the vector must not grow or be moved while
  // the term merge is in use.
  for (const DeltaRunSource& s : sources) term_sources.push_back(&s);
  TRY_ASSIGN(TermDeltaMerge terms, TermDeltaMerge::open(std::move(term_sources)));
  // Rows and statistics are checked before the task is spawned, so a bad plan returns here with no
  // thread to stop.
  TRY(check_delta_run_rows(plan, merge, kTexts));
  TRY_ASSIGN(const ReconciledStatistics statistics, signed_text_statistics(plan));

  TRY_ASSIGN(TextV4BuildConfig config, TextV4BuildConfig::from_env(256, 128, 3, env));
  TRY_ASSIGN(const uint64_t share, delta_run_memory_share(kTexts, env));
  // Replaces whatever budget from_env set. The same share also sizes the batches: 64 MiB / 2^19
  // gives 128 winners, 256 MiB reaches the cap of 512, and anything under 1 MiB gives 1.
  config.memory_budget = share;
  const uint64_t batch = text_delta_run_batch_size(share);
  auto channel = bounded_channel<DeltaRunBuildMessage>(kDeltaRunChannelCapacity);
  // The plan is not moved in, because assembling the output at the end still needs it; config has
  // no later use and is.
  TextDeltaRunBuild build{std::move(config), plan,           plan.owned_event_ranges,
                          filters,           Uuid::now_v7(), statistics};
  auto task = BlockingTask<StorageResult<std::optional<FinishedTextV4Segment>>>::spawn(
      [build = std::move(build), receiver = std::move(channel.second)]() mutable {
        return run_text_delta_run_builder(std::move(build), std::move(receiver));
      });

  // Declared after the task so that it is dropped first on every way out:
  // the builder sees the end of the stream before anyone joins it.
  DeltaRunSender sender = std::move(channel.first);
  uint64_t live_tokens = 0;
  // The lambda turns every early return of the feed into the value `fed`. A plain TRY here would
  // leave the function and skip the close and the settling below, losing the builder's own error.
  const StorageResult<void> fed = [&]() -> StorageResult<void> {
    std::shared_ptr<Snapshot> nodes = captured_nodes_snapshot(ns, captured, env);
    TRY(feed_delta_run_winners(
        merge, *nodes, batch, sender, kTexts,
        [&](std::span<const SearchVersionRecord> winners,
            std::span<const NodeViewPtr> found) -> StorageResult<DeltaRunBuildMessage> {
          std::vector<ReconciledWinner> items;
          items.reserve(winners.size());
          // Winners and nodes match by index, and a null node is passed on for the reconciler to
          // judge. One bad winner fails the whole batch, so none of it is sent.
          for (size_t i = 0; i < winners.size(); ++i) {
            TRY_ASSIGN(ReconciledWinner w, reconcile_text_winner(winners[i], found[i].get(), *index,
                                                                 filters, live_tokens));
            items.push_back(std::move(w));
          }
          return DeltaRunBuildMessage{std::move(items)};
        }));
    // Reached only when every winner has been sent, so the builder never sees term statistics
    // ahead of a winner.
    return feed_terms(terms, sender);
  }();
  sender.close();  // the builder finishes (or has stopped) only once the stream ends

  // The join waits for the builder, and both outcomes are settled together with the merge's
  // touched rows and the output's mutation count. Suppressions are sent too, so 7 touched nodes
  // call for 7 mutations even if 2 of them are no longer live.
  TRY_ASSIGN(FinishedTextV4Segment finished,
             settle_delta_run_build<FinishedTextV4Segment>(
                 kTexts.join, task.join(), fed, merge.touched_rows(),
                 [](const FinishedTextV4Segment& f) { return f.segment.mutation_count; }));
  DeltaRunArtifact artifact;
  artifact.artifact_bytes = finished.length;
  artifact.min_key = finished.version_table.first_node_id;
  artifact.max_key = finished.version_table.last_node_id;
  // Source records count every version read, touched rows one per node: sources of 5, 4 and 3 rows
  // over 7 distinct nodes give 12 and 7.
  artifact.total_source_records = merge.total_source_records();
  artifact.touched_rows = merge.touched_rows();
  artifact.builder_counters = text_delta_run_counters(
      finished.stats.logical_high_water, finished.stats.bytes_spooled, finished.length);
  artifact.live_token_count = live_tokens;
  // Consumes finished.file, so the spool file now belongs to this function and then to the
  // artifact.
  TRY_ASSIGN(SpoolFile file, std::move(finished.file).into_spool_file());
  artifact.artifact_file = std::move(file);
  artifact.segment = std::move(finished.segment);
  return assemble_delta_run_output(std::move(plan), std::move(artifact), nullptr, started);
}

}  // namespace tavrin
