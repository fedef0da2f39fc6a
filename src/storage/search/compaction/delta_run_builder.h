// The builder side of a DeltaRun: the messages the run sends over its
// bounded channel and the two tasks that drain them into a reconciled
// builder on a blocking thread, plus the join that decides the run's
// outcome from the task's end and the feed's.
//
// A task creates its builder in reconciled mode, pushes every item of every
// message in order, and finishes the builder when the channel closes. The
// first failing push (or a failed create) ends the task with that error:
// the builder is poisoned and dropped with its spool files, and the
// receiver is dropped, so the run's next send finds the channel closed and
// the feed stops.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bounded_channel.h"
#include "core/text_format.h"
#include "core/uuid.h"
#include "storage/search/compaction/plan.h"
#include "storage/search/compaction/term_delta_merge.h"
#include "storage/sst/text/v4_external/text_v4_builder.h"
#include "storage/sst/vector/v6/builder.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kDeltaRunChannelCapacity = 2;

// A vector winner and the payload the run re-derived for it (none for a
// suppression). The text form is ReconciledWinner (text_v4_builder.h).
struct ReconciledVectorWinner {
  SearchVersionRecord winner;
  std::optional<VectorV6Payload> payload;
};

// One batch for a builder task: text winners, vector winners (both in
// ascending NodeId order) or text term statistics (ascending terms).
struct DeltaRunBuildMessage {
  std::variant<std::vector<ReconciledWinner>, std::vector<ReconciledVectorWinner>,
               std::vector<TermDelta>>
      items;
};
using DeltaRunSender = ChannelSender<DeltaRunBuildMessage>;
using DeltaRunReceiver = ChannelReceiver<DeltaRunBuildMessage>;

namespace delta_run_builder_msg {
// Invariant: a message of the other index kind reached a task.
inline constexpr std::string_view kTextWrongMessage =
    "text DeltaRun builder received a vector winner batch";
inline constexpr std::string_view kVectorWrongMessage =
    "vector DeltaRun builder received a message that is not a vector winner batch";
}  // namespace delta_run_builder_msg

// What the text task is given. `config` carries the run's memory share as
// its budget.
struct TextDeltaRunBuild {
  TextV4BuildConfig config;
  SearchLsmCompactionPlan plan;
  std::vector<SearchEventRange> owned_event_ranges;
  std::vector<std::string> filter_properties;
  Uuid output_id;
  ReconciledStatistics statistics;
};

// What the vector task is given. `budget` carries the run's memory share.
struct VectorDeltaRunBuild {
  VectorV6BuildBudget budget;
  SearchLsmCompactionPlan plan;
  VectorIndexDescriptor index;
  std::vector<SearchEventRange> owned_event_ranges;
  std::vector<std::string> filter_properties;
  Uuid output_id;
  int64_t live_delta = 0;
};

// The task bodies; each blocks its thread on `messages` and returns the
// builder's finish result (nothing when no version was pushed) or the first
// error.
StorageResult<std::optional<FinishedTextV4Segment>> run_text_delta_run_builder(
    TextDeltaRunBuild build, DeltaRunReceiver messages);
StorageResult<std::optional<VectorV6Segment>> run_vector_delta_run_builder(
    VectorDeltaRunBuild build, DeltaRunReceiver messages);

// The texts that differ between the text and the vector run.
struct DeltaRunTexts {
  std::string_view panicked;         // Invariant "... builder panicked: {}"
  std::string_view no_artifact;      // Invariant
  std::string_view count_disagrees;  // Invariant
};

// The outcome of a run from the joined task (its value, or the text of its
// abnormal end), the feed's result and the merge's touched rows, decided in
// this order: an abnormal end; the feed's error (the builder's result is
// dropped); the builder's error; no artifact; touched_rows 0 or different
// from `mutation_count(artifact)`.
template <class Artifact, class Count>
StorageResult<Artifact> settle_delta_run_build(
    const DeltaRunTexts& texts,
    std::expected<StorageResult<std::optional<Artifact>>, std::string> joined,
    const StorageResult<void>& feed, uint64_t touched_rows, Count mutation_count) {
  if (!joined) {
    return std::unexpected(StorageError::invariant(fill(texts.panicked, {joined.error()})));
  }
  if (!feed) return std::unexpected(feed.error());
  if (!*joined) return std::unexpected(joined->error());
  std::optional<Artifact>& artifact = **joined;
  if (!artifact) return std::unexpected(StorageError::invariant(texts.no_artifact));
  if (touched_rows == 0 || touched_rows != mutation_count(*artifact))
    return std::unexpected(StorageError::invariant(texts.count_disagrees));
  return std::move(*artifact);
}

}  // namespace tavrin
