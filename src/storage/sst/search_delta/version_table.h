// Search version table: the list of NodeId versions (live with a payload
// ordinal, or suppress) that one Search-LSM delta segment holds. It lies as
// one contiguous range inside the segment (at offset 8, behind the magic) and
// is located by the 100-byte SearchVersionTableRef in the segment footer.
//
// Layout, positions relative to the table start, little-endian:
//
//   header     0                        160
//   pages      160                      48 x record_count
//   directory  160 + 48 x record_count  80 x page_count
//
// Header (160 bytes):
//   0 magic "TAVRSV01" | 8 u16 version 1 | 10 u16 header len 160 |
//   12 u16 record len 48 | 14 u16 entry len 80 | 16 u32 records/page 512 |
//   20 4 zero | 24 u64 record_count | 32 u64 live_count |
//   40 u64 suppress_count | 48 u32 page_count | 52 4 zero |
//   56 u64 pages offset 160 | 64 u64 directory_offset | 72 u64 directory_len |
//   80 u64 min_lsn | 88 u64 max_lsn | 96 16 first_node_id |
//   112 16 last_node_id | 128 u64 semantic_xxh3 | 136 u64 directory_xxh3 |
//   144 u32 CRC-32 of the header with these 4 bytes zero | 148 12 zero
//
// Record (48 bytes; a page is its records back to back, strictly ascending
// by NodeId across the whole table):
//   0 16 node_id | 16 u64 lsn (never 0) | 24 u64 payload_fingerprint |
//   32 u64 ordinal (suppress: u64 max) | 40 u8 tag 1 live, 2 suppress | 41 7 zero
//
// Directory entry (80 bytes, one per page):
//   0 16 first_node_id | 16 16 last_node_id | 32 u64 first_record |
//   40 u32 record_count (1..512) | 44 u32 live | 48 u32 suppress |
//   52 u32 page CRC-32 | 56 u64 min_lsn | 64 u64 max_lsn | 72 8 zero
//
// Checksums: the header CRC; a CRC-32 per page; the directory's
// xxh3_nonzero; the semantic checksum, xxh3_nonzero of the whole pages
// region (streamed). The directory is at most 64 MiB, so a table holds at
// most 838,860 pages and 429,496,320 records.
//
// Every check here is pure and fails with StorageError Invariant carrying
// the message of the first rule violated; nothing is repaired or skipped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "storage/object_store/object_store.h"
#include "storage/sst/search_delta/wire.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kSearchVersionMagic = "TAVRSV01";
inline constexpr uint16_t kSearchVersionFormat = 1;
inline constexpr uint64_t kSvHeaderLen = 160;
inline constexpr uint64_t kSvRecordLen = 48;
inline constexpr uint64_t kSvEntryLen = 80;
inline constexpr uint64_t kSvRecordsPerPage = 512;
inline constexpr uint64_t kSvPageBytes = kSvRecordLen * kSvRecordsPerPage;  // 24,576
inline constexpr uint64_t kSvMaxDirectoryBytes = 64ull << 20;
inline constexpr uint64_t kSvMaxPages = kSvMaxDirectoryBytes / kSvEntryLen;  // 838,860
inline constexpr uint64_t kSvMaxRecords = kSvMaxPages * kSvRecordsPerPage;   // 429,496,320
inline constexpr uint64_t kSvSuppressOrdinal = UINT64_MAX;
inline constexpr uint64_t kSvRefBytes = 100;

// Where a table lies and what it holds, as the delta footer carries it.
struct SearchVersionTableRef {
  uint64_t offset = 0;
  uint64_t byte_len = 0;
  uint64_t record_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint32_t page_count = 0;
  NodeId first_node_id;
  NodeId last_node_id;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t semantic_xxh3 = 0;

  bool operator==(const SearchVersionTableRef&) const = default;

  // Appends the 100-byte form; `W` is a WireWriter or a WireSizer.
  template <class W>
  void encode(W& w) const {
    w.u64(offset);
    w.u64(byte_len);
    w.u64(record_count);
    w.u64(live_count);
    w.u64(suppress_count);
    w.u32(page_count);
    w.node_id(first_node_id);
    w.node_id(last_node_id);
    w.u64(min_lsn);
    w.u64(max_lsn);
    w.u64(semantic_xxh3);
  }
  // The size pass against a remaining budget.
  static WireResult<void> encoded_len_check(uint64_t budget) {
    return check_wire_budget(kSvRefBytes, budget);
  }
  static WireResult<SearchVersionTableRef> decode(WireReader& r);

  // The consistency checks every holder applies before trusting a reference.
  StorageResult<void> validate() const;
};

struct SearchVersionTableHeader {
  uint64_t record_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint32_t page_count = 0;
  uint64_t directory_offset = 0;
  uint64_t directory_len = 0;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  NodeId first_node_id;
  NodeId last_node_id;
  uint64_t semantic_xxh3 = 0;
  uint64_t directory_xxh3 = 0;

  bool operator==(const SearchVersionTableHeader&) const = default;

  // The 160 bytes, constants and CRC included.
  std::array<uint8_t, kSvHeaderLen> encode() const;
  static StorageResult<SearchVersionTableHeader> decode(ByteView bytes);
  // The reference this header implies for a table at `offset`; not validated.
  StorageResult<SearchVersionTableRef> table_ref(uint64_t offset) const;
};

struct SearchVersionPageEntry {
  NodeId first_node_id;
  NodeId last_node_id;
  uint64_t first_record = 0;
  uint32_t record_count = 0;
  uint32_t live_count = 0;
  uint32_t suppress_count = 0;
  uint32_t page_crc32 = 0;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;

  bool operator==(const SearchVersionPageEntry&) const = default;

  // Appends the 80-byte form (reserved bytes zero).
  void encode(std::string& out) const;
};

enum class SearchVersionOpKind : uint8_t { Live = 1, Suppress = 2 };

// Live with the payload's ordinal inside the segment, or Suppress.
struct SearchVersionOperation {
  SearchVersionOpKind kind = SearchVersionOpKind::Live;
  uint64_t ordinal = 0;  // Live only

  static SearchVersionOperation live(uint64_t ordinal) {
    return {SearchVersionOpKind::Live, ordinal};
  }
  static SearchVersionOperation suppress() { return {SearchVersionOpKind::Suppress, 0}; }
  bool is_live() const { return kind == SearchVersionOpKind::Live; }
  bool operator==(const SearchVersionOperation&) const = default;
};

struct SearchVersionRecord {
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
  SearchVersionOperation operation;

  bool operator==(const SearchVersionRecord&) const = default;

  // Writes the 48 bytes at `out`.
  void encode_to(uint8_t* out) const;
};

// The directory in page order, checked against the header.
StorageResult<std::vector<SearchVersionPageEntry>> decode_version_directory(
    ByteView bytes, const SearchVersionTableHeader& header);
// One page's records in stored order, checked against its entry.
StorageResult<std::vector<SearchVersionRecord>> decode_version_page(
    ByteView bytes, const SearchVersionPageEntry& entry);
// The absolute byte range [start, end) of a page of the table at `offset`
// with `byte_len` bytes.
StorageResult<ByteRange> version_page_range(uint64_t offset, uint64_t byte_len,
                                            const SearchVersionPageEntry& entry);
// The only page that may hold `id`: (true, index) when some page's range
// covers it, else (false, index of the first page after it).
std::pair<bool, size_t> locate_version_page(const std::vector<SearchVersionPageEntry>& entries,
                                            const NodeId& id);

}  // namespace tavrin
