/*
 * Opens a v6 delta segment and answers nearest-neighbour requests by scoring its rows exactly.
 * Opening works from the end of the object: the tail gives the footer's length, and the footer
 * gives the pages, filters and version table. A scan reserves workspace, turns the filters into a
 * set of row ordinals, walks the pages in footer order and keeps the best rows in a heap. Decoded
 * pages are shared between scans through the segment's cache, while the filter set is built anew
 * for each scan.
 */
#include "storage/search/read/vector_scan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <queue>

#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/sst/search_delta/zstd_block.h"
#include "storage/sst/vector/hit_order.h"
#include "storage/sst/vector/v6/reader.h"

namespace tavrin {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

StorageResult<std::vector<uint8_t>> read_block(const OpenedVectorV6Segment& segment,
                                               const SearchBlockRef& block,
                                               std::string_view label) {
  // Tested before the sum below, which could otherwise wrap and ask for a range that ends before
  // it starts.
  if (block.offset > UINT64_MAX - block.stored_len)
    return std::unexpected(inv(kV6BlockRangeOverflows));
  TRY_ASSIGN(SharedBytes stored,
             segment.source->read_range(block.offset, block.offset + block.stored_len));
  return read_checked_zstd_block(ByteView(stored.data(), stored.size()), block, label,
                                 kVectorV6BlockLimits);
}

using PageRows = std::shared_ptr<const std::vector<VectorV6Row>>;

SearchBlockId page_block_id(const SearchBlockRef& ref) {
  return SearchBlockId{ref.offset, ref.stored_len, ref.raw_len, ref.crc32};
}

// The decoded rows of one page, from the segment's page cache when it holds
// them; a page is offered only after it decoded and passed its checks.
StorageResult<PageRows> page_rows(const OpenedVectorV6Segment& segment, const VectorPageRef& page,
                                  uint32_t dim) {
  const SearchBlockId id = page_block_id(page.block);
  // A hit skips both the read and the decoding. The shared pointer keeps the rows alive during the
  // scan even if the cache drops them.
  if (PageRows cached = segment.pages.find<std::vector<VectorV6Row>>(id)) return cached;
  TRY_ASSIGN(std::vector<uint8_t> raw, read_block(segment, page.block, kVectorPageLabel));
  TRY_ASSIGN(std::vector<VectorV6Row> rows, decode_vector_v6_page(ByteView(raw), page, dim));
  // Computed before rows is moved from, and by capacity, since that is the memory held: a vector
  // with room for 128 floats adds 512 bytes.
  uint64_t bytes = sat_mul(sizeof(VectorV6Row), rows.capacity());
  for (const VectorV6Row& row : rows) bytes = sat_add(bytes, sat_mul(4, row.vector.capacity()));
  auto decoded = std::make_shared<const std::vector<VectorV6Row>>(std::move(rows));
  segment.pages.offer(id, decoded, bytes);
  return decoded;
}

// The directory references of the distinct requested values the property
// holds, in FilterValue order; absent values select nothing.
std::vector<const FilterValueRef*> present_values(const FilterDirectoryEntry& entry,
                                                  const NativeFilter& request) {
  // Sorting and removing duplicates on a copy means that a value requested twice has its posting
  // read once.
  std::vector<FilterValue> wanted = request.values;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<const FilterValueRef*> out;
  for (const FilterValue& v : wanted) {
    // Needs the directory values in ascending order. The pointers collected lead into the entry,
    // so the footer must outlive them.
    auto it = std::lower_bound(
        entry.values.begin(), entry.values.end(), v,
        [](const FilterValueRef& ref, const FilterValue& value) { return ref.value < value; });
    if (it != entry.values.end() && it->value == v) out.push_back(&*it);
  }
  return out;
}

// The workspace of the filter masks: a property's set is at most a bitmap
// of the segment's rows, smaller when every posting is sparse; building it
// holds the previous mask, the set and two decoded postings.
uint64_t filter_workspace_bytes(const VectorV6Footer& footer,
                                std::span<const NativeFilter> filters) {
  const uint64_t rows = footer.filters.empty() ? 0 : footer.filters.front().row_count;
  const uint64_t bitmap = filter_bitmap_bytes(rows);
  uint64_t largest = 0;
  std::optional<uint64_t> smallest_earlier;
  for (const NativeFilter& request : filters) {
    const FilterDirectoryEntry* entry = find_filter_property(footer, request.property);
    if (!entry) continue;
    uint64_t block_max = 0, sparse = 0;
    bool dense = false;
    for (const FilterValueRef* v : present_values(*entry, request)) {
      block_max = std::max<uint64_t>(block_max, v->block.raw_len);
      if (v->encoding == FilterPostingEncoding::Dense)
        dense = true;
      else
        sparse = sat_add(sparse, sat_mul(8, v->cardinality));
    }
    // One dense posting makes the whole set count as a bitmap; sparse ones count 8 bytes per row.
    // With a bitmap of 1000 bytes, 50 sparse rows cost 400, and a dense value beside them raises
    // that to 1000.
    const uint64_t mask = sparse < bitmap && !dense ? sparse : bitmap;
    // Properties are handled one after another, so the largest single step counts, not the sum.
    // The mask carried along is an intersection, charged at the smallest nonzero set so far.
    const uint64_t need =
        sat_add(sat_add(smallest_earlier.value_or(0), mask), sat_mul(2, block_max));
    largest = std::max(largest, need);
    if (mask != 0) smallest_earlier = std::min(smallest_earlier.value_or(UINT64_MAX), mask);
  }
  return largest;
}

// The mask of the filters and how many of them were applied; none without
// filters.
struct FilterMask {
  // No value means no restriction, while an empty set means that no row matches.
  std::optional<FilterOrdinals> ordinals;
  uint64_t applied = 0;
};

StorageResult<FilterMask> build_filter_mask(const OpenedVectorV6Segment& segment,
                                            std::span<const NativeFilter> filters) {
  const uint64_t rows = segment.row_count();
  FilterMask mask;
  for (const NativeFilter& request : filters) {
    const FilterDirectoryEntry* entry = find_filter_property(segment.footer, request.property);
    // Skipping leaves applied below the filter count, so the scan ends in kV6NotExhausted instead
    // of returning rows that were not filtered.
    if (!entry) continue;
    TRY(check_vector_v6_filter_directory(*entry, rows));
    // Values of one property are united, and properties are intersected. Rows {1, 4} and {6} for
    // two values make {1, 4, 6}; a second property with {4, 6, 9} leaves {4, 6}. If no requested
    // value is present, the set stays empty and matches nothing, yet the filter counts as applied.
    FilterOrdinals set = FilterOrdinals::sparse({});
    for (const FilterValueRef* v : present_values(*entry, request)) {
      TRY_ASSIGN(std::vector<uint8_t> raw, read_block(segment, v->block, kFilterPostingLabel));
      TRY_ASSIGN(FilterOrdinals posting, decode_vector_v6_filter_posting(
                                             ByteView(raw), v->cardinality,
                                             v->encoding == FilterPostingEncoding::Dense, rows));
      TRY_ASSIGN(set, FilterOrdinals::unite(std::move(set), std::move(posting), rows,
                                            kVectorV6FilterMessages));
    }
    if (mask.ordinals) {
      TRY_ASSIGN(set, FilterOrdinals::intersect(std::move(*mask.ordinals), std::move(set), rows,
                                                kVectorV6FilterMessages));
    }
    mask.ordinals = std::move(set);
    ++mask.applied;
  }
  return mask;
}

}  // namespace

