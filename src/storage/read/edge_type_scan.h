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
#include "storage/sst/edges/reader.h"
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

// The live edges of one type keyed by one direction, their sources opened
// once (the in-memory writes gathered, each SST read and verified) so that
// several threads may walk disjoint key ranges of them at once. Not
// copyable; the snapshot must outlive it only while it is opened.
class LiveEdges {
 public:
  // Fails as for_each_live_edge does while it reads the SSTs.
  static StorageResult<LiveEdges> open(const Snapshot& snapshot, std::string_view edge_type,
                                       EdgeDirection direction);
  LiveEdges(LiveEdges&&) noexcept = default;
  LiveEdges& operator=(LiveEdges&&) noexcept = default;
  LiveEdges(const LiveEdges&) = delete;
  LiveEdges& operator=(const LiveEdges&) = delete;

  // Ascending keys, distinct, cutting the edges of the largest SST into at
  // most `parts` runs of about equal size (each key opening a run); none
  // without an SST or with one part.
  StorageResult<std::vector<Id16>> split_keys(size_t parts) const;

  // for_each_live_edge over the edges whose key is at or after `from` (the
  // first key when null) and before `to` (past the last when null). Safe
  // to call from several threads at once; fn runs on the calling thread.
  StorageResult<void> for_each(const Id16* from, const Id16* to, const LiveEdgeFn& fn) const;

  // The edge records held (memory and SSTs, before merging).
  uint64_t stored_edges() const;

  // One edge offered to the merge.
  struct Offer {
    Id16 key{};
    Id16 partner{};
    uint64_t lsn = 0;
    bool alive = false;
  };

 private:
  LiveEdges() = default;

  std::vector<Offer> memory_;  // ascending by (key, partner), memtable first
  std::vector<EdgeSst> ssts_;  // the direction's group order
};

}  // namespace tavrin
