// Whole-type edge reads: every live edge of one type, and how many there
// are. Both read each forward edge SST of the type whole (through the
// shared object cache, after the query-limit test) and test the query's
// cancellation and deadline again every kEdgeScanCheckStride edges; the
// count takes a shortcut from the SST statistics when one SST holds the
// type.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "storage/read/adjacency.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/snapshot.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr uint64_t kEdgeScanCheckStride = 1024;

// Every live edge of `edge_type`, ascending by (src, dst), with properties
// and LSNs; memtable, staged overlay and forward SSTs in group order, last
// write wins. Fails whole: Json, Corrupted, Invariant, store errors,
// Cancelled, Timeout.
StorageResult<std::vector<EdgeRow>> scan_edge_type(const Snapshot& snapshot,
                                                   std::string_view edge_type);

// The number of live edges of `edge_type`. With exactly one forward SST of
// the type carrying edge statistics, its live rows corrected by a point
// probe per memtable edge (nothing read when the memtable holds none);
// otherwise a merge of every forward SST read whole.
StorageResult<uint64_t> count_edges_of_type(const Snapshot& snapshot, std::string_view edge_type);

// Receives one live edge: the end the direction keys by, then the other.
using LiveEdgeFn = std::function<StorageResult<void>(const NodeId& key, const NodeId& partner)>;

// Calls fn for every live edge of `edge_type` keyed by its source (Out) or
// its destination (In), ascending by (key, partner): the memtable, the
// staged overlay and that direction's SSTs merged, last write wins, an
// equal LSN won by the first of them in that order. Topology only: each
// SST is read whole once and its property streams are never decoded.
// Fails whole on the first read error or error of fn; Cancelled and
// Timeout as scan_edge_type.
StorageResult<void> for_each_live_edge(const Snapshot& snapshot, std::string_view edge_type,
                                       EdgeDirection direction, const LiveEdgeFn& fn);

}  // namespace tavrin