StorageResult<OpenedVectorV6Segment> open_vector_v6_segment(std::shared_ptr<RangeSource> source,
                                                            uint64_t object_size,
                                                            const SearchLsmState& generation,
                                                            const SearchSegmentRef& segment,
                                                            const VectorIndexDescriptor& index,
                                                            const SearchBlockCache& pages) {
  // The tail range below subtracts kV6TailBytes from the size and relies on this minimum to keep
  // the result from wrapping.
  if (object_size < kVectorV6MinObjectBytes) return std::unexpected(inv(kV6TooShort));
  const ByteRange probes[2] = {{0, kV6MagicBytes}, {object_size - kV6TailBytes, object_size}};
  TRY_ASSIGN(std::vector<SharedBytes> heads, source->read_ranges(probes));
  if (heads.size() != 2 || heads[0].view() != kVectorV6Magic || heads[1].size() != kV6TailBytes)
    return std::unexpected(inv(kV6ProbesMalformed));
  TRY_ASSIGN(VectorV6Trailer trailer,
             check_vector_v6_trailer(ByteView(heads[1].data(), heads[1].size())));
  // The length is judged before its position, so a huge one reads as invalid.
  if (trailer.footer_len < 1 || trailer.footer_len > kV6MaxFooterBytes)
    return std::unexpected(inv(kV6FooterLenInvalid));
  TRY_ASSIGN(uint64_t start, vector_v6_footer_start(object_size, trailer.footer_len));
  TRY_ASSIGN(SharedBytes footer_bytes, source->read_range(start, object_size - kV6TailBytes));
  if (footer_bytes.size() != trailer.footer_len)
    return std::unexpected(inv(fill(
        kV6RangeShort, {"footer", dec(uint64_t{footer_bytes.size()}), dec(trailer.footer_len)})));
  TRY_ASSIGN(
      VectorV6Footer footer,
      decode_checked_vector_v6_footer(ByteView(footer_bytes.data(), footer_bytes.size()), trailer));
  // The footer is checked against its position, the index state, the segment reference and the
  // index descriptor before its binding is used to open the version table.
  TRY(validate_vector_v6_footer(footer, start, generation, segment, index));
  TRY_ASSIGN(SearchVersionTable table, open_version_table(source, footer.binding.version_table));
  // Pages cached under another footer are not this object's pages.
  SearchBlockCache bound =
      pages.refined(dec(trailer.footer_len) + "-" + dec(uint64_t{trailer.footer_crc32}));
  return OpenedVectorV6Segment{std::move(source), object_size, std::move(footer), std::move(table),
                               std::move(bound)};
}

