// Reading a search version table (format in version_table.h) through a
// range source over its delta segment, fetching only what is needed:
//   open_version_table     two reads (header, directory), checked against
//                          the footer's reference; keeps the directory;
//   read_version_page      one page, for cursors that walk a table;
//   load_version_table     the versions of given NodeIds, reading only the
//                          pages that can hold them, at most 64 per request;
//   load_version_records_for_query
//                          the same over several tables, at most 16 loads in
//                          flight, results delivered in item order;
//   scrub_version_table    every page (32 per request) and the semantic
//                          checksum.
// Errors of the source pass unchanged; short reads, wrong buffer counts and
// format faults are Invariant; a page index out of range is Precondition.
// Nothing is retried, skipped or returned partially.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/cache/pinned_range_source.h"
#include "storage/sst/search_delta/version_table.h"

namespace tavrin {

inline constexpr size_t kSvLookupPagesPerRequest = 64;
inline constexpr size_t kSvScrubPagesPerRequest = 32;
inline constexpr size_t kSvQueryLoadsInFlight = 16;

// An opened table; immutable, usable by several reads at once.
struct SearchVersionTable {
  std::shared_ptr<RangeSource> source;
  SearchVersionTableRef ref;
  std::vector<SearchVersionPageEntry> pages;
};

// One slot per requested NodeId, in request order.
using SearchVersionSlots = std::vector<std::optional<SearchVersionRecord>>;

StorageResult<SearchVersionTable> open_version_table(std::shared_ptr<RangeSource> source,
                                                     const SearchVersionTableRef& ref);
StorageResult<std::vector<SearchVersionRecord>> read_version_page(const SearchVersionTable& table,
                                                                  size_t page_index);
StorageResult<SearchVersionSlots> load_version_table(const SearchVersionTable& table,
                                                     std::span<const NodeId> node_ids);

struct SearchVersionQueryItem {
  const SearchVersionTable* table = nullptr;  // must outlive the call
  std::span<const NodeId> node_ids;           // must outlive the call
};
// Runs the loads on the worker pool under the caller's query context; the
// first failure in item order ends the call and abandons the loads behind it.
StorageResult<std::vector<SearchVersionSlots>> load_version_records_for_query(
    std::span<const SearchVersionQueryItem> items);

StorageResult<void> scrub_version_table(const SearchVersionTable& table);

}  // namespace tavrin
