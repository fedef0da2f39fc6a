// Text DeltaRun: the selected text v4 delta segments of one full-text index
// merged into one text v4 delta that keeps, for every NodeId they touched,
// only its newest version, with that version's payload re-derived from the
// captured Nodes SSTs and checked against the version's fingerprint. Runs
// in a compaction pass's prepare phase, outside the writer mutex: every
// source is opened and fully verified before anything is merged, the
// winners and then the merged term statistics are fed to a reconciled
// builder on its own thread (delta_run_builder.h), and the built object is
// handed back in a spool file with its catalog entry and descriptor. Nothing
// is written to the store.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "storage/manifest/manifest.h"
#include "storage/node_view.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/search/compaction/prepared_output.h"
#include "storage/sst/text/v4_external/text_v4_builder.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace text_delta_run_msg {
// Precondition.
inline constexpr std::string_view kCatalogEntry =
    "text DeltaRun catalog entry is missing or ambiguous";
inline constexpr std::string_view kStoppedWinners =
    "text DeltaRun builder stopped before consuming all winners";
inline constexpr std::string_view kStoppedTerms =
    "text DeltaRun builder stopped before consuming all term statistics";
// Invariant.
inline constexpr std::string_view kCardinality =
    "text DeltaRun segment/descriptor cardinality differs";
inline constexpr std::string_view kNotFt4Delta = "text DeltaRun selected a non-FT4 delta source";
inline constexpr std::string_view kInputBytesOverflow = "text DeltaRun input bytes overflow";
inline constexpr std::string_view kRowsOverflow = "text DeltaRun descriptor rows overflow";
inline constexpr std::string_view kInvalidStatistics =
    "text DeltaRun selected invalid signed statistics";
inline constexpr std::string_view kNoMemoryShare = "text DeltaRun has no build memory share";
inline constexpr std::string_view kPointReadCardinality =
    "text DeltaRun point-read returned the wrong cardinality";
inline constexpr std::string_view kTokenOverflow = "text DeltaRun live token count overflows";
inline constexpr std::string_view kPanicked = "text DeltaRun builder panicked: {}";
inline constexpr std::string_view kNoArtifact =
    "non-empty text DeltaRun source merge produced no output artifact";
inline constexpr std::string_view kCountDisagrees =
    "text DeltaRun output count disagrees with reconciled winners";
// Corrupted details, at the version tables' label.
inline constexpr std::string_view kVersionCounts =
    "text source version counts disagree with descriptors";
inline constexpr std::string_view kNonCanonicalSuppression =
    "text suppression for NodeId {} has a non-canonical fingerprint";
// Corrupted details, at the captured nodes' label.
inline constexpr std::string_view kMembership =
    "text membership for NodeId {} disagrees with its source winner";
inline constexpr std::string_view kFingerprint =
    "text payload for NodeId {} fingerprints to {}, source winner requires {}";
}  // namespace text_delta_run_msg

// The DeltaRun of `plan` (a DeltaRun of a text index) over the namespace's
// store and the pass's `captured` manifest; build memory and spool settings
// are read from `env`. Errors: text_delta_run_msg in the order of the steps
// above; those of source opening and verification (Corrupted at the source's
// path), of the merges, the point reads and the builder pass unchanged. A
// failed run leaves no spool file behind.
StorageResult<PreparedSearchCompaction> compact_text_delta_run(SearchLsmCompactionPlan plan,
                                                               const NamespaceHandle& ns,
                                                               const Manifest& captured,
                                                               const Env& env = process_env());

// The winner with the payload it must carry, re-derived from `captured`
// (the node's captured record, null when it has none) under the one
// membership rule of the flush (text_document_from_properties); its tokens
// are added to `live_tokens`. Errors: the Corrupted texts above and the
// fingerprint routine's.
StorageResult<ReconciledWinner> reconcile_text_winner(
    const SearchVersionRecord& winner, const NodeView* captured, const TextIndexDescriptor& index,
    std::span<const std::string> filter_properties, uint64_t& live_tokens);

}  // namespace tavrin
