// Opening and querying a vector v5 segment through a byte-range source.
//
// open reads the header and the 20-byte tail in one request, then exactly
// the footer, verifies its CRC-32, decodes and validates it; no page block
// is read. The reader is immutable and shared by concurrent queries; it
// keeps the source alive.
//
// search ranks the pages by their leaf centroids, scores the int8 rows of
// the best pages (widening by doubling windows while applied filters leave
// fewer than k eligible rows), keeps the best rerank_count candidates, reads
// each candidate page's exact block once and keeps the best k by the exact
// metric. Its working memory is reserved from the workspace pool before any
// page is read and given back when it ends; pages the block cache serves
// are charged alike, so a query's reservation never depends on the cache.
//
// With a block cache, every navigation and exact page is looked up there
// first, and a page read from the source is offered to it once its checksum,
// decompression and decoding checks passed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/value.h"
#include "core/vector_metric.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/cache/search_block_cache.h"
#include "storage/search/workspace/workspace_pool.h"
#include "storage/sst/vector/hit_order.h"
#include "storage/sst/vector/v5/format.h"

namespace tavrin {

struct VectorV5QueryFilter {
  std::string property;
  std::vector<Value> values;  // alternatives
};

struct VectorV5SearchResult {
  std::vector<ScoredVectorHit> hits;
  uint64_t filters_applied = 0;
  uint64_t pages_probed = 0;
  uint64_t eligible_rows = 0;
  uint64_t blocks_decoded = 0;  // navigation and exact pages read and decoded
  uint64_t blocks_cached = 0;   // pages the block cache served
};

// What a query asks for. The callers derive the probing from their ef and
// the page count P: probe = min(max(P,1), max(4, ceil(ef/64))),
// max_probe = min(max(P,1), 8 x probe), rerank_factor 8.
struct VectorV5SearchRequest {
  std::span<const float> query;
  std::vector<VectorV5QueryFilter> filters;
  uint64_t k = 0;
  uint64_t probe_pages = 0;
  uint64_t max_probe_pages = 0;
  uint64_t rerank_factor = 8;
};

inline constexpr const char* kV5FooterWorkspaceLabel = "vector v5 footer decoding";
// The most memory reading and decoding a footer of `footer_len` bytes takes:
// the bytes, the node and page lists (records of at least 21 bytes, lists
// grown to at most twice their count) and the records' own buffers.
uint64_t vector_v5_footer_decode_bound(uint64_t footer_len);

class VectorV5Reader {
 public:
  // With `pool`, the footer's read and decoding are charged to it while
  // they run (vector_v5_footer_decode_bound, reserved before the footer is
  // read), so a hostile footer is refused rather than grown. `pages` caches
  // the decoded pages of this object (its identity is narrowed to the
  // footer's checksum here).
  static StorageResult<std::shared_ptr<const VectorV5Reader>> open(
      std::shared_ptr<RangeSource> source, uint64_t object_length,
      SearchWorkspacePool* pool = nullptr, const SearchBlockCache& pages = {});

  // Fails on a query of the wrong dimension or with a non-finite component,
  // when the pool refuses the workspace, on a source failure (passed
  // through) and on any corrupt block. No partial hits.
  StorageResult<VectorV5SearchResult> search(const VectorV5SearchRequest& request,
                                             SearchWorkspacePool& pool) const;

  const V5Footer& footer() const { return footer_; }
  VectorMetric metric() const { return metric_; }
  uint64_t footer_offset() const { return footer_offset_; }

 private:
  VectorV5Reader(V5Footer footer, std::shared_ptr<RangeSource> source, uint64_t length,
                 uint64_t footer_offset, VectorMetric metric, SearchBlockCache pages)
      : footer_(std::move(footer)),
        source_(std::move(source)),
        object_length_(length),
        footer_offset_(footer_offset),
        metric_(metric),
        pages_(std::move(pages)) {}

  V5Footer footer_;
  std::shared_ptr<RangeSource> source_;
  uint64_t object_length_;
  uint64_t footer_offset_;
  VectorMetric metric_;
  SearchBlockCache pages_;
};

}  // namespace tavrin
