/*
 * Turns paged-index headers, pages and entries into bytes and back, and computes the byte ranges a
 * reader must fetch; nothing here does I/O itself. Reading starts with the header, whose v2 flag
 * and page-region end feed the later calls. Each page is then located, checked against its
 * checksum and split into separators, which name child pages, or leaf entries, which hold a value
 * or point to one. Decoded keys and inline values are views, so the page buffer must outlive them.
 * Failures come back as Invariant errors, and lengths and offsets are checked before they are
 * used.
 */
#include "storage/sst/paged_index.h"

#include <algorithm>
#include <cstring>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }

// Skips bytes 44 to 48, where the result itself is stored, so encode and decode get the same sum
// whatever that field holds. Reads up to byte 64, so the caller must have a whole header in
// memory.
uint32_t header_crc(const uint8_t* h) {
  Crc32 c;
  c.update(ByteView(h, 44));
  c.update(ByteView(h + 48, 16));
  return c.value();
}

}  // namespace

std::string_view paged_index_kind_name(PagedIndexKind kind) {
  switch (kind) {
    case PagedIndexKind::Unique:
      return "Unique";
    case PagedIndexKind::Equality:
      return "Equality";
    case PagedIndexKind::NodeLocator:
      return "NodeLocator";
    case PagedIndexKind::EdgePoint:
      return "EdgePoint";
    case PagedIndexKind::NodeRecord:
      return "NodeRecord";
    case PagedIndexKind::LabelMembership:
      return "LabelMembership";
  }
  // Reached only for a number outside the enumerators; decode rejects such a kind byte before
  // casting it.
  return "Unknown";
}

bool paged_index_kind_external(PagedIndexKind kind) {
  return kind == PagedIndexKind::Equality || kind == PagedIndexKind::EdgePoint ||
         kind == PagedIndexKind::NodeRecord;
}

std::array<uint8_t, 64> PagedIndexHeader::encode(PagedIndexKind kind, bool v2, uint32_t root_page,
                                                 uint32_t page_count, uint32_t leaf_count,
                                                 uint64_t entry_count, uint64_t page_region_end) {
  std::vector<uint8_t> b;
  b.reserve(64);
  ByteVectorWriter w(b);
  w.bytes(v2 ? kPagedIndexMagicV2 : kPagedIndexMagicV1);
  w.u8(static_cast<uint8_t>(kind));
  w.u8(0);
  w.u16(0);
  w.u32(kPagedIndexPageBytes);
  w.u32(root_page);
  w.u32(page_count);
  w.u32(leaf_count);
  w.u64(entry_count);
  w.u64(page_region_end);
  // Holds the place of the CRC, which can only be computed once the other fields are written.
  w.u32(0);
  // The fields end at byte 48. Padding to 64 has to come before header_crc, which also reads the
  // last 16 bytes.
  b.resize(64, 0);
  if (v2) w.patch_u32(44, header_crc(b.data()));
  std::array<uint8_t, 64> out;
  std::memcpy(out.data(), b.data(), 64);
  return out;
}

