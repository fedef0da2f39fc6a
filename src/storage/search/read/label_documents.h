// The nodes of one label read straight from its node SSTs, one SST at a
// time and one batch at a time, for searches that visit every document of
// a label (the exact full-text search) without holding the label in
// memory. It answers only where that is exact: no node write in memory and
// pairwise disjoint node SSTs, so every node lives in exactly one SST and
// each row is its node's only version. Elsewhere the caller scans the label
// (Snapshot::scan_label), which merges every source.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/manifest/sst_index.h"
#include "storage/read/scan.h"
#include "storage/read/snapshot.h"

namespace tavrin {

// Storage invariants of the direct read (Invariant): the rows of an SST do
// not add up to its recorded row count; property pages that opened and
// validated declined a batch; a row group of the SST's own columns failed
// to read (the reader's error).
inline constexpr std::string_view kLabelRowCountMismatch =
    "node property/Parquet row-count mismatch";
inline constexpr std::string_view kLabelPagesUnreadable =
    "validated node property pages became unreadable";
inline constexpr std::string_view kLabelVisitorRead = "projected Parquet visitor read: {}";

// The node SSTs that may hold `label`, in key order, when the direct read
// is exact for the snapshot (disjoint_node_ssts); nullopt otherwise. SSTs
// whose descriptor rules the label out (sst_may_hold_label) are left out.
std::optional<std::vector<SstPosition>> node_ssts_for_label(const Snapshot& snap,
                                                            std::string_view label);

// Takes one live node of the label, projected; false stops the read.
using LabelNodeSink = std::function<StorageResult<bool>(NodeView&)>;

// Reads the live nodes of `label` from `ssts` (node_ssts_for_label), in
// SST order and row order, each with only the `read_columns` properties:
// through the SST's property pages when it has usable ones, else from its
// own columns (by ranges or whole, as the snapshot reads that size), a row
// group at a time. The query limits are tested before every row group and
// every 4,096 rows.
// Errors: the three invariants above, and the readers' errors.
StorageResult<void> read_label_nodes(const Snapshot& snap, std::string_view label,
                                     std::span<const SstPosition> ssts, const NameSet& read_columns,
                                     const LabelNodeSink& sink);

}  // namespace tavrin
