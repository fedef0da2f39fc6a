// Validation and install rebase of a prepared physical Search-LSM
// compaction. The compaction ran without the writer mutex on a captured
// manifest; meanwhile flushes may have appended deltas to the index and a
// Nodes compaction of the same pass may have rewritten its coverage. The
// pass validates and rebases each record at prepare (against the captured
// manifest, the captured state as the working state) so that a bad output
// fails early, and again at install against the current manifest.
//
// An output that no longer applies (its generation vanished or did not
// advance append-only, a source changed, the output is already visible,
// the working state drifted, or the cap would be exceeded) is abandoned:
// the pass drops the record (its uploaded object is left to the orphan
// sweep) and goes on. settle_physical_search_compaction gives that outcome
// as a value; every error fails the pass.
//
// Coverage entries the rebase proves empty carry classifier_version 2 (an
// empty BasePrefix) or 3 (an empty DeltaRun) and the winner proof as digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "storage/manifest/manifest.h"
#include "storage/search/compaction/prepared_output.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kAbandonSearchCompaction =
    "abandoning physical Search-LSM compaction:";
inline constexpr uint16_t kEmptyBasePrefixClassifier = 2;
inline constexpr uint16_t kEmptyDeltaRunClassifier = 3;

namespace search_rebase_msg {
// Invariant: statistics of the selected deltas.
inline constexpr std::string_view kTextNotDelta = "DeltaRun selected non-delta text statistics";
inline constexpr std::string_view kVectorNotDelta = "DeltaRun selected non-delta vector statistics";
inline constexpr std::string_view kTextDocOverflow = "DeltaRun text doc statistics overflow";
inline constexpr std::string_view kTextLenOverflow = "DeltaRun text length statistics overflow";
inline constexpr std::string_view kTextViolationOverflow = "DeltaRun text violations overflow";
inline constexpr std::string_view kVectorOverflow = "DeltaRun vector statistics overflow";
// Invariant: validation of the record.
inline constexpr std::string_view kProofWithOutput =
    "physical Search-LSM payload unexpectedly also carries an empty proof";
inline constexpr std::string_view kBindingInconsistent =
    "prepared physical Search-LSM output descriptor/segment binding is inconsistent";
inline constexpr std::string_view kStatsMismatch =
    "prepared DeltaRun statistics do not equal the authenticated source sum";
inline constexpr std::string_view kBaseNotLive = "prepared full base contains non-live operations";
inline constexpr std::string_view kEmptyWithoutProof =
    "empty physical Search-LSM output lacks a non-zero winner proof";
inline constexpr std::string_view kEmptyDiscardsStats =
    "empty DeltaRun output would discard non-zero authenticated statistics";
// Rebase.
inline constexpr std::string_view kGenerationGone =  // Precondition (abandons)
    "abandoning physical Search-LSM compaction: generation '{}' disappeared or became ambiguous";
inline constexpr std::string_view kDigestMismatch =  // Invariant
    "prepared Search-LSM coverage digest disagrees with its captured state";
inline constexpr std::string_view kRangeOverflow =  // Invariant
    "Search-LSM selected segment range overflows";
inline constexpr std::string_view kSelectionMismatch =  // Invariant
    "prepared Search-LSM descriptor selection does not match its captured segments";
inline constexpr std::string_view kSourceChanged =  // Precondition (abandons)
    "abandoning physical Search-LSM compaction: selected descriptor {} changed, disappeared, or "
    "became ambiguous";
inline constexpr std::string_view kOutputVisible =  // Precondition (abandons)
    "abandoning physical Search-LSM compaction: output UUID {} is already visible";
inline constexpr std::string_view kWorkingDrift =  // Precondition (abandons)
    "abandoning physical Search-LSM compaction: working state drifted outside a logical Nodes "
    "coverage rewrite";
inline constexpr std::string_view kSplitSegmentCoverage =  // Precondition (fails)
    "empty DeltaRun cannot split one Segment coverage entry across retained and proven-empty "
    "events";
inline constexpr std::string_view kBaseNotAtZero =  // Invariant
    "BasePrefix Search-LSM compaction does not begin at segment zero";
inline constexpr std::string_view kAboveHardCap =  // Precondition (abandons)
    "abandoning physical Search-LSM compaction: rebased generation '{}' would retain {} segments "
    "above hard cap {}";
}  // namespace search_rebase_msg

// The statistics a DeltaRun's output must carry: the signed changes (and,
// for text, the violation counts) of the captured segments from the plan's
// first selected segment on, summed. Zero sums when there is none.
StorageResult<SearchSegmentStats> sum_delta_run_statistics(const SearchLsmCompactionPlan& plan);

// Whether the record is consistent in itself: output segment against its
// descriptor, the plan's ownership and the sources' statistics; or, without
// an output, a nonzero winner proof. Invariant errors.
StorageResult<void> validate_prepared_search_compaction(const PreparedSearchCompaction& prepared);

struct AbandonedSearchCompaction {
  std::string reason;  // kAbandonSearchCompaction's messages, or the append-only refusal
};
// The index's new state with the output installed, rebased onto `manifest`
// (which it does not change), or the reason the output was abandoned.
// `working` is the index's state as the pass expects it now (at install:
// the current state after the pass's own logical Nodes rewrite; at
// prepare: the captured state). Errors in the order of the checks.
using SearchCompactionSettlement = std::variant<SearchLsmState, AbandonedSearchCompaction>;
StorageResult<SearchCompactionSettlement> settle_physical_search_compaction(
    const Manifest& manifest, const PreparedSearchCompaction& prepared,
    const SearchLsmState& working);

// The same with an abandonment as a Precondition error carrying the reason.
StorageResult<SearchLsmState> rebase_physical_search_compaction(
    const Manifest& manifest, const PreparedSearchCompaction& prepared,
    const SearchLsmState& working);

}  // namespace tavrin
