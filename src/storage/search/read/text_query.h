// The Search-LSM full-text query: one BM25 query (the one scoring rule of
// storage/text/bm25.h) answered from an index's base and deltas together.
//
// After the plan (text_plan.h), the query checks that no pending write is
// hidden from the index, expands prefixes across every segment, takes the
// document frequencies of the whole index, and then either
//   - searches a single authoritative base alone with block-max pruning, or
//   - searches every segment for its best candidates under the whole
//     index's statistics, block-max pruned (which gives the exhaustive
//     search's hits on any segment), 4 k' first, widened 4-fold while the
//     version winners reject too many, and
//     keeps a candidate only when the version tables name the segment's
//     version as the node's current live one.
// Every doubt becomes NotAuthoritative (counted by cause, see
// read_common.h); only the errors that say nothing about the index end the
// query. A hit's score is above 0: documents scoring 0 are never returned.
//
// The query takes the pending NodeIds from the caller, which overlays its
// memtable: nodes whose newest write the index does not hold yet
// (tombstoned or no longer labelled). A pending node the index still holds
// live makes the answer not authoritative.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "storage/search/read/read_common.h"
#include "storage/search/read/text_plan.h"
#include "storage/search/workspace/workspace_pool.h"

namespace tavrin {

class Snapshot;

inline constexpr uint64_t kSearchHitBytes = 320;
inline constexpr size_t kWinnerProbeNodes = 512;
inline constexpr uint64_t kWorkspaceBytesPerQueryTerm = 192;
inline constexpr uint64_t kCandidateWidening = 4;
inline constexpr const char* kFullTextIndexKind = "full-text";

// The bounded top-k of the merge: the best k hits (score by IEEE total
// order descending, then NodeId ascending), each NodeId at most once at a
// time. An evicted NodeId may be admitted again.
class ScoredHitBuffer {
 public:
  explicit ScoredHitBuffer(uint64_t k);
  void push(const NodeId& node, double score);
  bool overflowed() const { return overflowed_; }
  size_t size() const { return heap_.size(); }
  // The hits, best first; leaves the buffer empty.
  std::vector<ScoredTextHit> take_sorted();

 private:
  uint64_t k_;
  std::vector<ScoredTextHit> heap_;  // root: the worst hit
  std::set<NodeId> members_;         // exactly the NodeIds in heap_
  bool overflowed_ = false;
};

// The current version of each probed NodeId over all segments of a plan,
// or none; `conflict` when two segments hold different versions at one LSN.
struct VersionWinners {
  std::vector<std::optional<SearchVersionRecord>> winners;  // one per NodeId
  bool conflict = false;
};
StorageResult<VersionWinners> probe_version_winners(const SearchLsmTextPlan& plan,
                                                    std::span<const NodeId> node_ids);

// The document frequency of `term` over the whole index: a base's figure
// replaces the running total, a delta's is a signed change. None when a
// base figure is negative, the total leaves 0 ..= 2^64 - 1 or passes the
// plan's document count.
StorageResult<std::optional<uint64_t>> global_term_df(const SearchLsmTextPlan& plan,
                                                      std::string_view term);

// The block-max search of a single base, after the base's own footer shows
// it holds exactly the statistics of the query; otherwise (and for a block
// bound that cannot be computed) the exhaustive search answers, with the
// fallback named in the result.
StorageResult<TextV4SearchResult> search_authoritative_text_base(const TextV4Segment& base,
                                                                 const TextV4SearchRequest& request,
                                                                 SearchWorkspacePool& pool);

// Answers query `query` with at most `k` hits (all matches when absent,
// bounded by TAVRIN_SEARCH_MAX_RESULT_BYTES at 320 bytes a hit) from the
// Search-LSM segments of full-text index `index_name` of `snapshot`.
// `filters` are conjunctive; `pending_node_ids` as above. Borrows every
// argument for the call only.
StorageResult<SearchLsmTextOutcome> search_text_v4_segments(
    std::optional<uint64_t> k, const Snapshot& snapshot, std::string_view index_name,
    const TextQuery& query, std::span<const SearchQueryFilter> filters,
    std::span<const NodeId> pending_node_ids,
    SearchWorkspacePool& pool = SearchWorkspacePool::global(), const Env& env = process_env());

// Steps of the query after the plan, for a plan already built. `env` gives
// TAVRIN_SEARCH_MAX_RESULT_BYTES; `pool` the workspace. Errors are the ones
// that end a query.
StorageResult<SearchLsmTextOutcome> search_text_plan(const SearchLsmTextPlan& plan,
                                                     std::optional<uint64_t> k,
                                                     const TextQuery& query,
                                                     std::span<const SearchQueryFilter> filters,
                                                     std::span<const NodeId> pending_node_ids,
                                                     SearchWorkspacePool& pool, const Env& env);

// Fallback causes counted by the query.
inline constexpr std::string_view kFallbackPendingLive = "text_pending_node_live";
inline constexpr std::string_view kFallbackEqualLsn = "text_equal_lsn_conflict";
inline constexpr std::string_view kFallbackFilterNotNative = "text_filter_not_native";
inline constexpr std::string_view kFallbackTermLimit = "text_term_limit";
inline constexpr std::string_view kFallbackTermDf = "text_term_df_invalid";
inline constexpr std::string_view kFallbackKAboveLimit = "text_k_above_result_limit";
inline constexpr std::string_view kFallbackFiltersNotApplied = "text_filters_not_applied";
inline constexpr std::string_view kFallbackWideningCapped = "text_widening_capped";
// Block-max searches that the exhaustive search answered instead.
inline constexpr std::string_view kFallbackNonAuthoritativeBase = "non_authoritative_base";
inline constexpr std::string_view kFallbackUnsafeBlockBound = "unsafe_block_bound";

}  // namespace tavrin
