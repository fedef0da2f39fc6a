// The Search-LSM vector query: k nearest neighbours of one query vector from
// an index's optional v5 base (approximate) and its v6 deltas (exact), with
// the version tables deciding which version of each node is current.
//
// Each round searches every segment for its current request (at most 16
// segment searches in flight), keeps the hits that are their node's current
// live version (probed 512 NodeIds at a time) and merges them into a heap of
// at most k. A round that cannot prove its answer complete grows the
// requests of the segments that gave too little (and the base's breadth)
// and runs again; when nothing can grow, the answer is NotAuthoritative.
//
// The query takes no pending writes: it sees the index as the snapshot's
// manifest publishes it. The callers overlay their memtable (nodes written
// since the last flush) on its answer.
//
// Every doubt about the index is NotAuthoritative, counted by cause
// (read_common.h); only errors that say nothing about the index (workspace,
// cancellation, time-out, I/O) come back as errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/manifest/sst_descriptor.h"
#include "storage/search/read/read_common.h"
#include "storage/search/read/vector_scan.h"
#include "storage/sst/vector/hit_order.h"
#include "storage/sst/vector/v5/reader.h"

namespace tavrin {

class Snapshot;

inline constexpr size_t kVectorSearchesInFlight = 16;
inline constexpr size_t kVectorWinnerProbeNodes = 512;
inline constexpr uint64_t kVectorResultBytes = 512;
inline constexpr uint64_t kVectorPlanBytesPerSegment = 184;
inline constexpr uint64_t kVectorBaseRerankFactor = 8;

inline constexpr std::string_view kV5BaseFiltersNotApplied =
    "Search-LSM V5 base did not apply every native filter";
inline constexpr std::string_view kVectorRoundLostResult = "vector segment round lost a result";

struct VectorLsmHits {
  std::vector<ScoredVectorHit> hits;  // best first
  uint64_t live_count = 0;
  // The number of hits when every segment was exhausted and no hit was ever
  // pushed out (they are all the live matches); 0 when nothing was searched;
  // else u64 max (not established).
  uint64_t exact_match_count = 0;
};

struct SearchLsmVectorOutcome {
  enum class Kind : uint8_t {
    Hits,
    NotSearchLsm,      // a legacy index object serves the index
    NotAuthoritative,  // the caller's exact path answers
    FilterNotNative,   // a filter cannot be evaluated inside every segment
  };
  Kind kind = Kind::NotAuthoritative;
  VectorLsmHits result;  // only for Hits

  static SearchLsmVectorOutcome of_hits(VectorLsmHits r) { return {Kind::Hits, std::move(r)}; }
  static SearchLsmVectorOutcome of(Kind k) { return {k, {}}; }
};

// One opened segment of the state, in catalog order: exactly one of `base`
// and `delta` is set.
struct VectorLsmSegment {
  SearchSegmentRef segment;
  std::shared_ptr<const VectorV5Reader> base;
  std::shared_ptr<const OpenedVectorV6Segment> delta;
};

// The object of one segment: its source, the exact size and the SST
// descriptor that names it.
struct VectorSegmentObject {
  std::shared_ptr<RangeSource> source;
  uint64_t size = 0;
  SstDescriptor descriptor;
  SearchBlockCache pages;  // where a v5 base keeps its decoded pages
};
// Finds and opens a segment's object; none when the catalog does not name
// exactly one fitting object or the object is absent. Errors end the query.
using VectorSegmentOpener =
    std::function<StorageResult<std::optional<VectorSegmentObject>>(const SearchSegmentRef&)>;

// Opens every segment of `state` in catalog order and charges what the
// readers keep against `capacity`. None (not authoritative, counted) on a
// missing object, a failed base check, a charge above the capacity or a
// reader failing with an absent kind; other errors end the query.
StorageResult<std::optional<std::vector<VectorLsmSegment>>> open_vector_lsm_segments(
    const SearchLsmState& state, const VectorIndexDescriptor& index,
    const VectorSegmentOpener& open, uint64_t capacity);

// Bytes an opened v5 base keeps resident: its centroid tree, page entries
// and filter property names.
uint64_t vector_v5_resident_bytes(const VectorV5Reader& base);

// The filter checks, sizing and rounds over opened segments; `live_count`
// is the index's live vector count from its statistics.
StorageResult<SearchLsmVectorOutcome> search_vector_lsm_segments(
    std::span<const VectorLsmSegment> segments, const VectorIndexDescriptor& index,
    uint64_t live_count, std::span<const float> query, std::span<const SearchQueryFilter> filters,
    uint64_t k, uint64_t ef, SearchWorkspacePool& pool);

// The whole query on the snapshot's manifest: resolution, barrier, index
// descriptor, live count, segment opens, then the rounds above. `ef` is the
// base's search breadth (at least 1 is used).
StorageResult<SearchLsmVectorOutcome> search_vector_v6_segments(
    const Snapshot& snap, std::string_view index_name, std::span<const float> query,
    std::span<const SearchQueryFilter> filters, uint64_t k, uint64_t ef, SearchWorkspacePool& pool);

// Fallback causes counted by the query.
inline constexpr std::string_view kFallbackVectorUnresolved = "vector_unresolved_state";
inline constexpr std::string_view kFallbackVectorBarrier = "vector_barrier_not_verified";
inline constexpr std::string_view kFallbackVectorDescriptor = "vector_index_descriptor";
inline constexpr std::string_view kFallbackVectorStatistics = "vector_statistics_invalid";
inline constexpr std::string_view kFallbackVectorSegmentObject = "vector_segment_object_unusable";
inline constexpr std::string_view kFallbackVectorBaseCheck = "vector_base_descriptor_mismatch";
inline constexpr std::string_view kFallbackVectorPlanCapacity = "vector_plan_over_capacity";
inline constexpr std::string_view kFallbackVectorFilterNotNative = "vector_filter_not_native";
inline constexpr std::string_view kFallbackVectorKAboveLimit = "vector_k_above_result_limit";
inline constexpr std::string_view kFallbackVectorEqualLsn = "vector_equal_lsn_conflict";
inline constexpr std::string_view kFallbackVectorGrowthStuck = "vector_growth_exhausted";

}  // namespace tavrin
