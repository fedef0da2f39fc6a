// Paged index: the one on-disk format of the key-to-value side files (unique
// and equality property indexes, node locator, exact node records, edge
// points, label membership). A B+ tree of 4096-byte pages behind a 64-byte
// header, optionally followed by a region of external values. Written once by
// the builders (paged_index_builder.h), read by byte range (paged_index_
// reader.h): header, one page per tree level, then the values, each piece
// verifiable on its own.
//
// Object, relative to the index's base offset (0 for a whole object):
//
//   bytes                      content
//   0 .. 64                    header
//   64 .. page-region end      page p at 64 + 4096 * p, p < page count
//   page-region end ..         external values in entry order (kinds 2, 4, 5)
//
// Header (64 bytes, little-endian):
//
//   offset  size  field
//   0       8     magic "TAVRPG01" (V1, never written) or "TAVRPG02" (V2)
//   8       1     kind (PagedIndexKind, 1..6)
//   9       3     zero
//   12      4     page size, 4096
//   16      4     root page
//   20      4     page count
//   24      4     leaf page count
//   28      8     entry count (leaf entries)
//   36      8     page-region end = 64 + 4096 * page count
//   44      4     V2: CRC-32 of bytes [0, 44) then [48, 64); V1: zero
//   48      16    zero (covered by the V2 CRC)
//
// Page (4096 bytes):
//
//   offset  size  field
//   0       1     page kind: 0 leaf, 1 internal
//   1       3     zero
//   4       4     entry count
//   8       4     leaf: next leaf page, 0xFFFFFFFF on the last; internal: 0xFFFFFFFF
//   12      4     checksum: CRC-32 of [0, 12) (V2 only) then [16, 4096)
//   16      4080  entries back to back, then zero bytes
//
// Entries (little-endian):
//   inline leaf (kinds 1, 3, 6):   u16 key len, key, u16 value len, value
//   external leaf (kinds 2, 4, 5): u16 key len, key, u64 value offset (from
//                                  the value region's start), u32 value len,
//                                  u32 CRC-32 of the value (V2 only)
//   internal (separator):          u16 key len, key (the largest key under
//                                  the child), u32 child page
//
// Leaves are pages 0 .. leaf count - 1 in key order, linked p -> p + 1; the
// internal levels follow bottom-up; the root is the last page (or leaf 0 of a
// one-page index). Keys ascend strictly, bytewise (a proper prefix first).
// An empty index is one empty leaf: root 0, 1 page, 1 leaf, 0 entries.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "storage/storage_error.h"

