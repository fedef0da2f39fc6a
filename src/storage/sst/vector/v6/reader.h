// The reading routines of vector v6 segments: pure functions over the bytes
// and records a caller fetched by range. The caller reads the 20-byte tail
// (check_vector_v6_trailer), the footer (vector_v6_footer_start, then
// decode_checked_vector_v6_footer), validates it against the manifest
// (validate_vector_v6_footer) before it trusts any block, then reads pages
// and postings with read_checked_zstd_block (kVectorV6BlockLimits, labels
// kVectorPageLabel and kFilterPostingLabel) and decodes them here.
// Every failure is an Invariant StorageError; nothing is repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "storage/manifest/search_descriptors.h"
#include "storage/sst/search_delta/filter_ordinals.h"
#include "storage/sst/vector/hit_order.h"
#include "storage/sst/vector/v6/format.h"

namespace tavrin {

struct VectorV6Trailer {
  uint64_t footer_len = 0;
  uint32_t footer_crc32 = 0;
};

// The last 20 bytes of an object: "vector v6 trailer magic/length mismatch"
// unless they start with the end marker.
StorageResult<VectorV6Trailer> check_vector_v6_trailer(ByteView tail);
// The footer's start from the checked difference object length - 20 -
// footer length (none when it underflowed): "vector v6 footer starts before
// object" when it underflowed or leaves no room for the magic.
StorageResult<uint64_t> err_vector_v6_footer_starts_before_object(std::optional<uint64_t> start);
// The same from the two lengths, and "vector v6 footer length is invalid"
// for a footer length outside 1 .. 128 MiB.
StorageResult<uint64_t> vector_v6_footer_start(uint64_t object_len, uint64_t footer_len);
// The footer from its fetched bytes: "vector v6 footer checksum mismatch",
// then the decode.
StorageResult<VectorV6Footer> decode_checked_vector_v6_footer(ByteView footer,
                                                              const VectorV6Trailer& trailer);

// Whether the footer belongs to the manifest's `segment` of `generation`
// and to `index`, and every directory is consistent with the layout.
StorageResult<void> validate_vector_v6_footer(const VectorV6Footer& footer, uint64_t footer_start,
                                              const SearchLsmState& generation,
                                              const SearchSegmentRef& segment,
                                              const VectorIndexDescriptor& index);
StorageResult<void> check_vector_v6_directories(const VectorV6Footer& footer,
                                                uint64_t footer_start);
// A block must start exactly at `expected_start` and end by `footer_start`.
StorageResult<void> check_vector_v6_block_range(const SearchBlockRef& block,
                                                uint64_t expected_start, uint64_t footer_start);
StorageResult<void> check_vector_v6_filter_directory(const FilterDirectoryEntry& entry,
                                                     uint64_t live_rows);

// The rows of one raw page, checked against its directory entry.
StorageResult<std::vector<VectorV6Row>> decode_vector_v6_page(ByteView raw,
                                                              const VectorPageRef& ref,
                                                              uint32_t dimension);
StorageResult<FilterOrdinals> decode_vector_v6_filter_posting(ByteView raw, uint64_t cardinality,
                                                              bool dense, uint64_t live_rows);

// Exact score of a stored row for the metric code (0 cosine similarity, 1
// dot, 2 euclidean distance), summed in double over the shared prefix.
float exact_vector_distance(uint32_t metric, std::span<const float> query,
                            std::span<const float> stored);

// Score by IEEE-754 totalOrder (largest first when `descending`), then
// NodeId ascending.
void sort_hits_by_score(std::vector<ScoredVectorHit>& hits, bool descending);

// Every routine above over a whole object held in memory, in the order of
// the vector query: trailer, footer, validation, then every page and every
// posting. For compaction and checks that read a segment whole.
struct VectorV6Scan {
  VectorV6Footer footer;
  std::vector<VectorV6Row> rows;                      // ordinal order
  std::vector<std::vector<FilterOrdinals>> postings;  // per property, per value
};
StorageResult<VectorV6Scan> scan_vector_v6_object(ByteView object, const SearchLsmState& generation,
                                                  const SearchSegmentRef& segment,
                                                  const VectorIndexDescriptor& index);

}  // namespace tavrin
