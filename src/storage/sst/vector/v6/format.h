// Vector v6 segments: one Search-LSM delta of a vector index. For a run of
// nodes in NodeId order it records either a live row (the exact vector and
// its native filter values) or the suppression of an older version; it has
// no graph, queries scan it exactly.
//
//   offset       size  field
//   0            8     magic "TAVRVG06"
//   8            L     search version table ("TAVRSV01"), L = its byte length
//   8+L          P     page blocks, one zstd block per page, directory order
//   8+L+P        Q     filter posting blocks, one per (property, value),
//                      filter-directory order
//   8+L+P+Q      F     footer, 1 <= F <= 128 MiB
//   end-20       8     end marker "TVG6END!"
//   end-12       8     F, u64
//   end-4        4     CRC-32 of the F footer bytes
//
// No gaps: every block starts where the previous one (or the table) ends and
// the last one ends where the footer starts. A segment always holds at least
// one version record; a delta of suppressions only has no page and no
// posting.
//
// Page block, raw (8 + rows x (32 + 4 x dim) bytes, at most 512 MiB):
//   0   4      row count u32, >= 1
//   4   4      dimension u32
//   8 + j x (32 + 4 x dim), per row j in ascending NodeId order:
//       16     NodeId (its natural big-endian bytes)
//       8      LSN u64, never 0
//       8      payload fingerprint u64
//       4 x dim  the vector, finite f32
//   Row j of a page has ordinal first_ordinal + j; ordinals count the live
//   rows of the whole segment from 0.
//
// Filter posting block, raw: a dense bitmap of ceil(rows/64) x 8 bytes or
// sparse LEB128 ordinal deltas (filter_ordinals.h); rows = live row count.
//
// Footer (wire rules of wire.h):
//   footer_version u16 (1), variant_tag u32 (0), binding CommonDeltaFooter
//   (segment format vector_v6, role delta, payload complete), dimension u32
//   (1 .. 1,048,576), metric u32 (0 cosine, 1 dot, 2 euclidean), live_delta
//   i64, pages: u64 count + VectorPageRef (88 bytes: first_ordinal u64,
//   row_count u32, first_node_id, last_node_id, min_lsn u64, max_lsn u64,
//   block SearchBlockRef), filters: u64 count + FilterDirectoryEntry (one
//   per complete filter property, names ascending; values strictly
//   ascending by FilterValue::cmp).
//
// Content digest (the segment's content_xxh3): xxh3_nonzero of
//   u64 25 "Tavrin/VectorV6Content/v1", u16 6, u32 0, the 100-byte version
//   table reference, u32 dimension, u32 metric, i64 live_delta, the page
//   directory and the filter directory as in the footer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/search_delta/segment_binding.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kVectorV6Magic = "TAVRVG06";
inline constexpr std::string_view kVectorV6EndMarker = "TVG6END!";
inline constexpr uint64_t kV6MagicBytes = 8;
inline constexpr uint64_t kV6TailBytes = 20;
inline constexpr uint64_t kV6MaxFooterBytes = 134217728;
inline constexpr uint64_t kV6MaxBlockBytes = 536870912;
inline constexpr uint32_t kV6MaxDimension = 1048576;
inline constexpr uint16_t kV6FooterVersion = 1;
inline constexpr uint64_t kV6PageRefBytes = 88;
inline constexpr uint64_t kV6PageHeaderBytes = 8;
inline constexpr uint64_t kV6RowHeaderBytes = 32;
// Block labels of the messages: pages, and filter postings when read.
inline constexpr std::string_view kVectorPageLabel = "vector page";
inline constexpr std::string_view kFilterPostingLabel = "filter posting block";
inline constexpr std::string_view kVectorV6ContentDomain = "Tavrin/VectorV6Content/v1";
inline constexpr std::string_view kVectorV6PayloadDomain = "Tavrin/VectorV6Payload/v1";

// Bytes of one page row: 32 + 4 x dimension.
inline constexpr uint64_t vector_v6_row_bytes(uint64_t dimension) { return 32 + 4 * dimension; }

struct VectorPageRef {
  uint64_t first_ordinal = 0;
  uint32_t row_count = 0;
  NodeId first_node_id;
  NodeId last_node_id;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  SearchBlockRef block;
  bool operator==(const VectorPageRef&) const = default;

  template <class W>
  void encode(W& w) const {
    w.u64(first_ordinal);
    w.u32(row_count);
    w.node_id(first_node_id);
    w.node_id(last_node_id);
    w.u64(min_lsn);
    w.u64(max_lsn);
    block.encode(w);
  }
  static WireResult<VectorPageRef> decode(WireReader& r);
};

struct VectorV6Footer {
  uint16_t footer_version = kV6FooterVersion;
  uint32_t variant_tag = 0;
  CommonDeltaFooter binding;
  uint32_t dimension = 0;
  uint32_t metric = 0;  // VectorMetric code
  int64_t live_delta = 0;
  std::vector<VectorPageRef> pages;
  std::vector<FilterDirectoryEntry> filters;
  bool operator==(const VectorV6Footer&) const = default;
};

// One live row of a page.
struct VectorV6Row {
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t fingerprint = 0;
  uint64_t ordinal = 0;
  std::vector<float> vector;
  bool operator==(const VectorV6Row&) const = default;
};

// The footer bytes, two-pass bounded (label "vector v6 footer", 1 .. 128 MiB).
StorageResult<std::string> encode_vector_v6_footer(const VectorV6Footer& footer);
// The page directory: u64 count, then up to 10,922 entries reserved ahead.
WireResult<std::vector<VectorPageRef>> decode_vector_v6_directory(WireReader& r);
// The footer from its bytes; Invariant "vector v6 footer decode failed: {}".
StorageResult<VectorV6Footer> decode_vector_v6_footer(ByteView bytes);

// The content digest above, from the footer's fields (label "vector v6
// content digest").
StorageResult<uint64_t> vector_v6_content_digest(const SearchVersionTableRef& table,
                                                 uint32_t dimension, uint32_t metric,
                                                 int64_t live_delta,
                                                 const std::vector<VectorPageRef>& pages,
                                                 const std::vector<FilterDirectoryEntry>& filters);

// Appends one page row; the page starts with u32 row count, u32 dimension.
void append_vector_v6_row(std::string& page, const NodeId& node_id, uint64_t lsn,
                          uint64_t fingerprint, std::span<const float> vector);
// The raw page of `rows`, whose vectors all have `dimension` components.
std::string encode_vector_v6_page(std::span<const VectorV6Row> rows, uint32_t dimension);

}  // namespace tavrin