StorageResult<PagedIndexHeader> PagedIndexHeader::decode(ByteView bytes, PagedIndexKind expected) {
  if (bytes.size() < 64) return std::unexpected(invariant(paged_msg::kInvalidHeader));
  const uint8_t* h = bytes.data();
  PagedIndexHeader out;
  if (std::memcmp(h, kPagedIndexMagicV2.data(), 8) == 0) {
    out.v2 = true;
  } else if (std::memcmp(h, kPagedIndexMagicV1.data(), 8) == 0) {
    out.v2 = false;
  } else {
    return std::unexpected(invariant(paged_msg::kInvalidHeader));
  }
  out.stored_crc = load_le<uint32_t>(h + 44);
  // Checked before any other field is interpreted, so a damaged V2 header reports a checksum
  // mismatch rather than a misleading kind or size error. V1 headers skip this check.
  if (out.v2 && out.stored_crc != header_crc(h))
    return std::unexpected(invariant(paged_msg::kHeaderChecksum));
  const uint8_t kind = h[8];
  if (kind < 1 || kind > 6)
    return std::unexpected(invariant(fill(paged_msg::kUnknownKind, {dec(uint32_t{kind})})));
  out.kind = static_cast<PagedIndexKind>(kind);
  if (out.kind != expected)
    return std::unexpected(
        invariant(fill(paged_msg::kKindMismatch,
                       {paged_index_kind_name(expected), paged_index_kind_name(out.kind)})));
  const uint32_t page_size = load_le<uint32_t>(h + 12);
  if (page_size != kPagedIndexPageBytes)
    return std::unexpected(invariant(fill(paged_msg::kPageSize, {dec(page_size)})));
  out.root_page = load_le<uint32_t>(h + 16);
  out.page_count = load_le<uint32_t>(h + 20);
  out.leaf_count = load_le<uint32_t>(h + 24);
  out.entry_count = load_le<uint64_t>(h + 28);
  out.page_region_end = load_le<uint64_t>(h + 36);
  // page_count < 2^32, so the region end cannot overflow here.
  const uint64_t want_end = 64 + uint64_t{kPagedIndexPageBytes} * out.page_count;
  // The root test also rejects a page count of 0, since no root is below it. For 3 pages the
  // region must end at 64 + 4096 * 3 = 12352.
  if (out.root_page >= out.page_count || out.leaf_count < 1 || out.leaf_count > out.page_count ||
      out.page_region_end != want_end)
    return std::unexpected(invariant(paged_msg::kHeaderBounds));
  return out;
}

StorageResult<void> paged_index_v1_fallback_error(bool v2) {
  if (v2) return {};
  return std::unexpected(invariant(paged_msg::kV1Fallback));
}

uint32_t paged_index_page_checksum(ByteView page, bool v2) {
  Crc32 c;
  // V2 also covers the page kind, entry count and next link; in V1 a change to those goes
  // unnoticed. Bytes 12 to 16 hold the checksum and are left out in both.
  if (v2) c.update(page.subview(0, 12));
  c.update(page.subview(16, kPagedIndexPageBytes - 16));
  return c.value();
}

