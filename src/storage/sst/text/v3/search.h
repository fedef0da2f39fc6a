// BM25 search of one text v3 segment, document at a time.
//
// The search reads only what the query needs: the dictionary blocks of its
// tokens (at most two per prefix), one posting block per term at a time
// (refills of all exhausted terms in one request) and, at the end, the
// document-table records of its hits in spans of nearby ordinals, at most 16
// spans per request. It reserves its working memory from the workspace pool
// twice, one reservation at a time: for dictionary planning under
// "full-text dictionary planning", then for the postings under "full-text
// posting search".
//
// Errors: the pool's QueryWorkspaceExceeded; SearchResultLimitExceeded
// ("full-text") when a search without a limit would hold more than
// max_result_bytes at 320 bytes per hit; Cancelled or Timeout from the
// calling thread's query context (checked every 1,024 documents); the range
// source's errors unchanged; Invariant "text v3 ..." for corrupt data.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/text/v3/reader.h"
#include "storage/storage_error.h"
#include "storage/text/bm25.h"
#include "storage/text/text_query.h"

namespace tavrin::text_v3 {

// What a result list is charged per hit against max_result_bytes.
inline constexpr uint64_t kResultBytesPerHit = 320;
// A prefix scores at most this many terms, the first in dictionary order.
inline constexpr size_t kMaxPrefixExpansions = 64;

inline constexpr const char* kPlanningWorkspaceLabel = "full-text dictionary planning";
inline constexpr const char* kPostingWorkspaceLabel = "full-text posting search";

// Counters of the caller, updated by the search.
struct TextV3SearchStats {
  uint64_t posting_blocks_decoded = 0;  // sum, read and decoded
  uint64_t posting_blocks_cached = 0;   // sum, served by the block cache
  uint64_t peak_cursors_holding = 0;    // term cursors holding postings at once
  uint64_t peak_buffered_postings = 0;  // postings held at once, all cursors
  uint64_t documents_visited = 0;       // sum
  uint64_t peak_result_hits = 0;        // hits held by the result collector
};

// The best hits of `query` over `segment` in hit order (score descending,
// then NodeId ascending): at most `k` of them, or every matching document
// when `k` is absent. A `k` of 0 returns nothing and reads nothing.
StorageResult<std::vector<ScoredTextHit>> search_text_v3_segment(
    const TextV3Segment& segment, const TextQuery& query, std::optional<uint64_t> k,
    uint64_t max_result_bytes, TextV3SearchStats& stats, SearchWorkspacePool& pool);

// A run of document ordinals read as one range: [first, last].
struct DocumentSpan {
  uint32_t first = 0;
  uint32_t last = 0;
  bool operator==(const DocumentSpan&) const = default;
};
// The spans that cover `ordinals` (ascending, distinct): a span goes on
// while the next ordinal is at most 5 above the previous one.
std::vector<DocumentSpan> group_document_spans(const std::vector<uint32_t>& ordinals);

}  // namespace tavrin::text_v3
