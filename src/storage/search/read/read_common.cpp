/*
 * Converts query filters to their native form, sums segment statistics and keeps the fallback
 * counters. Both sums walk the segments in state order through apply_stat and give up at the first
 * figure that does not fit. absorb_search_error joins the error rule to the counters: it counts
 * what it absorbs and hands back the rest. The counters sit in one process-wide map, and each
 * access to it holds the same mutex.
 */
#include "storage/search/read/read_common.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "storage/search/read/object_access.h"

namespace tavrin {

std::optional<std::vector<NativeFilter>> build_native_filters(
    std::span<const SearchQueryFilter> filters) {
  std::vector<NativeFilter> out;
  out.reserve(filters.size());
  for (const SearchQueryFilter& f : filters) {
    NativeFilter native{f.property, {}};
    native.values.reserve(f.values.size());
    for (const Value& v : f.values) {
      std::optional<FilterValue> fv = FilterValue::from_value(v);
      // One value without a native form rejects the whole request, because dropping it would
      // silently change which nodes pass.
      if (!fv) return std::nullopt;
      native.values.push_back(std::move(*fv));
    }
    // std::unique removes only adjacent duplicates, so the sort has to come first: 3, 1, 3 becomes
    // 1, 3, 3 and then 1, 3.
    std::stable_sort(native.values.begin(), native.values.end());
    native.values.erase(std::unique(native.values.begin(), native.values.end()),
                        native.values.end());
    out.push_back(std::move(native));
  }
  return out;
}

namespace {

// Applies one statistic of a segment to a running total: an absolute
// figure for a base, a signed change for a delta; false on a role/kind
// mismatch or a total leaving the u64 range.
bool apply_stat(const SearchSegmentRef& segment, const SearchStatCount& stat, uint64_t& total) {
  if (segment.role == SearchSegmentRole::Base) {
    const auto* abs = std::get_if<SearchStatAbsolute>(&stat);
    if (!abs) return false;
    // A base overwrites the total, discarding whatever earlier segments had built up.
    total = abs->value;
    return true;
  }
  const auto* delta = std::get_if<SearchStatDelta>(&stat);
  if (!delta) return false;
  if (delta->value >= 0) {
    // On overflow the builtin still stores the wrapped sum in total, so a caller must drop the
    // total when this returns false.
    return !__builtin_add_overflow(total, static_cast<uint64_t>(delta->value), &total);
  }
  // Magnitude of a negative i64 without overflowing at INT64_MIN.
  const uint64_t down = uint64_t{0} - static_cast<uint64_t>(delta->value);
  // With a total of 2 and a change of -3 this fails instead of wrapping to 2^64 - 1.
  if (down > total) return false;
  total -= down;
  return true;
}

}  // namespace

std::optional<TextSegmentTotals> sum_text_segment_stats(
    std::span<const SearchSegmentRef> segments) {
  TextSegmentTotals totals;
  for (const SearchSegmentRef& s : segments) {
    const auto* stats = std::get_if<TextSegmentStats>(&s.stats);
    if (!stats || stats->term_df_violation_count != 0) return std::nullopt;
    if (!apply_stat(s, stats->doc_count, totals.doc_count) ||
        !apply_stat(s, stats->total_len, totals.total_len)) {
      return std::nullopt;
    }
    if (totals.doc_count == 0 && totals.total_len != 0) return std::nullopt;
  }
  return totals;
}

std::optional<uint64_t> sum_vector_segment_live_counts(std::span<const SearchSegmentRef> segments) {
  // A base of 10 followed by changes of -4 and +1 gives 10, 6, then 7. A list that starts with a
  // delta counts from 0.
  uint64_t live = 0;
  for (const SearchSegmentRef& s : segments) {
    const auto* stats = std::get_if<VectorSegmentStats>(&s.stats);
    if (!stats || !apply_stat(s, stats->live_count, live)) return std::nullopt;
  }
  return live;
}

bool search_error_is_not_authoritative(const StorageError& error) {
  return is_search_absent(error);
}

StorageResult<void> absorb_search_error(StorageError error) {
  if (!search_error_is_not_authoritative(error)) return std::unexpected(std::move(error));
  count_search_fallback(kFallbackStorageFault);
  return {};
}

namespace {

struct FallbackCounters {
  std::mutex mutex;
  std::map<std::string, uint64_t, std::less<>> counts;  // guarded by mutex
};

FallbackCounters& global_search_fallback_counters() {
  // A function-local static is initialised once, on first use, even when several threads arrive
  // together.
  static FallbackCounters counters;
  return counters;
}

}  // namespace

void count_search_fallback(std::string_view cause) {
  FallbackCounters& c = global_search_fallback_counters();
  const std::lock_guard<std::mutex> lock(c.mutex);
  // The map's transparent comparator allows the lookup by string_view; a string is built only the
  // first time a cause is seen.
  auto it = c.counts.find(cause);
  if (it == c.counts.end()) it = c.counts.emplace(std::string(cause), 0).first;
  // Sticks at the maximum rather than wrapping to 0.
  if (it->second != std::numeric_limits<uint64_t>::max()) ++it->second;
}

uint64_t search_fallback_count(std::string_view cause) {
  FallbackCounters& c = global_search_fallback_counters();
  const std::lock_guard<std::mutex> lock(c.mutex);
  const auto it = c.counts.find(cause);
  return it == c.counts.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, uint64_t>> search_fallback_counts() {
  FallbackCounters& c = global_search_fallback_counters();
  const std::lock_guard<std::mutex> lock(c.mutex);
  return {c.counts.begin(), c.counts.end()};
}

}  // namespace tavrin
