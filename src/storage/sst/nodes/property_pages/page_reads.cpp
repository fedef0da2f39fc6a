// Page reads of NodePropertyReader: page entries, fetch groups, page
// verification, decompression and the cell walk.
#include <zstd.h>

#include <cstring>
#include <limits>

#include "core/crc32.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/cancel.h"
#include "storage/sst/nodes/property_pages/messages.h"
#include "storage/sst/nodes/property_pages/node_key.h"
#include "storage/sst/nodes/property_pages/reader.h"
#include "storage/sst/nodes/property_pages/value_codec.h"

namespace tavrin {

namespace {

// Reads one property's pages in stages. load_page_entries fetches and checks the property's part
// of the index, fetch_groups splits the pages a caller chose into batches, and fetch_pages reads
// one batch with one read_ranges call. walk_page then checks, inflates and walks a page in one go,
// while decode_page stops before the walk, so that the decoded bytes can be kept and passed to
// walk_cells later. The scratch carries the zstd context and the output buffer from page to page.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr size_t kInflateStep = 64 * 1024;

StorageError corrupt(std::string_view m) { return node_property_corrupted(std::string(m)); }

// The bytes are widened before the shift: as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit. Bytes 2C 01 00 00 give 300.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// Starts at the highest byte, so p[0] ends up lowest, whatever the byte order of the machine.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

// One scratch serves one page at a time: inflate returns a view into `buffer`, which the next
// inflate overwrites or replaces.
struct NodePropertyPageScratch::Impl {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
  std::unique_ptr<uint8_t[]> buffer;  // not zero-filled: zstd writes what is read
  // Must match the real size of `buffer`, and be 0 when there is none, since inflate decides from
  // it alone whether to allocate.
  size_t capacity = 0;

  // Inflates one zstd frame, producing at most decoded_len + 1 bytes. The
  // buffer starts at the smaller of `initial` and decoded_len and grows only
  // as output arrives, so a lying decoded_len cannot make it large.
  StorageResult<ByteView> inflate(ByteView stored, uint64_t decoded_len, uint64_t initial) {
    if (!dctx) {
      dctx.reset(ZSTD_createDCtx());
      if (!dctx)
        return std::unexpected(
            node_property_corrupted(fill(npp_msg::kPageZstdInit, {"out of memory"})));
    } else {
      // Drops what is left of the previous frame, which may have failed halfway; otherwise this
      // page would be decoded as its continuation.
      ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
    }
    // The extra byte exposes a frame that is too long. With decoded_len 100, a frame of 150 bytes
    // stops at size 101 and fails the length check below.
    const uint64_t cap = decoded_len + 1;  // decoded_len <= max_page_bytes, far below u64 max
    // At least one byte, because doubling a capacity of 0 would never make room. With initial 4096
    // and decoded_len 10000, a new buffer grows 4096, 8192, 10001.
    grow(static_cast<size_t>(std::max<uint64_t>(1, std::min(initial, decoded_len))));
    size_t size = 0;
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    for (;;) {
      if (size == cap) break;
      if (size == capacity)
        grow(static_cast<size_t>(std::min<uint64_t>(cap, uint64_t{capacity} * 2)));
      // A buffer kept from a larger page can exceed cap, so the room is bounded by both.
      const size_t room = static_cast<size_t>(std::min<uint64_t>(cap, capacity)) - size;
      ZSTD_outBuffer ob{buffer.get() + size, room, 0};
      const size_t ret = ZSTD_decompressStream(dctx.get(), &ob, &in);
      size += ob.pos;
      if (ZSTD_isError(ret))
        return std::unexpected(
            node_property_corrupted(fill(npp_msg::kPageZstdDecode, {ZSTD_getErrorName(ret)})));
      // Zero means that the frame is complete and fully flushed. A page is exactly one frame, so
      // leftover input is an error.
      if (ret == 0) {
        if (in.pos != in.size)
          return std::unexpected(node_property_corrupted(
              fill(npp_msg::kPageZstdDecode, {"data follows the end of the frame"})));
        break;
      }
      // With the input used up and output room to spare, no more can come. If the output was
      // filled instead, the decoder may still hold data, so the loop goes round again.
      if (in.pos == in.size && ob.pos < room)
        return std::unexpected(
            node_property_corrupted(fill(npp_msg::kPageZstdDecode, {"truncated frame"})));
    }
    if (size != decoded_len)
      return std::unexpected(node_property_corrupted(
          fill(npp_msg::kPageDecodedLength, {dec(uint64_t{size}), dec(decoded_len)})));
    return ByteView(buffer.get(), size);
  }

