/*
 * Resolves a sorted batch of keys by walking the page tree breadth first. Each round takes the
 * pages in `pending`, reads them together, and either searches a leaf for its routed keys or hands
 * the keys of an internal page on to its children for the next round. Inline values go straight to
 * `resolved`, while external ones queue in `pending_values` and are read after the walk ends. Both
 * the leaf search and the separator walk move only forward, so they depend on the keys being
 * sorted before the descent starts.
 */
#include "storage/sst/paged_index_reader.h"

#include <algorithm>

#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/cancel.h"

namespace tavrin {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }
StorageError corrupted(std::string detail) {
  return StorageError::corrupted(std::string(kPagedIndexLocation), std::move(detail));
}

// Compares before adding, so the sum cannot wrap: with a = UINT64_MAX - 1 and b = 5, a exceeds
// UINT64_MAX - 5 and the result is clamped to UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

ByteView view(const SharedBytes& b) { return ByteView(b.data(), b.size()); }

// An external value met in a leaf, held until the descent is over. `read_length` may be below the
// declared length, in which case `check` is false, and `range_start` is relative to the start of
// the values area.
struct PendingValue {
  std::string key;
  uint64_t range_start = 0;
  uint64_t read_length = 0;
  bool check = false;
  uint32_t crc = 0;
};

}  // namespace

StorageResult<PagedIndexHeader> read_paged_index_header(RangeSource& source, uint64_t base_offset,
                                                        PagedIndexKind kind) {
  // Must precede the read, since the range end computed there would otherwise wrap around.
  if (base_offset > UINT64_MAX - kPagedIndexHeaderBytes)
    return std::unexpected(invariant(paged_msg::kHeaderOffsetOverflow));
  TRY_ASSIGN(const SharedBytes header_bytes,
             source.read_range(base_offset, base_offset + kPagedIndexHeaderBytes));
  TRY_ASSIGN(const PagedIndexHeader header, PagedIndexHeader::decode(view(header_bytes), kind));
  TRY(paged_index_v1_fallback_error(header.v2));
  return header;
}

