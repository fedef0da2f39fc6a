// BM25 search of one text v4 segment, document at a time, and the checks
// that decide whether the block-max form may run.
//
// Two searches with identical hits in identical order:
//   - search_text_v4_exact merges every matching document of any segment;
//   - search_text_v4_base_block_max, for a base whose statistics are the
//     query's (authoritative_text_base), skips whole posting-block windows
//     whose summed per-block BM25 bounds cannot reach the current k-th
//     score, and loads posting blocks only when a cursor is due. An unsafe
//     bound hands the request to the exact search with the label
//     "unsafe_block_bound" before anything is reserved.
// Both reserve their modeled peak from the workspace pool before reading a
// posting or filter block ("text v4 exact search", "text v4 base block-max
// search"), check the interruption state every 1,024 documents, and fail
// with Invariant "text v4 ..." / "global BM25 ..." texts on inconsistent
// data; the readers' errors pass through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/text/v4/reader.h"
#include "storage/text/text_query.h"

namespace tavrin {

inline constexpr const char* kTextV4ExactLabel = "text v4 exact search";
inline constexpr const char* kTextV4BlockMaxLabel = "text v4 base block-max search";
inline constexpr size_t kTextV4MaxPrefixExpansions = 64;

struct TextV4FilterRequest {
  std::string property;
  std::vector<FilterValue> values;
};

struct TextV4Statistics {
  uint64_t document_count = 0;  // N
  uint64_t total_length = 0;
  std::map<std::string, uint64_t> document_frequency;  // every query term and expansion
};

struct TextV4SearchRequest {
  TextQuery query;
  std::vector<TextV4FilterRequest> filters;
  uint64_t k = 0;
  TextV4Statistics statistics;
};

struct TextV4Hit {
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
  double score = 0;
  bool operator==(const TextV4Hit&) const = default;
};

struct TextV4SearchResult {
  std::vector<TextV4Hit> hits;  // score descending, then ordinal ascending
  uint64_t filters_applied = 0;
  uint64_t blocks_fetched = 0;  // loaded into a cursor, read or from the block cache
  uint64_t blocks_cached = 0;   // of blocks_fetched, from the block cache
  uint64_t postings_decoded = 0;
  uint64_t blocks_skipped = 0;          // block-max only
  std::optional<std::string> fallback;  // "unsafe_block_bound" when the exact search ran instead
  uint64_t reservation = 0;
  uint64_t modeled_peak = 0;
};

StorageResult<TextV4SearchResult> search_text_v4_exact(const TextV4Segment& segment,
                                                       const TextV4SearchRequest& request,
                                                       SearchWorkspacePool& pool);
StorageResult<TextV4SearchResult> search_text_v4_base_block_max(const TextV4Segment& segment,
                                                                const TextV4SearchRequest& request,
                                                                SearchWorkspacePool& pool);

// The entry of `term`, or nullopt when the segment does not hold it.
StorageResult<std::optional<TextV4TermEntry>> lookup_text_v4_term(const TextV4Segment& segment,
                                                                  std::string_view term);
// Up to 64 terms of the segment starting with `prefix`, in term order.
StorageResult<std::vector<std::string>> expand_text_v4_prefix(const TextV4Segment& segment,
                                                              std::string_view prefix);
// The documents that hold, for every requested property, one of its values.
StorageResult<FilterOrdinals> read_text_v4_filter_postings(
    const TextV4Segment& segment, const std::vector<TextV4FilterRequest>& request);

// "global BM25 statistics are inconsistent" when N is 0 or a df exceeds N.
StorageResult<void> check_global_bm25_statistics(const TextV4Statistics& statistics);

// One segment of a search plan: its catalog record and the opened object.
struct TextV4PlanSegment {
  SearchSegmentRef catalog;
  const TextV4Segment* segment = nullptr;
};

struct TextV4SearchPlan {
  SearchLsmState generation;  // next_event_seq and base_frontier are read
  std::vector<TextV4PlanSegment> segments;
  uint64_t version_records = 0;  // delta version records in the plan
  TextV4Statistics statistics;
};

// The single base segment whose statistics are exactly the plan's, or none.
const TextV4PlanSegment* authoritative_text_base(const TextV4SearchPlan& plan);

// Whether some requested property is missing from a segment's complete
// properties or its filter directory, and so must be filtered outside.
bool filters_need_residual_check(const std::vector<std::string>& properties,
                                 const std::vector<TextV4PlanSegment>& segments);

// The reservation of one search: the found terms' entries, the filter
// request's blocks and masks, and k' hits.
uint64_t estimate_text_v4_query_peak_bytes(const std::vector<TextV4TermEntry>& terms,
                                           const std::vector<TextV4FilterRequest>& filters,
                                           const std::vector<FilterDirectoryEntry>& directory,
                                           uint64_t document_count, uint64_t k);

}  // namespace tavrin