  // Grows the buffer to `want` bytes, keeping its contents.
  void grow(size_t want) {
    if (want <= capacity) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[want]);
    if (capacity != 0) std::memcpy(bigger.get(), buffer.get(), capacity);
    buffer = std::move(bigger);
    capacity = want;
  }
};

// The default decodes the value and forwards it to cell. A visitor that overrides only cell, such
// as the scrub's, therefore has every wanted value decoded; one that needs just the position
// overrides this and skips that cost.
StorageResult<void> NodePropertyCellVisitor::encoded_cell(const NodeId& node, uint64_t ordinal,
                                                          ByteView bytes,
                                                          const NodePropertyLimits& limits) {
  TRY_ASSIGN(Value v, decode_node_property_value(bytes, limits));
  return cell(node, ordinal, std::move(v));
}

// Defined here, with the destructor, because unique_ptr needs the complete Impl to destroy it.
NodePropertyPageScratch::NodePropertyPageScratch() : impl_(std::make_unique<Impl>()) {}
NodePropertyPageScratch::~NodePropertyPageScratch() = default;

StorageResult<std::vector<NodePropertyPageEntry>> NodePropertyReader::load_page_entries(
    const NodePropertyCatalogEntry& c) const {
  const uint64_t bytes = uint64_t{c.page_count} * kNodePropertyPageEntryBytes;
  // Checked before the read, so an index over the limit is not fetched at all.
  if (bytes > limits_.max_index_query_bytes)
    return std::unexpected(StorageError::precondition(
        fill(npp_msg::kIndexQueryBytes, {c.name, dec(bytes), dec(limits_.max_index_query_bytes)})));
  // Tested by subtraction because the sum could wrap: an offset of kU64Max - 10 plus 100 bytes
  // would become 89 and pass the range check below.
  if (c.index_offset > kU64Max - bytes)
    return std::unexpected(corrupt(npp_msg::kPageIndexRangeOverflows));
  if (c.index_offset + bytes > header_.index_len)
    return std::unexpected(corrupt(npp_msg::kPageIndexRangeBeyond));
  if (header_.index_start > kU64Max - c.index_offset)
    return std::unexpected(corrupt(npp_msg::kAbsoluteIndexOffset));
  const uint64_t start = header_.index_start + c.index_offset;
  TRY(check_query_limits());
  TRY_ASSIGN(SharedBytes raw, object_.source->read_range(start, start + bytes));
  // The size and both checksums are checked over the raw bytes before any entry is decoded.
  if (raw.size() != bytes || crc32(raw.span()) != c.entries_crc32 ||
      xxh3_64(raw.span()) != c.entries_xxh3)
    return std::unexpected(node_property_corrupted(fill(npp_msg::kPageIndexChecksum, {c.name})));
  std::vector<NodePropertyPageEntry> entries;
  entries.reserve(c.page_count);
  uint64_t rows = 0;
  for (uint32_t k = 0; k < c.page_count; ++k) {
    TRY_ASSIGN(NodePropertyPageEntry e,
               NodePropertyPageEntry::decode(ByteView(raw.data() + k * kNodePropertyPageEntryBytes,
                                                      kNodePropertyPageEntryBytes)));
    // The first page has no predecessor, and back() on an empty vector is undefined, hence the
    // null.
    TRY(check_node_property_page_entry(e, k, k == 0 ? nullptr : &entries.back(), c.property_ordinal,
                                       header_.payload_len, limits_.max_page_bytes));
    rows += e.row_count;  // at most 2^32 pages of at most 2^32 rows
    entries.push_back(e);
  }
  if (rows != c.row_count)
    return std::unexpected(
        node_property_corrupted(fill(npp_msg::kIndexRows, {c.name, dec(rows), dec(c.row_count)})));
  // The outer pages must span exactly the id and ordinal range that the catalog gives for the
  // property.
  if (entries.front().first_node_id != c.min_node_id ||
      entries.front().first_ordinal != c.first_ordinal ||
      entries.back().last_node_id != c.max_node_id || entries.back().last_ordinal != c.last_ordinal)
    return std::unexpected(node_property_corrupted(fill(npp_msg::kCatalogRangePages, {c.name})));
  return entries;
}

// Returns group sizes, not indexes; callers cut `chosen` by them in order. With max_page_bytes
// 100, a group page limit of at least 2 and stored lengths 60, 30, 20, 150, the result is 2, 1, 1.
// A page over the byte limit still gets a group of its own, so the loop moves on.
std::vector<size_t> NodePropertyReader::fetch_groups(
    std::span<const NodePropertyPageEntry> chosen) const {
  std::vector<size_t> groups;
  size_t at = 0;
  while (at < chosen.size()) {
    size_t n = 1;
    uint64_t bytes = chosen[at].stored_len;
    while (at + n < chosen.size() && n < kNodePropertyFetchGroupPages) {
      // Saturates instead of wrapping, so a huge length cannot look like a small total.
      const uint64_t next =
          bytes > kU64Max - chosen[at + n].stored_len ? kU64Max : bytes + chosen[at + n].stored_len;
      if (next > limits_.max_page_bytes) break;
      bytes = next;
      ++n;
    }
    groups.push_back(n);
    at += n;
  }
  return groups;
}

StorageResult<std::vector<SharedBytes>> NodePropertyReader::fetch_pages(
    std::span<const NodePropertyPageEntry> group) const {
  std::vector<ByteRange> ranges;
  ranges.reserve(group.size());
  for (const auto& e : group) {
    if (header_.payload_start > kU64Max - e.payload_offset)
      return std::unexpected(corrupt(npp_msg::kAbsolutePayloadOffset));
    const uint64_t start = header_.payload_start + e.payload_offset;
    if (start > kU64Max - e.stored_len)
      return std::unexpected(corrupt(npp_msg::kPayloadRangeOverflows));
    ranges.push_back({start, start + e.stored_len});
  }
  TRY(check_query_limits());
  TRY_ASSIGN(std::vector<SharedBytes> pages, object_.source->read_ranges(ranges));
  // Callers pair buffers with entries by position, so a differing count must fail here.
  if (pages.size() != ranges.size())
    return std::unexpected(node_property_corrupted(fill(
        npp_msg::kSourceBufferCount, {dec(uint64_t{pages.size()}), dec(uint64_t{ranges.size()})})));
  return pages;
}

StorageResult<uint64_t> NodePropertyReader::walk_page(const NodePropertyPageEntry& entry,
                                                      ByteView stored,
                                                      NodePropertyCellVisitor& visitor,
                                                      NodePropertyPageScratch* scratch) const {
  // Holds the decoded page without a caller's scratch.
  std::optional<NodePropertyPageScratch> local;
  // The caller's scratch is reused when there is one, which saves a context and a buffer per page.
  if (!scratch) scratch = &local.emplace();
  TRY_ASSIGN(const ByteView page, open_page(entry, stored, *scratch));
  return walk_cells(entry, page, visitor);
}

StorageResult<SharedBytes> NodePropertyReader::decode_page(const NodePropertyPageEntry& entry,
                                                           SharedBytes stored,
                                                           NodePropertyPageScratch& scratch) const {
  TRY_ASSIGN(const ByteView page, open_page(entry, stored.span(), scratch));
  // An uncompressed page is still the stored buffer, so it is returned as it is, without a copy.
  if (page.data() == stored.data()) return stored;
  // The decoded bytes leave the scratch with the page; the next inflate
  // makes a fresh buffer.
  std::shared_ptr<const uint8_t[]> owner(scratch.impl_->buffer.release());
  // The buffer now belongs to the returned bytes. With the old capacity left in place, the next
  // inflate would skip the allocation and write through null.
  scratch.impl_->capacity = 0;
  return SharedBytes::from_owner(std::shared_ptr<const void>(owner, owner.get()), page.data(),
                                 page.size());
}

StorageResult<ByteView> NodePropertyReader::open_page(const NodePropertyPageEntry& entry,
                                                      ByteView stored,
                                                      NodePropertyPageScratch& scratch) const {
  // 1. The stored bytes are the ones the entry describes, in this object.
  if (stored.size() != entry.stored_len || crc32(stored) != entry.page_crc32 ||
      node_property_page_xxh3(header_.object_uuid, entry.property_ordinal, entry.page_ordinal,
                              stored) != entry.page_xxh3)
    return std::unexpected(corrupt(npp_msg::kPageChecksum));
  // 2. Decoded page.
  ByteView page = stored;
  // Other codec values leave `page` on the stored bytes, so the view then lives only as long as
  // `stored` does.
  if (entry.codec == kNodePropertyCodecZstd) {
    TRY_ASSIGN(page, scratch.impl_->inflate(stored, entry.decoded_len, limits_.page_target_bytes));
  }
  // 3. Page header.
  if (page.size() < kNodePropertyPageHeaderBytes || page.size() != entry.decoded_len ||
      std::memcmp(page.data(), kNodePropertyCellMagic.data(), 8) != 0 ||
      le32(page.data() + 12) != 0)
    return std::unexpected(corrupt(npp_msg::kPageHeader));
  if (le32(page.data() + 8) != entry.row_count)
    return std::unexpected(corrupt(npp_msg::kPageRowCount));
  return page;
}

// Does not read the page header, only skips its length. This lets walk_part pass a slice whose
// first bytes are not a header, with an entry adjusted to the slice's row count and bounds.
StorageResult<uint64_t> NodePropertyReader::walk_cells(const NodePropertyPageEntry& entry,
                                                       ByteView page,
                                                       NodePropertyCellVisitor& visitor) const {
  // 4. Cells.
  const uint64_t end = page.size();
  uint64_t cursor = kNodePropertyPageHeaderBytes;
  NodeKey first_node, prev_node;
  uint64_t first_ordinal = 0, prev_ordinal = 0;
  uint64_t wanted = 0;
  for (uint32_t i = 0; i < entry.row_count; ++i) {
    if (cursor > kU64Max - kNodePropertyCellHeaderBytes)
      return std::unexpected(corrupt(npp_msg::kRowCursor));
    if (cursor + kNodePropertyCellHeaderBytes > end)
      return std::unexpected(corrupt(npp_msg::kRowTruncated));
    // Cell layout: id in bytes 0 to 15, ordinal in 16 to 23, state in 24, three zero bytes, value
    // length in 28 to 31, then the value.
    const uint8_t* c = page.data() + cursor;
    const uint8_t state = c[24];
    if (state > 1 || c[25] != 0 || c[26] != 0 || c[27] != 0)
      return std::unexpected(corrupt(npp_msg::kRowFlags));
    const uint32_t value_len = le32(c + 28);
    // State 0 is a null cell and must carry no value bytes; state 1 may still have length 0.
    if (value_len > limits_.max_value_bytes || (state == 0 && value_len != 0))
      return std::unexpected(corrupt(npp_msg::kRowValueLength));
    const uint64_t value_at = cursor + kNodePropertyCellHeaderBytes;
    if (value_at + value_len > end) return std::unexpected(corrupt(npp_msg::kRowValueTruncated));
    const NodeKey key = NodeKey::of(c);
    const uint64_t ordinal = le64(c + 16);
    if (i == 0) {
      first_node = key;
      first_ordinal = ordinal;
    } else if (!(prev_node < key) || !(prev_ordinal < ordinal)) {
      // Ids and ordinals must both rise strictly, so a repeated id fails too. ProjectionVisitor's
      // forward-only cursor depends on this order.
      return std::unexpected(corrupt(npp_msg::kRowsNotStrictlySorted));
    }
    NodeId::Bytes id;
    std::memcpy(id.data(), c, 16);
    const NodeId node(id);
    // An unwanted cell has passed the same layout and order checks, but its value is not decoded.
    if (visitor.wanted(node)) {
      ++wanted;
      if (state == 1) {
        TRY(visitor.encoded_cell(node, ordinal, ByteView(page.data() + value_at, value_len),
                                 limits_));
      } else {
        TRY(visitor.cell(node, ordinal, std::nullopt));
      }
    }
    prev_node = key;
    prev_ordinal = ordinal;
    cursor = value_at + value_len;
  }
  // The cells must fill the page to its last byte, and the first and last must carry the ids and
  // ordinals of the entry, from which callers chose this page.
  if (cursor != end || !(first_node == NodeKey::of(entry.first_node_id)) ||
      first_ordinal != entry.first_ordinal || !(prev_node == NodeKey::of(entry.last_node_id)) ||
      prev_ordinal != entry.last_ordinal)
    return std::unexpected(corrupt(npp_msg::kPageBoundary));
  // Counts wanted cells, not rows; the scrub wants every cell and compares this with row_count.
  return wanted;
}

}  // namespace tavrin
