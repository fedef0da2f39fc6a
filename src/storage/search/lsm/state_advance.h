// How a Search-LSM state may have moved on since a compaction captured it:
// only by appends. Shared by the Nodes-rewrite coverage rebase and the
// physical Search-LSM compaction's install rebase.
#pragma once

#include <string_view>
#include <vector>

#include "storage/manifest/search_lsm_state.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kSearchStateNotAppendOnly =
    "abandoning prepared compaction: Search-LSM generation '{}' did not advance append-only "
    "from the captured prefix";

// Precondition kSearchStateNotAppendOnly unless `current` is `captured`
// with only appends: same generation identity (kind, index name, catalog
// signature, generation id, status, base frontier), same equal-LSN conflict
// count, a next event sequence no smaller, and segments, proven-empty
// ranges and coverage that start with the captured ones.
StorageResult<void> check_append_only_advance(const SearchLsmState& captured,
                                              const SearchLsmState& current);

// Sorts by (start, end) and joins ranges that overlap or touch.
std::vector<SearchEventRange> coalesce_event_ranges(std::vector<SearchEventRange> ranges);

}  // namespace tavrin