const FilterDirectoryEntry* find_filter_property(const VectorV6Footer& footer,
                                                 std::string_view property) {
  // Binary search, so the footer's filters must be sorted by property. The pointer returned leads
  // into the footer.
  auto it = std::lower_bound(
      footer.filters.begin(), footer.filters.end(), property,
      [](const FilterDirectoryEntry& e, std::string_view name) { return e.property < name; });
  return it != footer.filters.end() && it->property == property ? &*it : nullptr;
}

uint64_t vector_v6_scan_workspace_bytes(const OpenedVectorV6Segment& segment,
                                        std::span<const NativeFilter> filters, uint64_t request) {
  // Pages are scanned one at a time, so the largest charge decides. A page of 100000 raw bytes and
  // 500 rows counts 332000; a request of 10 adds 48 * 11 = 528 for the heap, which briefly holds
  // one extra row. With the fixed 65536 that makes 398064 before filters.
  uint64_t page = 0;
  for (const VectorPageRef& p : segment.footer.pages)
    page = std::max(page, sat_add(sat_mul(3, p.block.raw_len), sat_mul(64, p.row_count)));
  const uint64_t heap = sat_mul(48, sat_add(request, 1));
  return sat_add(sat_add(sat_add(heap, page), filter_workspace_bytes(segment.footer, filters)),
                 65536);
}

