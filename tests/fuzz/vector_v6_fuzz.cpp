// Vector v6 segments on arbitrary bytes: every reading routine may only
// refuse. The generation, the manifest's segment and the index are taken
// from the decoded footer itself, with the content digest recomputed, so
// that mutated directories get past the binding to the directory checks.
// Mutations rarely keep checksums right: an odd last byte recomputes the
// footer's CRC-32, and bit 1 of it makes every block's CRC and digest agree
// with its bytes, so damaged pages and postings reach their decoders.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/crc32.h"
#include "core/xxh3.h"
#include "storage/sst/search_delta/zstd_block.h"
#include "storage/sst/vector/v6/reader.h"

using namespace tavrin;

namespace {

// The block's bytes, its reference made to agree with them when `repair`.
ByteView block_bytes(const std::vector<uint8_t>& object, SearchBlockRef& ref, bool repair) {
  if (ref.offset > object.size() || ref.stored_len > object.size() - ref.offset) return {};
  const ByteView stored(object.data() + ref.offset, ref.stored_len);
  if (repair) {
    ref.crc32 = crc32(stored);
    if (auto raw = zstd_decompress_bounded(stored, ref.raw_len); raw && raw->size() == ref.raw_len)
      ref.digest = xxh3_nonzero(ByteView(raw->data(), raw->size()));
  }
  return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  std::vector<uint8_t> bytes(in, in + size);
  uint8_t* data = bytes.data();
  const bool repair_blocks = size > 0 && (data[size - 1] & 2);
  if (size >= 28 && (data[size - 1] & 1)) {
    uint64_t len;
    std::memcpy(&len, data + size - 12, 8);
    if (len <= size - 28) {
      const uint32_t crc = crc32(ByteView(data + size - 20 - len, len));
      std::memcpy(data + size - 4, &crc, 4);
    }
  }
  if (size < 20) return 0;
  auto trailer = check_vector_v6_trailer(ByteView(data + size - 20, 20));
  if (!trailer) return 0;
  auto start = vector_v6_footer_start(size, trailer->footer_len);
  if (!start) return 0;
  auto footer =
      decode_checked_vector_v6_footer(ByteView(data + *start, trailer->footer_len), *trailer);
  if (!footer) return 0;
  if (footer->dimension > 4096) return 0;

  SearchLsmState generation;
  generation.index_name = footer->binding.index_name;
  generation.kind = SearchIndexKind::Vector;
  generation.catalog_signature = footer->binding.catalog_signature;
  generation.generation_id = footer->binding.generation_id;
  VectorIndexDescriptor index;
  index.name = generation.index_name;
  index.dim = footer->dimension;
  index.metric = static_cast<VectorMetric>(footer->metric <= 2 ? footer->metric : 0);
  SearchSegmentRef segment = footer->binding.segment;
  if (auto d =
          vector_v6_content_digest(footer->binding.version_table, footer->dimension, footer->metric,
                                   footer->live_delta, footer->pages, footer->filters))
    segment.content_xxh3 = *d;
  if (!validate_vector_v6_footer(*footer, *start, generation, segment, index)) return 0;

  const std::vector<float> query(footer->dimension, 0.25f);
  uint64_t live = 0;
  for (VectorPageRef page : footer->pages) {
    live += page.row_count;
    const ByteView stored = block_bytes(bytes, page.block, repair_blocks);
    auto raw = read_checked_zstd_block(stored, page.block, kVectorPageLabel, kVectorV6BlockLimits);
    if (!raw) continue;
    auto rows = decode_vector_v6_page(ByteView(raw->data(), raw->size()), page, footer->dimension);
    if (!rows) continue;
    std::vector<ScoredVectorHit> hits;
    for (const VectorV6Row& row : *rows)
      hits.push_back({row.node_id, exact_vector_distance(footer->metric, query, row.vector)});
    sort_hits_by_score(hits, footer->metric != 2);
  }
  for (const FilterDirectoryEntry& entry : footer->filters) {
    FilterOrdinals all = FilterOrdinals::sparse({});
    for (FilterValueRef value : entry.values) {
      const ByteView stored = block_bytes(bytes, value.block, repair_blocks);
      auto raw =
          read_checked_zstd_block(stored, value.block, kFilterPostingLabel, kVectorV6BlockLimits);
      if (!raw) continue;
      auto set =
          decode_vector_v6_filter_posting(ByteView(raw->data(), raw->size()), value.cardinality,
                                          value.encoding == FilterPostingEncoding::Dense, live);
      if (!set) continue;
      (void)set->contains(0);
      auto merged = FilterOrdinals::unite(all, *set, live, kVectorV6FilterMessages);
      if (merged) all = std::move(*merged);
      (void)FilterOrdinals::intersect(all, std::move(*set), live, kVectorV6FilterMessages);
    }
  }
  return 0;
}
