// The side-file step of a batched lookup in one node SST: its node locator
// object answers the pending ids either from its exact node records (no
// Parquet read at all) or with the row ordinals to read.
//
// A probe resolves (every row of the SST for the pending ids was offered to
// the winner map, possibly none), falls back (the side file is missing,
// stale, damaged or disagrees with the manifest; nothing was offered; the
// caller reads the SST's rows), or fails. Side files are an optimisation:
// their integrity faults are never reported, while a cancellation, a
// time-out and every other store or I/O failure ends the lookup.
#pragma once

#include <span>
#include <unordered_set>

#include "storage/read/sst_row_reads.h"

namespace tavrin {

inline constexpr std::string_view kNodeRecordCountMismatch =
    "node-record index entry count differs from locator prefix";

enum class ProbeOutcome : uint8_t { Resolved, FallBack };

// Whether the exact-record probe may run: a node SST whose locator is the
// current ".nloc2" form with one entry per row.
bool exact_records_eligible(const SstDescriptor& sst);
// Whether the locator probe may run: a locator with one entry per row.
bool node_locator_eligible(const SstDescriptor& sst);

StorageResult<ProbeOutcome> probe_exact_node_records(const Snapshot& snap,
                                                     const SstReadTarget& target,
                                                     std::span<const NodeId> sorted,
                                                     WinnerMap& winners);

StorageResult<ProbeOutcome> probe_node_locator(const Snapshot& snap, const SstReadTarget& target,
                                               const NodeSstMetadata& metadata,
                                               std::span<const NodeId> sorted,
                                               const std::unordered_set<NodeId>& pending,
                                               WinnerMap& winners);

}  // namespace tavrin