namespace tavrin {

enum class PagedIndexKind : uint8_t {
  Unique = 1,           // equality key -> inline 16-byte NodeId
  Equality = 2,         // equality key -> external posting of NodeIds
  NodeLocator = 3,      // NodeId -> inline u64 row ordinal
  EdgePoint = 4,        // edge-point key -> external edge-point record
  NodeRecord = 5,       // NodeId -> external exact node record
  LabelMembership = 6,  // u32 BE label id + NodeId -> empty inline value
};

// "Unique", "Equality", "NodeLocator", "EdgePoint", "NodeRecord",
// "LabelMembership".
std::string_view paged_index_kind_name(PagedIndexKind kind);
// Kinds 2, 4 and 5 keep their values in the value region.
bool paged_index_kind_external(PagedIndexKind kind);

inline constexpr std::array<uint8_t, 8> kPagedIndexMagicV1 = {'T', 'A', 'V', 'R',
                                                              'P', 'G', '0', '1'};
inline constexpr std::array<uint8_t, 8> kPagedIndexMagicV2 = {'T', 'A', 'V', 'R',
                                                              'P', 'G', '0', '2'};
inline constexpr size_t kPagedIndexHeaderBytes = 64;
inline constexpr uint32_t kPagedIndexPageBytes = 4096;
inline constexpr size_t kPagedIndexPageHeaderBytes = 16;
inline constexpr size_t kPagedIndexPayloadBytes = 4080;
inline constexpr uint32_t kPagedIndexNoPage = 0xFFFFFFFFu;
inline constexpr uint8_t kPagedIndexLeafPage = 0;
inline constexpr uint8_t kPagedIndexInternalPage = 1;
// Entry size beyond the key: inline leaf 4 + value, external leaf 18 (V2),
// separator 6.
inline constexpr size_t kPagedIndexInlineOverhead = 4;
inline constexpr size_t kPagedIndexExternalOverhead = 18;
inline constexpr size_t kPagedIndexSeparatorOverhead = 6;
inline constexpr size_t kPagedIndexMaxKeyBytes = 65535;
inline constexpr size_t kPagedIndexMaxSeparatorKeyBytes = 4074;

// Messages (StorageError Invariant) of the format, the reader functions and
// the builders. "{}" placeholders are filled in order.
namespace paged_msg {
inline constexpr std::string_view kInvalidHeader = "invalid paged-index header";
inline constexpr std::string_view kHeaderChecksum = "paged-index header checksum mismatch";
inline constexpr std::string_view kUnknownKind = "paged index has unknown kind {}";
inline constexpr std::string_view kKindMismatch = "paged-index kind mismatch: expected {}, got {}";
inline constexpr std::string_view kPageSize = "unsupported paged-index page size {}";
inline constexpr std::string_view kHeaderBounds = "invalid paged-index header bounds";
inline constexpr std::string_view kPageOverflow = "paged-index page overflow";
inline constexpr std::string_view kV1Fallback =
    "paged-index V1 has no complete integrity envelope; use the authoritative fallback";
inline constexpr std::string_view kPageOffsetOverflow = "paged-index page offset overflow";
inline constexpr std::string_view kPageEndOverflow = "paged-index page end overflow";
inline constexpr std::string_view kShortPage = "short paged-index page";
inline constexpr std::string_view kShortPageNumbered = "short paged-index page {}";
inline constexpr std::string_view kPageChecksum = "paged-index page checksum mismatch";
inline constexpr std::string_view kInvalidPageKind = "invalid paged-index page kind {}";
inline constexpr std::string_view kTruncatedU16 = "truncated paged-index u16";
inline constexpr std::string_view kTruncatedU32 = "truncated paged-index u32";
inline constexpr std::string_view kTruncatedU64 = "truncated paged-index u64";
inline constexpr std::string_view kTruncatedPage = "truncated paged-index page";
inline constexpr std::string_view kEmptyInternal = "empty paged-index internal page";
inline constexpr std::string_view kValuesOffsetOverflow = "paged-index values offset overflow";
inline constexpr std::string_view kValueOffsetOverflow =
    "paged-index external value offset overflow";
inline constexpr std::string_view kValueEndOverflow = "paged-index external value end overflow";
inline constexpr std::string_view kHeaderOffsetOverflow = "paged-index header offset overflow";
inline constexpr std::string_view kPageCountMismatch =
    "paged range source returned {} pages for {} ranges";
inline constexpr std::string_view kValueCountMismatch =
    "paged range source returned {} values for {} ranges";
inline constexpr std::string_view kValueChecksum = "paged-index external-value checksum mismatch";
inline constexpr std::string_view kChildOutsideRegion =
    "paged-index child points outside page region";
inline constexpr std::string_view kDescentTooDeep = "paged-index descent exceeds its page count";
}  // namespace paged_msg

// The decoded header.
struct PagedIndexHeader {
  PagedIndexKind kind = PagedIndexKind::Unique;
  bool v2 = true;
  uint32_t root_page = 0;
  uint32_t page_count = 0;
  uint32_t leaf_count = 0;
  uint64_t entry_count = 0;
  uint64_t page_region_end = 0;
  // The u32 at bytes 44..48 (the V2 header CRC; zero in V1 as written).
  uint32_t stored_crc = 0;

