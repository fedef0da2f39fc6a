/*
 * Serves point lookups, page walks and full checks of a version table from a range source, without
 * holding the records in memory. Opening ties three things together: the caller's reference, the
 * header at the table start and the directory at its end; the resulting table keeps the source,
 * the reference and the page entries. The other calls turn page entries into byte ranges, read
 * them, compare buffer sizes with the ranges asked for, and only then decode. Lookups go through
 * the directory first, so an id that no page covers costs no read.
 */
#include "storage/sst/search_delta/version_table_reader.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

#include "core/text_format.h"
#include "core/worker_pool.h"
#include "core/xxh3.h"
#include "storage/cancel.h"

namespace tavrin {

namespace {

StorageError inv(std::string_view message) { return StorageError::invariant(message); }

StorageError short_read(std::string_view region, uint64_t got, uint64_t want) {
  return inv(fill("search version {} range returned {} bytes, expected {}",
                  {region, dec(got), dec(want)}));
}

// Maps page indexes to byte ranges in the same order, so range i belongs to pages[i]. On the first
// bad entry it stores the error in `status` and returns an empty list; on success `status` is left
// untouched. Callers therefore pass a fresh `status` and must test it before using the ranges.
std::vector<ByteRange> page_ranges(const SearchVersionTable& t, std::span<const size_t> pages,
                                   StorageResult<void>& status) {
  std::vector<ByteRange> out;
  out.reserve(pages.size());
  for (size_t p : pages) {
    auto r = version_page_range(t.ref.offset, t.ref.byte_len, t.pages[p]);
    if (!r) {
      status = std::unexpected(std::move(r).error());
      return {};
    }
    out.push_back(*r);
  }
  return out;
}

}  // namespace

StorageResult<SearchVersionTable> open_version_table(std::shared_ptr<RangeSource> source,
                                                     const SearchVersionTableRef& ref) {
  TRY(ref.validate());
  uint64_t header_end = 0;
  // An offset near the u64 maximum would wrap here and give a range that ends before it starts.
  if (__builtin_add_overflow(ref.offset, kSvHeaderLen, &header_end))
    return std::unexpected(inv("search version header range overflows"));
  TRY_ASSIGN(SharedBytes head, source->read_range(ref.offset, header_end));
  if (head.size() != kSvHeaderLen) return std::unexpected(short_read("header", head.size(), 160));
  TRY_ASSIGN(SearchVersionTableHeader header, SearchVersionTableHeader::decode(head.view()));
  TRY_ASSIGN(SearchVersionTableRef implied, header.table_ref(ref.offset));
  // Compares all reference fields at once, counts, id bounds, LSN bounds and semantic checksum
  // included. After this, header and reference can be used interchangeably below.
  if (implied != ref)
    return std::unexpected(inv("search version header disagrees with its outer footer reference"));
  uint64_t dir_start = 0, dir_end = 0, table_end = 0;
  if (__builtin_add_overflow(ref.offset, header.directory_offset, &dir_start))
    return std::unexpected(inv("search version directory start overflows"));
  if (__builtin_add_overflow(dir_start, header.directory_len, &dir_end))
    return std::unexpected(inv("search version directory end overflows"));
  if (__builtin_add_overflow(ref.offset, ref.byte_len, &table_end))
    return std::unexpected(inv("search version table end overflows"));
  // The directory must be the last thing in the table. With 1000 records at offset 8 there are 2
  // pages: the directory starts at 8 + 160 + 48,000 = 48,168, is 160 bytes long and ends at
  // 48,328, which must equal 8 + byte_len.
  if (dir_end != table_end)
    return std::unexpected(inv("search version directory does not end at table boundary"));
  TRY_ASSIGN(SharedBytes dir, source->read_range(dir_start, dir_end));
  if (dir.size() != header.directory_len)
    return std::unexpected(short_read("directory", dir.size(), header.directory_len));
  // The checksum covers the raw bytes and runs before decoding, so damage is reported as a
  // mismatch and not as some odd entry value. The semantic checksum is not tested on open, since
  // that would need the pages; scrub_version_table does it.
  if (xxh3_nonzero(dir.view()) != header.directory_xxh3)
    return std::unexpected(inv("search version directory checksum mismatch"));
  TRY_ASSIGN(auto pages, decode_version_directory(dir.view(), header));
  return SearchVersionTable{std::move(source), ref, std::move(pages)};
}

StorageResult<std::vector<SearchVersionRecord>> read_version_page(const SearchVersionTable& table,
                                                                  size_t page_index) {
  // Checked before indexing `pages`; a bad index is the caller's mistake, hence Precondition and
  // not Invariant.
  if (page_index >= table.pages.size()) {
    return std::unexpected(StorageError::precondition(
        fill("search version page {} is outside page count {}",
             {dec(uint64_t{page_index}), dec(uint64_t{table.pages.size()})})));
  }
  const SearchVersionPageEntry& entry = table.pages[page_index];
  TRY_ASSIGN(ByteRange range, version_page_range(table.ref.offset, table.ref.byte_len, entry));
  TRY_ASSIGN(SharedBytes bytes, table.source->read_range(range.start, range.end));
  if (bytes.size() != range.length())
    return std::unexpected(short_read("page", bytes.size(), range.length()));
  return decode_version_page(bytes.view(), entry);
}

// Groups the requested positions by page, then reads the pages in batches and fills the slots. A
// page is fetched and decoded once however many ids fall into it, and a repeated id fills each of
// its slots. Ids that are not in the table leave their slot empty, which is not an error.
StorageResult<SearchVersionSlots> load_version_table(const SearchVersionTable& table,
                                                     std::span<const NodeId> node_ids) {
  SearchVersionSlots slots(node_ids.size());
  std::map<size_t, std::vector<size_t>> by_page;  // page -> slot positions, request order
  for (size_t i = 0; i < node_ids.size(); ++i) {
    auto [found, page] = locate_version_page(table.pages, node_ids[i]);
    if (found) by_page[page].push_back(i);
  }
  std::vector<size_t> batch;
  auto it = by_page.begin();
  while (it != by_page.end()) {
    batch.clear();
    // Remembers where this batch starts in the map, because `it` runs ahead to the next batch
    // while the buffers still have to be matched to their slots. 150 pages go out as requests of
    // 64, 64 and 22.
    auto batch_begin = it;
    while (it != by_page.end() && batch.size() < kSvLookupPagesPerRequest) {
      batch.push_back(it->first);
      ++it;
    }
    StorageResult<void> status;
    std::vector<ByteRange> ranges = page_ranges(table, batch, status);
    TRY(status);
    TRY_ASSIGN(std::vector<SharedBytes> buffers, table.source->read_ranges(ranges));
    if (buffers.size() != ranges.size())
      return std::unexpected(inv("search version range source returned the wrong page count"));
    // Walks the map in step with the buffers: buffer b, batch[b] and pit->first all name the same
    // page.
    auto pit = batch_begin;
    for (size_t b = 0; b < buffers.size(); ++b, ++pit) {
      if (buffers[b].size() != ranges[b].length())
        return std::unexpected(short_read("page", buffers[b].size(), ranges[b].length()));
      TRY_ASSIGN(auto records, decode_version_page(buffers[b].view(), table.pages[batch[b]]));
      for (size_t slot : pit->second) {
        const NodeId& id = node_ids[slot];
        // Binary search relies on the records being strictly ascending by NodeId. The equality
        // test after it is needed because a page's range can cover an id that falls in a gap
        // between two records.
        auto rec = std::lower_bound(
            records.begin(), records.end(), id,
            [](const SearchVersionRecord& r, const NodeId& key) { return r.node_id < key; });
        if (rec != records.end() && rec->node_id == id) slots[slot] = *rec;
      }
    }
  }
  return slots;
}

StorageResult<std::vector<SearchVersionSlots>> load_version_records_for_query(
    std::span<const SearchVersionQueryItem> items) {
  std::vector<SearchVersionSlots> out;
  out.reserve(items.size());
  // A single item is loaded on the calling thread, with no pool task. An empty list skips both
  // this and the loop below and gives an empty result.
  if (items.size() == 1) {
    TRY_ASSIGN(auto slots, load_version_table(*items[0].table, items[0].node_ids));
    out.push_back(std::move(slots));
    return out;
  }
  // Set when a result in front has failed: loads not yet started do nothing.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  std::deque<TaskFuture<StorageResult<SearchVersionSlots>>> window;
  size_t next = 0;
  auto start = [&](size_t i) {
    window.push_back(global_worker_pool().submit(
        bind_query_context([item = items[i], abandoned]() -> StorageResult<SearchVersionSlots> {
          // Relaxed order is enough, since the flag carries no other data. A load that is already
          // past this test is not stopped by it.
          if (abandoned->load(std::memory_order_relaxed))
            return std::unexpected(StorageError::cancelled());
          return load_version_table(*item.table, item.node_ids);
        })));
  };
  // Keeps out.size() + window.size() equal to `next`, so the window has a front whenever results
  // are still missing. With 20 items, 16 start at once and the 17th starts only after the result
  // of the first is taken, even if later ones finished sooner.
  while (out.size() < items.size()) {
    while (next < items.size() && window.size() < kSvQueryLoadsInFlight) start(next++);
    auto result = window.front().get();
    window.pop_front();
    if (!result) {
      abandoned->store(true, std::memory_order_relaxed);
      return std::unexpected(std::move(result).error());
    }
    out.push_back(std::move(*result));
  }
  return out;
}

// Reads the pages in table order, 32 at a time, and checks each one against its entry while
// hashing its raw bytes. 70 pages make requests of 32, 32 and 6.
StorageResult<void> scrub_version_table(const SearchVersionTable& table) {
  Xxh3Hasher semantic;
  std::vector<size_t> batch;
  for (size_t first = 0; first < table.pages.size(); first += kSvScrubPagesPerRequest) {
    batch.clear();
    const size_t last = std::min(table.pages.size(), first + kSvScrubPagesPerRequest);
    for (size_t p = first; p < last; ++p) batch.push_back(p);
    StorageResult<void> status;
    std::vector<ByteRange> ranges = page_ranges(table, batch, status);
    TRY(status);
    TRY_ASSIGN(std::vector<SharedBytes> buffers, table.source->read_ranges(ranges));
    if (buffers.size() != ranges.size()) {
      return std::unexpected(
          inv("search version range source returned the wrong scrub page count"));
    }
    for (size_t b = 0; b < buffers.size(); ++b) {
      if (buffers[b].size() != ranges[b].length())
        return std::unexpected(short_read("page", buffers[b].size(), ranges[b].length()));
      // Decoded only for its checks; the records are dropped.
      TRY(decode_version_page(buffers[b].view(), table.pages[batch[b]]));
      // The digest depends on byte order, so pages must be fed from first to last, as the writer
      // did.
      semantic.update(buffers[b].view());
    }
  }
  if (semantic.nonzero_digest() != table.ref.semantic_xxh3)
    return std::unexpected(inv("search version semantic content checksum mismatch"));
  return {};
}

}  // namespace tavrin
