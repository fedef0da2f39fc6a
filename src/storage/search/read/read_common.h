// What the Search-LSM queries (full-text and vector) share: the query
// filters in their native form, the statistics sums over a state's
// segments, the one rule that decides whether a storage error means "the
// index cannot answer" (the caller takes its exact path) or ends the query,
// and process-wide counters of why a search fell back.
//
// A search never answers wrongly out of doubt: damaged, vanished or
// inconsistent index data makes it not authoritative. Only errors that say
// nothing about the index (workspace, cancellation, time-out, I/O, bad
// input, result limits) reach the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/text/v4/search.h"
#include "storage/storage_error.h"

namespace tavrin {

// A conjunctive query filter: a node passes when its `property` equals one
// of `values`.
struct SearchQueryFilter {
  std::string property;
  std::vector<Value> values;
};

// A filter in the form the segments index: its values converted, sorted by
// FilterValue::cmp and distinct. The text v4 search takes it as it is.
using NativeFilter = TextV4FilterRequest;

// One NativeFilter per filter, in the given order; none when some value has
// no native form (null, vector, list, map, NaN or infinite float). -0.0 and
// +0.0 are one value; a filter without values keeps an empty list.
std::optional<std::vector<NativeFilter>> build_native_filters(
    std::span<const SearchQueryFilter> filters);

// The global BM25 statistics of a query: N, total length and the document
// frequency of every distinct query term after prefix expansion.
using GlobalBm25Stats = TextV4Statistics;

struct TextSegmentTotals {
  uint64_t doc_count = 0;
  uint64_t total_len = 0;
  bool operator==(const TextSegmentTotals&) const = default;
};

// The (doc_count, total_len) of the segments in state order: a base sets
// the totals (absolute figures), a delta changes them (signed figures).
// None when a segment has other statistics, term-df violations, the wrong
// figure kind for its role, a total leaving 0 ..= 2^64 - 1, or a total of
// 0 documents with a non-zero length after any segment.
std::optional<TextSegmentTotals> sum_text_segment_stats(std::span<const SearchSegmentRef> segments);

// The same walk over vector statistics with one figure, the live count.
std::optional<uint64_t> sum_vector_segment_live_counts(std::span<const SearchSegmentRef> segments);

// Whether `error` means the index's data cannot be trusted for this query
// (Corrupted, Invariant, or a store's not-found or precondition-failed),
// so the answer is not authoritative. Every other error ends the query.
// The same rule as is_search_absent (object_access.h), which it applies.
bool search_error_is_not_authoritative(const StorageError& error);
// The rule applied: success when `error` is not authoritative (counted under
// kFallbackStorageFault; the caller answers "not authoritative"), else the
// error itself.
StorageResult<void> absorb_search_error(StorageError error);

// Process-wide counts of search fallbacks by cause, so that a damaged index
// shows up as more than a slow query. Causes are static texts named where
// the fallback is taken; counting is thread-safe.
void count_search_fallback(std::string_view cause);
uint64_t search_fallback_count(std::string_view cause);
// Every cause seen so far with its count, sorted by cause.
std::vector<std::pair<std::string, uint64_t>> search_fallback_counts();

// The cause counted for an error that search_error_is_not_authoritative
// turned into a fallback.
inline constexpr std::string_view kFallbackStorageFault = "storage_fault";

}  // namespace tavrin