StorageResult<VectorSegmentHits> search_vector_v6_segment(const OpenedVectorV6Segment& segment,
                                                          std::span<const float> query,
                                                          std::span<const NativeFilter> filters,
                                                          uint64_t request,
                                                          SearchWorkspacePool& pool) {
  const uint32_t dim = segment.footer.dimension;
  if (query.size() != dim)
    return std::unexpected(inv(fill(kV6QueryDimension, {dec(uint64_t{query.size()}), dec(dim)})));
  // A NaN would spread into the scores, and comparisons with NaN are false both ways, which can
  // break the order the heap depends on.
  for (float x : query)
    if (!std::isfinite(x)) return std::unexpected(inv(kV6QueryNonFinite));
  VectorSegmentHits result;
  // Set in advance because a scan is all or nothing: a failure further down returns an error and
  // drops this result.
  result.complete = true;
  // Nothing to read: an empty answer, not a failed exhaustion check.
  if (request == 0 || segment.row_count() == 0) return result;

  TRY_ASSIGN(SearchWorkspaceLease lease,
             pool.acquire(kVectorV6ScanOperation,
                          vector_v6_scan_workspace_bytes(segment, filters, request)));
  TRY_ASSIGN(FilterMask mask, build_filter_mask(segment, filters));

  const bool descending = segment.descending();
  // Root is the worst candidate, so it is the one a better row replaces.
  const auto better = [descending](const VectorCandidate& a, const VectorCandidate& b) {
    return vector_hit_before(a.score, a.node_id, b.score, b.node_id, descending);
  };
  std::vector<VectorCandidate> heap;
  // The row count bounds the reservation when the request is huge; the extra slot is for the row
  // pushed before the worst is dropped.
  heap.reserve(std::min<uint64_t>(request, segment.row_count()) + 1);
  uint64_t pages_scanned = 0;
  for (const VectorPageRef& page : segment.footer.pages) {
    // Once per page, whether or not the page is read from the store.
    TRY(check_query_limits());
    TRY_ASSIGN(const PageRows rows, page_rows(segment, page, dim));
    for (const VectorV6Row& row : *rows) {
      if (mask.ordinals && !mask.ordinals->contains(row.ordinal)) continue;
      // Counts rows the heap drops later too. With 25 matches for a request of 10, run_rounds sees
      // 25 against 10 hits and knows that the segment is not exhausted.
      result.matched = sat_add(result.matched, 1);
      const float score = exact_vector_distance(segment.footer.metric, query, row.vector);
      // The LSN and fingerprint travel with the hit so that current_versions can tell whether this
      // row is its node's winning version.
      heap.push_back(VectorCandidate{true, row.lsn, row.fingerprint, row.node_id, score});
      std::push_heap(heap.begin(), heap.end(), better);
      if (heap.size() > request) {
        std::pop_heap(heap.begin(), heap.end(), better);
        heap.pop_back();
      }
    }
    ++pages_scanned;
  }
  std::sort(heap.begin(), heap.end(), better);
  lease.release();
  // Backs the complete flag: a filter left out would have widened the matches, and a page left out
  // would have hidden some.
  if (mask.applied != filters.size() || pages_scanned != segment.footer.pages.size())
    return std::unexpected(inv(kV6NotExhausted));
  result.hits = std::move(heap);
  return result;
}

uint64_t vector_v6_resident_bytes(const OpenedVectorV6Segment& segment) {
  // Ten pages and three version table pages give 584 + 960 + 144 + 216 = 1904 bytes, to which the
  // loop adds the filter names and values.
  uint64_t bytes = sat_add(584, sat_mul(96, segment.footer.pages.size()));
  bytes = sat_add(bytes, sat_add(144, sat_mul(72, segment.version_table.pages.size())));
  for (const FilterDirectoryEntry& entry : segment.footer.filters) {
    bytes = sat_add(bytes, sat_add(56, entry.property.size()));
    for (const FilterValueRef& v : entry.values) {
      const FilterValueKind kind = v.value.kind();
      // Strings and byte strings add their length; for the other kinds bytes() is not called and
      // the fixed 80 covers the value.
      const bool sized = kind == FilterValueKind::Str || kind == FilterValueKind::Bytes;
      bytes = sat_add(bytes, sat_add(80, sized ? v.value.bytes().size() : 0));
    }
  }
  return bytes;
}

}  // namespace tavrin
