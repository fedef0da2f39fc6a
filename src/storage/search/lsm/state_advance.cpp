/*
 * Holds two independent pure helpers for rebasing a prepared compaction: one decides whether the
 * current state still begins with the captured one, the other normalises event ranges into a
 * sorted, disjoint list.
 */
#include "storage/search/lsm/state_advance.h"

#include <algorithm>
#include <utility>

#include "core/text_format.h"

namespace tavrin {

namespace {

template <class T>
bool starts_with(const std::vector<T>& whole, const std::vector<T>& prefix) {
  // The size test comes first because std::equal would otherwise read past the end of a shorter
  // whole.
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace

StorageResult<void> check_append_only_advance(const SearchLsmState& c, const SearchLsmState& k) {
  const bool same_generation = c.kind == k.kind && c.index_name == k.index_name &&
                               c.catalog_signature == k.catalog_signature &&
                               c.generation_id == k.generation_id && c.status == k.status &&
                               c.base_frontier == k.base_frontier;
  // Prefix equality compares elements in order, so a captured segment that was replaced, removed
  // or moved fails just as a changed generation does.
  if (!same_generation || k.equal_lsn_conflict_count != c.equal_lsn_conflict_count ||
      k.next_event_seq < c.next_event_seq || !starts_with(k.segments, c.segments) ||
      !starts_with(k.proven_empty_event_ranges, c.proven_empty_event_ranges) ||
      !starts_with(k.coverage, c.coverage)) {
    return std::unexpected(
        StorageError::precondition(fill(kSearchStateNotAppendOnly, {c.index_name})));
  }
  return {};
}

std::vector<SearchEventRange> coalesce_event_ranges(std::vector<SearchEventRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const SearchEventRange& a, const SearchEventRange& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  std::vector<SearchEventRange> out;
  for (const SearchEventRange& r : ranges) {
    // Ranges are half-open, so touching ones join: {0, 2}, {2, 5}, {7, 8} become {0, 5}, {7, 8}.
    if (!out.empty() && r.start <= out.back().end) {
      // The max matters for nested ranges: after {0, 9}, the range {3, 4} must not shrink the end
      // to 4.
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace tavrin