void seal_paged_index_page(uint8_t* page, bool v2) {
  const uint32_t crc = paged_index_page_checksum(ByteView(page, kPagedIndexPageBytes), v2);
  // Stored low byte first, as verify_paged_index_page loads it: 0x11223344 puts 0x44 at byte 12.
  // Any later change to a covered byte makes the page fail verification, so sealing comes last.
  for (int i = 0; i < 4; ++i) page[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

StorageResult<PagedIndexPage> encode_paged_index_page(bool v2, uint8_t page_kind,
                                                      uint32_t entry_count, uint32_t next_link,
                                                      ByteView payload) {
  if (payload.size() > kPagedIndexPayloadBytes)
    return std::unexpected(invariant(paged_msg::kPageOverflow));
  // Zero-initialised, so the reserved bytes and the tail after the payload are zero and equal
  // input gives an identical page and checksum.
  PagedIndexPage page{};
  page[0] = page_kind;
  for (int i = 0; i < 4; ++i) {
    page[4 + i] = static_cast<uint8_t>(entry_count >> (8 * i));
    page[8 + i] = static_cast<uint8_t>(next_link >> (8 * i));
  }
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(page.data() + 16, payload.data(), payload.size());
  seal_paged_index_page(page.data(), v2);
  return page;
}

int compare_paged_keys(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  // Reached when the shared prefix is equal, so the shorter key sorts first: "ab" against "abc"
  // gives -1. Callers may rely only on the sign, because memcmp's magnitude is unspecified.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

StorageResult<std::pair<uint64_t, uint64_t>> paged_index_page_range(uint64_t base_offset,
                                                                    uint32_t page) {
  // Widened to 64 bits before multiplying, as a 32-bit product would wrap from page 1048576 on.
  // With base 0, page 2 spans 8256 to 12352.
  const uint64_t rel = 64 + uint64_t{kPagedIndexPageBytes} * page;  // < 2^45
  // Comparing against the remaining room keeps the test itself from wrapping, which adding first
  // would not.
  if (base_offset > UINT64_MAX - rel)
    return std::unexpected(invariant(paged_msg::kPageOffsetOverflow));
  const uint64_t start = base_offset + rel;
  if (start > UINT64_MAX - kPagedIndexPageBytes)
    return std::unexpected(invariant(paged_msg::kPageEndOverflow));
  return std::pair{start, start + kPagedIndexPageBytes};
}

StorageResult<void> verify_paged_index_page(ByteView page, bool v2) {
  // The size must be settled first, because the checksum and the load at byte 12 assume a full
  // page.
  if (page.size() != kPagedIndexPageBytes) return std::unexpected(invariant(paged_msg::kShortPage));
  if (paged_index_page_checksum(page, v2) != load_le<uint32_t>(page.data() + 12))
    return std::unexpected(invariant(paged_msg::kPageChecksum));
  return {};
}

StorageResult<std::vector<PagedIndexSeparator>> read_paged_index_page(ByteView page, bool v2) {
  TRY(verify_paged_index_page(page, v2));
  return decode_paged_index_separators(page);
}

namespace {

// Walks the entries of a page from byte 16 with the truncation texts.
class EntryCursor {
 public:
  explicit EntryCursor(ByteView page) : r_(page) { (void)r_.seek(16); }

  StorageResult<ByteView> key() {
    auto len = r_.u16();
    if (!len) return std::unexpected(invariant(paged_msg::kTruncatedU16));
    auto k = r_.bytes(*len);
    if (!k) return std::unexpected(invariant(paged_msg::kTruncatedPage));
    return *k;
  }
  StorageResult<ByteView> blob16() { return key(); }
  StorageResult<uint32_t> u32() {
    auto v = r_.u32();
    if (!v) return std::unexpected(invariant(paged_msg::kTruncatedU32));
    return *v;
  }
  StorageResult<uint64_t> u64() {
    auto v = r_.u64();
    if (!v) return std::unexpected(invariant(paged_msg::kTruncatedU64));
    return *v;
  }

 private:
  BinaryReader r_;
};

// Every entry takes at least 2 bytes, so a count above what the page can hold
// is not allowed to size the result.
size_t reserve_for(uint32_t count, size_t page_size) {
  // A 4096-byte page reserves at most 2048 slots, even if the stored count is in the billions.
  // Decoding still follows the stored count and ends with a truncation error once the bytes run
  // out.
  return std::min<size_t>(count, page_size / 2);
}

}  // namespace

StorageResult<std::vector<PagedIndexEntry>> decode_paged_index_entries(ByteView page,
                                                                       PagedIndexKind kind,
                                                                       bool v2) {
  TRY_ASSIGN(PagedLeafScanner scanner, PagedLeafScanner::open(page, kind, v2));
  std::vector<PagedIndexEntry> out;
  out.reserve(reserve_for(scanner.count(), page.size()));
  // Reused for each entry. That works because one scanner keeps the same kind and version
  // throughout, so no field is left over from a different layout.
  PagedIndexEntry e;
  while (true) {
    TRY_ASSIGN(const bool more, scanner.next(e));
    if (!more) break;
    out.push_back(e);
  }
  return out;
}

StorageResult<PagedLeafScanner> PagedLeafScanner::open(ByteView page, PagedIndexKind kind,
                                                       bool v2) {
  // Only the count is read here; the checksum is not, so a page from storage should pass
  // verify_paged_index_page first.
  TRY_ASSIGN(const uint32_t count, read_u32_le_at(page, 4));
  return PagedLeafScanner(page, count, paged_index_kind_external(kind), v2);
}

// Advances pos_ field by field and counts the entry only at the end. After an error pos_ may stand
// in the middle of an entry, so the caller must stop scanning.
StorageResult<bool> PagedLeafScanner::next(PagedIndexEntry& out) {
  if (done_ == count_) return false;
  const size_t n = page_.size();
  auto need = [&](size_t bytes, std::string_view message) -> StorageResult<void> {
    // pos_ starts at 16 while open accepts buffers from 8 bytes. Without the first test, a 10-byte
    // buffer would make n - pos_ wrap to a huge number and pass.
    if (pos_ > n || n - pos_ < bytes) return std::unexpected(invariant(message));
    return {};
  };
  const uint8_t* p = page_.data();
  TRY(need(2, paged_msg::kTruncatedU16));
  const size_t key_len = load_le<uint16_t>(p + pos_);
  pos_ += 2;
  TRY(need(key_len, paged_msg::kTruncatedPage));
  out.key = ByteView(p + pos_, key_len);
  pos_ += key_len;
  out.external = external_;
  // With a 16-byte key, an external entry takes 2 + 16 + 8 + 4 = 30 bytes in V1 and 34 in V2,
  // where the value's CRC follows. Reading with the wrong version would misplace every later
  // entry.
  if (external_) {
    TRY(need(8, paged_msg::kTruncatedU64));
    out.value_offset = load_le<uint64_t>(p + pos_);
    pos_ += 8;
    TRY(need(4, paged_msg::kTruncatedU32));
    out.value_length = load_le<uint32_t>(p + pos_);
    pos_ += 4;
    out.has_value_crc = v2_;
    if (v2_) {
      TRY(need(4, paged_msg::kTruncatedU32));
      out.value_crc = load_le<uint32_t>(p + pos_);
      pos_ += 4;
    }
    // Clears any view left in a reused entry from an earlier inline page.
    out.inline_value = ByteView();
  } else {
    // This branch leaves the offset, length and CRC fields of `out` as they were, so callers must
    // look at `external` before using them.
    TRY(need(2, paged_msg::kTruncatedU16));
    const size_t value_len = load_le<uint16_t>(p + pos_);
    pos_ += 2;
    TRY(need(value_len, paged_msg::kTruncatedPage));
    out.inline_value = ByteView(p + pos_, value_len);
    pos_ += value_len;
  }
  ++done_;
  return true;
}

// Does not verify the checksum; read_paged_index_page does that first. Child numbers are returned
// as stored, without comparing them to the page count.
StorageResult<std::vector<PagedIndexSeparator>> decode_paged_index_separators(ByteView page) {
  TRY_ASSIGN(const uint32_t count, read_u32_le_at(page, 4));
  std::vector<PagedIndexSeparator> out;
  out.reserve(reserve_for(count, page.size()));
  EntryCursor c(page);
  for (uint32_t i = 0; i < count; ++i) {
    PagedIndexSeparator s;
    TRY_ASSIGN(s.key, c.key());
    TRY_ASSIGN(s.child, c.u32());
    out.push_back(s);
  }
  return out;
}

// For a one-page index the region ends at 4160, so a base of 1000 puts the values at 5160.
StorageResult<uint64_t> paged_index_values_start(uint64_t base_offset, uint64_t page_region_end) {
  if (base_offset > UINT64_MAX - page_region_end)
    return std::unexpected(invariant(paged_msg::kValuesOffsetOverflow));
  return base_offset + page_region_end;
}

// Each addition is tested on its own, so the error tells which one overflowed. From a start of
// 4160, offset 100 and length 50 give 4260 to 4310; a zero length gives an empty range.
StorageResult<std::pair<uint64_t, uint64_t>> paged_index_value_range(uint64_t values_start,
                                                                     uint64_t offset,
                                                                     uint64_t length) {
  if (values_start > UINT64_MAX - offset)
    return std::unexpected(invariant(paged_msg::kValueOffsetOverflow));
  const uint64_t start = values_start + offset;
  if (start > UINT64_MAX - length) return std::unexpected(invariant(paged_msg::kValueEndOverflow));
  return std::pair{start, start + length};
}

StorageResult<uint32_t> read_u32_le_at(ByteView bytes, size_t offset) {
  // The offset is compared first so that the subtraction cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < 4)
    return std::unexpected(invariant(paged_msg::kTruncatedU32));
  return load_le<uint32_t>(bytes.data() + offset);
}

}  // namespace tavrin
