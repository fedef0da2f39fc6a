// The query side of one vector v6 delta segment: open it through a range
// source (trailer, footer, validation against the manifest, version table)
// and scan every row exactly for one query, restricted by native filters,
// keeping the best `request` rows. Also the candidate records and the hit
// order that the vector query merges.
//
// Hit order: the better score first by IEEE-754 totalOrder (larger for
// cosine and dot, smaller for euclidean), equal scores by NodeId ascending.
// Scores are computed in double and rounded to f32.
//
// Every failure of the open or the scan is an Invariant StorageError unless
// it comes from the range source, which passes through unchanged, or from
// the workspace pool (QueryWorkspaceExceeded, Cancelled, Timeout).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/cache/search_block_cache.h"
#include "storage/manifest/search_descriptors.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search/read/read_common.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/search_delta/filter_value.h"
#include "storage/sst/search_delta/version_table_reader.h"
#include "storage/sst/vector/v6/format.h"

namespace tavrin {

inline constexpr const char* kVectorV6ScanOperation = "vector v6 exact search";
inline constexpr std::string_view kV6TooShort = "vector v6 body is too short";
inline constexpr std::string_view kV6ProbesMalformed =
    "vector v6 magic/trailer range probes are malformed";
inline constexpr std::string_view kV6FooterLenInvalid = "vector v6 footer length is invalid";
inline constexpr std::string_view kV6RangeShort =
    "vector v6 {} range returned {} bytes, expected {}";
inline constexpr std::string_view kV6QueryDimension =
    "vector v6 query dimension {} != index dimension {}";
inline constexpr std::string_view kV6QueryNonFinite =
    "vector v6 query contains a non-finite component";
inline constexpr std::string_view kV6BlockRangeOverflows = "vector v6 block range overflows";
inline constexpr std::string_view kV6NotExhausted =
    "Search-LSM VG6 did not exhaust pages/apply every native filter";
inline constexpr uint64_t kVectorV6MinObjectBytes = kV6MagicBytes + kV6TailBytes;

// One hit of one segment search. Deltas carry the row's version so the
// merge can prove it is its node's current one; base hits carry none.
struct VectorCandidate {
  bool from_delta = false;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
  NodeId node_id;
  float score = 0.0f;
  bool operator==(const VectorCandidate&) const = default;
};

struct VectorSegmentHits {
  std::vector<VectorCandidate> hits;  // best first, at most the request
  uint64_t matched = 0;               // rows that passed the filters (saturating)
  bool complete = false;              // every row was considered
};

// An opened delta; immutable, shared by the scans of one query.
struct OpenedVectorV6Segment {
  std::shared_ptr<RangeSource> source;
  uint64_t object_size = 0;
  VectorV6Footer footer;
  SearchVersionTable version_table;
  // Decoded pages shared across searches of this object version (caches
  // nothing unless the segment was opened with one).
  SearchBlockCache pages;

  uint64_t row_count() const { return footer.binding.segment.live_payload_count; }
  // Metric direction of the segment's own candidate lists.
  bool descending() const {
    return footer.metric != static_cast<uint32_t>(VectorMetric::Euclidean);
  }
};

// Opens the delta `segment` of `generation` for `index`: three reads (magic
// and tail together, the footer, then the version table's two), no page.
// `pages` is the object version's block cache (bound to this footer here).
StorageResult<OpenedVectorV6Segment> open_vector_v6_segment(std::shared_ptr<RangeSource> source,
                                                            uint64_t object_size,
                                                            const SearchLsmState& generation,
                                                            const SearchSegmentRef& segment,
                                                            const VectorIndexDescriptor& index,
                                                            const SearchBlockCache& pages = {});

// The filter directory entry of `property` (names compared bytewise), or
// null when the segment does not index it.
const FilterDirectoryEntry* find_filter_property(const VectorV6Footer& footer,
                                                 std::string_view property);

// Bytes of working memory a scan reserves from the pool: one decoded page,
// the filter mask being built and the candidate heap. Saturates at u64 max.
uint64_t vector_v6_scan_workspace_bytes(const OpenedVectorV6Segment& segment,
                                        std::span<const NativeFilter> filters, uint64_t request);

// The best `request` rows that pass every filter (a node passes when its
// value of the property is one of the values, in any order, repeats
// allowed), best first. A request of
// 0 or a segment without rows reads nothing and returns no hits. A filter
// whose property the segment does not index fails the scan (the caller
// checks the properties first). The reservation from `pool` is returned on
// every exit.
StorageResult<VectorSegmentHits> search_vector_v6_segment(const OpenedVectorV6Segment& segment,
                                                          std::span<const float> query,
                                                          std::span<const NativeFilter> filters,
                                                          uint64_t request,
                                                          SearchWorkspacePool& pool);

// Bytes an opened delta keeps resident for the length of its query.
uint64_t vector_v6_resident_bytes(const OpenedVectorV6Segment& segment);

}  // namespace tavrin