  // The 64 header bytes; with `v2` the magic "TAVRPG02" and the CRC filled
  // in, otherwise "TAVRPG01" and zero.
  static std::array<uint8_t, 64> encode(PagedIndexKind kind, bool v2, uint32_t root_page,
                                        uint32_t page_count, uint32_t leaf_count,
                                        uint64_t entry_count, uint64_t page_region_end);
  // Checks, in order: length and magic, V2 CRC, kind range, expected kind,
  // page size, bounds (root < pages, 1 <= leaves <= pages, end = 64 + 4096 *
  // pages). Failures are Invariant with the paged_msg texts.
  static StorageResult<PagedIndexHeader> decode(ByteView bytes, PagedIndexKind expected);
};

// Nothing for V2; the V1 fallback error (Invariant kV1Fallback) for V1.
StorageResult<void> paged_index_v1_fallback_error(bool v2);

using PagedIndexPage = std::array<uint8_t, kPagedIndexPageBytes>;

// A page: the 16-byte page header, `payload`, zero padding, and the checksum
// computed last. A payload beyond 4080 bytes fails with kPageOverflow.
StorageResult<PagedIndexPage> encode_paged_index_page(bool v2, uint8_t page_kind,
                                                      uint32_t entry_count, uint32_t next_link,
                                                      ByteView payload);
// The page checksum of a 4096-byte page. Precondition: page.size() == 4096.
uint32_t paged_index_page_checksum(ByteView page, bool v2);
// Recomputes and stores the checksum of a 4096-byte page in place.
void seal_paged_index_page(uint8_t* page, bool v2);

// Bytewise key order: negative, zero or positive.
int compare_paged_keys(ByteView a, ByteView b);

// One decoded leaf entry; views point into the page buffer.
struct PagedIndexEntry {
  ByteView key;
  bool external = false;
  ByteView inline_value;      // inline kinds
  uint64_t value_offset = 0;  // external kinds, from the value region's start
  uint32_t value_length = 0;
  bool has_value_crc = false;  // V2 external entries
  uint32_t value_crc = 0;
};

struct PagedIndexSeparator {
  ByteView key;
  uint32_t child = 0;
};

// The byte range [base + 64 + 4096 * page, +4096), or kPageOffsetOverflow /
// kPageEndOverflow.
StorageResult<std::pair<uint64_t, uint64_t>> paged_index_page_range(uint64_t base_offset,
                                                                    uint32_t page);
// Exactly 4096 bytes (kShortPage) with a correct checksum (kPageChecksum).
StorageResult<void> verify_paged_index_page(ByteView page, bool v2);
// Checksum check then the separators. Expects a 4096-byte page.
StorageResult<std::vector<PagedIndexSeparator>> read_paged_index_page(ByteView page, bool v2);
// The entry-count entries of a leaf from byte 16; bytes after the last entry
// are not examined. Truncation texts kTruncatedU16/U32/U64/Page.
StorageResult<std::vector<PagedIndexEntry>> decode_paged_index_entries(ByteView page,
                                                                       PagedIndexKind kind,
                                                                       bool v2);
StorageResult<std::vector<PagedIndexSeparator>> decode_paged_index_separators(ByteView page);

// The entries of a leaf one at a time, with the checks and texts of
// decode_paged_index_entries, without building a list.
class PagedLeafScanner {
 public:
  // Reads the entry count (kTruncatedU32 for a buffer under 8 bytes).
  static StorageResult<PagedLeafScanner> open(ByteView page, PagedIndexKind kind, bool v2);
  // The next entry into `out`: true, or false after the last one.
  StorageResult<bool> next(PagedIndexEntry& out);
  uint32_t count() const { return count_; }

 private:
  PagedLeafScanner(ByteView page, uint32_t count, bool external, bool v2)
      : page_(page), count_(count), external_(external), v2_(v2) {}
  ByteView page_;
  size_t pos_ = 16;
  uint32_t count_;
  uint32_t done_ = 0;
  bool external_;
  bool v2_;
};
// base + page-region end, or kValuesOffsetOverflow.
StorageResult<uint64_t> paged_index_values_start(uint64_t base_offset, uint64_t page_region_end);
// [values start + offset, +length), or kValueOffsetOverflow / kValueEndOverflow.
StorageResult<std::pair<uint64_t, uint64_t>> paged_index_value_range(uint64_t values_start,
                                                                     uint64_t offset,
                                                                     uint64_t length);
// The little-endian u32 at `offset`, or kTruncatedU32.
StorageResult<uint32_t> read_u32_le_at(ByteView bytes, size_t offset);

}  // namespace tavrin