StorageResult<PagedLookupResult> PagedIndexReader::lookup(RangeSource& source,
                                                          std::vector<std::string> keys,
                                                          uint64_t base_offset, PagedIndexKind kind,
                                                          std::optional<uint64_t> max_value_bytes) {
  TRY(check_query_limits());
  TRY_ASSIGN(const PagedIndexHeader header, read_paged_index_header(source, base_offset, kind));

  PagedLookupResult result;
  PagedReadStats& stats = result.stats;
  stats.entry_count = header.entry_count;
  stats.bytes_read = kPagedIndexHeaderBytes;

  // std::unique drops only adjacent duplicates, hence the sort first. This order must also agree
  // with compare_paged_keys, which the forward-only searches use.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // An empty request returns after the header read, so its stats still carry the entry count and
  // the header bytes.
  if (keys.empty()) return result;

  // page -> (keys routed to it, the page that routed them or none for the root)
  struct Routed {
    std::vector<std::string> keys;
    uint32_t parent = kPagedIndexNoPage;
  };
  // Ordered by page number, so the loop that builds the ranges and the one that consumes the
  // buffers visit pages in the same order.
  std::map<uint32_t, Routed> pending;
  pending[header.root_page].keys = std::move(keys);

  std::vector<std::pair<std::string, SharedBytes>> resolved;
  std::vector<PagedIndexEntry> entries;  // one leaf at a time, capacity reused
  std::vector<PendingValue> pending_values;
  uint64_t levels = 0;
  while (!pending.empty()) {
    TRY(check_query_limits());
    // With a page count of 3, three rounds may run and a fourth fails; a count of 0 fails before
    // any page is read.
    if (++levels > header.page_count)
      return std::unexpected(corrupted(std::string(paged_msg::kDescentTooDeep)));
    std::map<uint32_t, Routed> current;
    current.swap(pending);

    std::vector<ByteRange> ranges;
    ranges.reserve(current.size());
    for (const auto& [page, routed] : current) {
      if (page >= header.page_count)
        return std::unexpected(corrupted(std::string(paged_msg::kChildOutsideRegion)));
      // The root has no parent and is exempt. Equality is refused too: page 7 may lead to page 6
      // but not to itself.
      if (routed.parent != kPagedIndexNoPage && page >= routed.parent)
        return std::unexpected(
            corrupted(fill(kPagedChildNotBelowParent, {dec(page), dec(routed.parent)})));
      TRY_ASSIGN(const auto range, paged_index_page_range(base_offset, page));
      ranges.push_back(ByteRange{range.first, range.second});
    }
    TRY_ASSIGN(const std::vector<SharedBytes> buffers, source.read_scattered(ranges));
    // Buffers are matched to pages by position alone, so the counts must agree before any
    // indexing.
    if (buffers.size() != ranges.size())
      return std::unexpected(
          invariant(fill(paged_msg::kPageCountMismatch,
                         {dec(uint64_t{buffers.size()}), dec(uint64_t{ranges.size()})})));
    stats.pages_read += buffers.size();
    for (const auto& b : buffers) stats.bytes_read = saturating_add(stats.bytes_read, b.size());

    size_t index = 0;
    for (auto& [page_number, routed] : current) {
      const SharedBytes& buffer = buffers[index++];
      // Comes before the kind byte is read, so an empty or short buffer is never indexed.
      if (buffer.size() != kPagedIndexPageBytes)
        return std::unexpected(invariant(fill(paged_msg::kShortPageNumbered, {dec(page_number)})));
      const ByteView page = view(buffer);
      // Kind is decided page by page, so one round may mix leaves and internal pages.
      const uint8_t page_kind = page[0];
      if (page_kind == kPagedIndexLeafPage) {
        TRY(verify_paged_index_page(page, header.v2));
        // Decode into a reused list, then binary-search each routed key.
        TRY_ASSIGN(PagedLeafScanner scanner, PagedLeafScanner::open(page, kind, header.v2));
        entries.clear();
        PagedIndexEntry entry;
        while (true) {
          TRY_ASSIGN(const bool more, scanner.next(entry));
          if (!more) break;
          entries.push_back(entry);
        }
        stats.entries_decoded += entries.size();
        auto from = entries.begin();
        for (auto& key : routed.keys) {
          // Keys ascend, so each search starts where the last one ended.
          from = std::lower_bound(from, entries.end(), key,
                                  [](const PagedIndexEntry& e, const std::string& k) {
                                    return compare_paged_keys(e.key, ByteView(k)) < 0;
                                  });
          // Every entry is below this key, and the remaining keys are larger still, so none of
          // them can be in this leaf.
          if (from == entries.end()) break;
          // An absent key is no error; it is simply left out of the result.
          if (compare_paged_keys(from->key, ByteView(key)) != 0) continue;
          const PagedIndexEntry& found = *from;
          if (!found.external) {
            // Turns the entry's view into offsets within the page buffer, which works because the
            // view points into that page: 12 bytes starting at 200 become slice(200, 212).
            const size_t at = static_cast<size_t>(found.inline_value.data() - page.data());
            resolved.emplace_back(std::move(key), buffer.slice(at, at + found.inline_value.size()));
            continue;
          }
          PendingValue v;
          v.key = std::move(key);
          stats.value_bytes = saturating_add(stats.value_bytes, found.value_length);
          v.read_length = found.value_length;
          v.check = found.has_value_crc;
          v.crc = found.value_crc;
          // With a cap of 100 and a declared length of 250, 100 bytes are read, the checksum is
          // skipped because it belongs to the whole value, and `value_bytes` still grows by 250. A
          // length equal to the cap is not truncated.
          if (max_value_bytes && *max_value_bytes < v.read_length) {
            v.read_length = *max_value_bytes;
            v.check = false;
            stats.truncated = true;
          }
          v.range_start = found.value_offset;  // made absolute below
          pending_values.push_back(std::move(v));
        }
      } else if (page_kind == kPagedIndexInternalPage) {
        TRY_ASSIGN(const auto separators, read_paged_index_page(page, header.v2));
        if (separators.empty()) return std::unexpected(invariant(paged_msg::kEmptyInternal));
        size_t s = 0;  // keys ascend, so the chosen separator never moves back
        for (auto& key : routed.keys) {
          // Picks the first separator not below the key, or the last one if all are below. With
          // separators d, m, t, key h goes to m's child, m also to m's, and z to t's.
          while (s + 1 < separators.size() &&
                 compare_paged_keys(separators[s].key, ByteView(key)) < 0)
            ++s;
          Routed& next = pending[separators[s].child];
          next.parent = page_number;
          next.keys.push_back(std::move(key));
        }
      } else {
        return std::unexpected(
            invariant(fill(paged_msg::kInvalidPageKind, {dec(uint32_t{page_kind})})));
      }
    }
  }

  // External values: one batch.
  TRY_ASSIGN(const uint64_t values_start,
             paged_index_values_start(base_offset, header.page_region_end));
  std::vector<ByteRange> value_ranges;
  std::vector<size_t> value_slots;  // index into pending_values of each range
  for (size_t i = 0; i < pending_values.size(); ++i) {
    PendingValue& v = pending_values[i];
    // Nothing to fetch, whether the value is empty or the cap is 0; the key still appears in the
    // result, with empty bytes.
    if (v.read_length == 0) {
      resolved.emplace_back(std::move(v.key), SharedBytes());
      continue;
    }
    TRY_ASSIGN(const auto range,
               paged_index_value_range(values_start, v.range_start, v.read_length));
    value_ranges.push_back(ByteRange{range.first, range.second});
    // Zero-length values get no range, so positions diverge: lengths 10, 0, 5 give two ranges with
    // slots 0 and 2.
    value_slots.push_back(i);
  }
  TRY(check_query_limits());
  TRY_ASSIGN(const std::vector<SharedBytes> values, source.read_scattered(value_ranges));
  if (values.size() != value_ranges.size())
    return std::unexpected(
        invariant(fill(paged_msg::kValueCountMismatch,
                       {dec(uint64_t{values.size()}), dec(uint64_t{value_ranges.size()})})));
  for (size_t i = 0; i < values.size(); ++i) {
    stats.bytes_read = saturating_add(stats.bytes_read, values[i].size());
    PendingValue& v = pending_values[value_slots[i]];
    if (v.check && crc32(view(values[i])) != v.crc)
      return std::unexpected(invariant(paged_msg::kValueChecksum));
    resolved.emplace_back(std::move(v.key), values[i]);
  }
  // `resolved` holds inline values first and external ones after, so the map is what restores key
  // order.
  for (auto& [key, value] : resolved) result.values.emplace(std::move(key), std::move(value));
  return result;
}

}  // namespace tavrin
