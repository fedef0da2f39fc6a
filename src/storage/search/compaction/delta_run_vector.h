// Vector DeltaRun: the selected vector v6 delta segments of one vector index
// merged into one vector v6 delta holding, for every NodeId they touched,
// only its newest version, its payload re-derived from the captured Nodes
// SSTs (reconcile_vector_winner). The steps are the text DeltaRun's
// (delta_run_text.h) without the term phase: sources opened and verified
// against the index's declaration, winners fed to a reconciled vector
// builder on its own thread, the object handed back in a spool file.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/env.h"
#include "storage/manifest/manifest.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/search/compaction/prepared_output.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace vector_delta_run_msg {
// Precondition.
inline constexpr std::string_view kCatalogEntry =
    "vector DeltaRun catalog entry is missing or ambiguous";
inline constexpr std::string_view kStoppedWinners =
    "vector DeltaRun builder stopped before consuming all winners";
// Invariant.
inline constexpr std::string_view kCardinality =
    "vector DeltaRun segment/descriptor cardinality differs";
inline constexpr std::string_view kNotVg6Delta = "vector DeltaRun selected a non-VG6 delta source";
inline constexpr std::string_view kInputBytesOverflow = "vector DeltaRun input bytes overflow";
inline constexpr std::string_view kRowsOverflow = "vector DeltaRun descriptor rows overflow";
inline constexpr std::string_view kInvalidStatistics =
    "vector DeltaRun selected invalid signed statistics";
inline constexpr std::string_view kNoMemoryShare = "vector DeltaRun has no build memory share";
inline constexpr std::string_view kPointReadCardinality =
    "vector DeltaRun point-read returned the wrong cardinality";
inline constexpr std::string_view kPanicked = "vector DeltaRun builder panicked: {}";
inline constexpr std::string_view kNoArtifact =
    "non-empty vector DeltaRun source merge produced no output artifact";
inline constexpr std::string_view kCountDisagrees =
    "vector DeltaRun output count disagrees with reconciled winners";
// Corrupted detail at the version tables' label.
inline constexpr std::string_view kVersionCounts =
    "vector source version counts disagree with descriptors";
}  // namespace vector_delta_run_msg

// The DeltaRun of `plan` (a DeltaRun of a vector index); as
// compact_text_delta_run. Payload errors are reconcile_vector_winner's
// (captured_payloads.h).
StorageResult<PreparedSearchCompaction> compact_vector_delta_run(SearchLsmCompactionPlan plan,
                                                                 const NamespaceHandle& ns,
                                                                 const Manifest& captured,
                                                                 const Env& env = process_env());

}  // namespace tavrin
