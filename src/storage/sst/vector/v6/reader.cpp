/*
 * Checks and decodes a v6 segment from its tail inwards: trailer, footer position, footer CRC,
 * footer fields, directories, and last the page and posting blocks. Each stage relies on bounds
 * the earlier ones established, so the order matters. scan_vector_v6_object runs the whole chain
 * over an object held in memory, while the single stages can also be called separately with bytes
 * obtained in pieces. The remaining functions compute exact scores for stored vectors and order
 * the resulting hits.
 */
#include "storage/sst/vector/v6/reader.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/crc32.h"
#include "storage/sst/search_delta/zstd_block.h"

namespace tavrin {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

// Copies through memcpy because fields inside a block or trailer need not be aligned for a direct
// 64-bit load.
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Zero is not accepted as a block digest, and both lengths must lie in 1 .. 512 MiB, so an empty
// block is refused too.
bool block_limits_ok(const SearchBlockRef& b) {
  return b.stored_len >= 1 && b.stored_len <= kV6MaxBlockBytes && b.raw_len >= 1 &&
         b.raw_len <= kV6MaxBlockBytes && b.digest != 0;
}

// Fails when the statistics belong to another index kind or hold the live count in a form other
// than a delta, not just when the numbers differ.
bool stats_match_live_delta(const SearchSegmentStats& stats, int64_t live_delta) {
  const auto* v = std::get_if<VectorSegmentStats>(&stats);
  if (!v) return false;
  const auto* d = std::get_if<SearchStatDelta>(&v->live_count);
  return d && d->value == live_delta;
}

}  // namespace

// The marker fills bytes 0-7, the footer length 8-15 and the CRC 16-19. The size test comes first
// so that the comparison and loads stay inside the view. The returned length is still unchecked;
// vector_v6_footer_start bounds it.
StorageResult<VectorV6Trailer> check_vector_v6_trailer(ByteView tail) {
  if (tail.size() != kV6TailBytes ||
      std::memcmp(tail.data(), kVectorV6EndMarker.data(), kVectorV6EndMarker.size()) != 0)
    return std::unexpected(inv("vector v6 trailer magic/length mismatch"));
  return VectorV6Trailer{load_u64(tail.data() + 8), load_u32(tail.data() + 16)};
}

// Takes an optional so that a caller whose subtraction would go below zero can pass nothing and
// get the same error as for a start inside the 8 magic bytes.
StorageResult<uint64_t> err_vector_v6_footer_starts_before_object(std::optional<uint64_t> start) {
  if (!start || *start < kV6MagicBytes)
    return std::unexpected(inv("vector v6 footer starts before object"));
  return *start;
}

StorageResult<uint64_t> vector_v6_footer_start(uint64_t object_len, uint64_t footer_len) {
  std::optional<uint64_t> start;
  // Compares before subtracting, since unsigned values would wrap. An object of 1000 bytes with a
  // 300-byte footer gives 980 - 300 = 680; a 975-byte footer gives 5, which falls inside the magic
  // and is refused.
  if (object_len >= kV6TailBytes && object_len - kV6TailBytes >= footer_len)
    start = object_len - kV6TailBytes - footer_len;
  TRY_ASSIGN(uint64_t at, err_vector_v6_footer_starts_before_object(start));
  // Tested after the position, so a length too large for the object reports the position error. A
  // zero length passes the first test and is caught here.
  if (footer_len < 1 || footer_len > kV6MaxFooterBytes)
    return std::unexpected(inv("vector v6 footer length is invalid"));
  return at;
}

StorageResult<VectorV6Footer> decode_checked_vector_v6_footer(ByteView footer,
                                                              const VectorV6Trailer& trailer) {
  // The checksum is verified before any field is parsed, so the decoder does not run on a footer
  // with a mismatching length or CRC.
  if (footer.size() != trailer.footer_len || crc32(footer) != trailer.footer_crc32)
    return std::unexpected(inv("vector v6 footer checksum mismatch"));
  return decode_vector_v6_footer(footer);
}

StorageResult<void> validate_vector_v6_footer(const VectorV6Footer& footer, uint64_t footer_start,
                                              const SearchLsmState& generation,
                                              const SearchSegmentRef& segment,
                                              const VectorIndexDescriptor& index) {
  if (footer.footer_version != kV6FooterVersion || footer.dimension != index.dim ||
      footer.metric != static_cast<uint32_t>(index.metric) || index.name != generation.index_name)
    return std::unexpected(inv("vector v6 footer configuration is unsupported"));
  TRY(footer.binding.validate_binding(generation, segment));
  if (footer.binding.version_table.offset != kV6MagicBytes)
    return std::unexpected(inv("vector v6 version table does not immediately follow magic"));
  // Recomputing the digest from the decoded fields ties this footer to the segment reference in
  // the manifest; the CRC only shows that the footer agrees with its own trailer.
  TRY_ASSIGN(uint64_t digest,
             vector_v6_content_digest(footer.binding.version_table, footer.dimension, footer.metric,
                                      footer.live_delta, footer.pages, footer.filters));
  // Names are compared by position, so the same set in another order fails. The size comparison
  // comes first and guards the indexing in the loop.
  bool names_match = footer.filters.size() == segment.complete_filter_properties.size();
  for (size_t i = 0; names_match && i < footer.filters.size(); ++i)
    names_match = footer.filters[i].property == segment.complete_filter_properties[i];
  if (digest != segment.content_xxh3 || !names_match ||
      !stats_match_live_delta(segment.stats, footer.live_delta))
    return std::unexpected(inv("vector v6 footer disagrees with segment statistics/content"));
  return check_vector_v6_directories(footer, footer_start);
}

StorageResult<void> check_vector_v6_block_range(const SearchBlockRef& block,
                                                uint64_t expected_start, uint64_t footer_start) {
  // Must precede the range test below, which adds offset and stored_len and would otherwise accept
  // a sum that wrapped past zero.
  if (block.offset > UINT64_MAX - block.stored_len)
    return std::unexpected(inv("vector v6 block range overflows"));
  if (!block_limits_ok(block))
    return std::unexpected(inv("vector v6 block directory contains invalid limits"));
  // Requiring the exact expected start, not merely one past the previous block, is what rules out
  // both gaps and overlaps.
  if (block.offset != expected_start || block.offset + block.stored_len > footer_start)
    return std::unexpected(inv("vector v6 block directory contains an invalid range"));
  return {};
}

StorageResult<void> check_vector_v6_directories(const VectorV6Footer& footer,
                                                uint64_t footer_start) {
  const uint64_t table_len = footer.binding.version_table.byte_len;
  if (table_len > UINT64_MAX - kV6MagicBytes)
    return std::unexpected(inv("vector v6 version range overflows"));
  // pos is the byte where the next block must begin, and rows the ordinal the next page must begin
  // at. With a 200-byte table, pos starts at 208; a first page of 100 rows stored in 50 bytes
  // moves them to 258 and 100.
  uint64_t pos = kV6MagicBytes + table_len;
  uint64_t rows = 0;
  for (size_t i = 0; i < footer.pages.size(); ++i) {
    const VectorPageRef& p = footer.pages[i];
    bool ok = p.row_count >= 1 && p.first_ordinal == rows && p.first_node_id <= p.last_node_id &&
              p.min_lsn >= 1 && p.max_lsn >= p.min_lsn;
    // Strictly less, so one node cannot end a page and also begin the next. Order inside a page is
    // checked when the page is decoded.
    if (i > 0) ok = ok && footer.pages[i - 1].last_node_id < p.first_node_id;
    if (!ok) return std::unexpected(inv("vector v6 page directory is inconsistent"));
    if (rows > UINT64_MAX - p.row_count)
      return std::unexpected(inv("vector v6 page ordinals overflow"));
    rows += p.row_count;
    TRY(check_vector_v6_block_range(p.block, pos, footer_start));
    pos = p.block.offset + p.block.stored_len;
  }
  if (rows != footer.binding.segment.live_payload_count)
    return std::unexpected(inv("vector v6 page directory live count is inconsistent"));
  for (size_t i = 0; i < footer.filters.size(); ++i) {
    const FilterDirectoryEntry& e = footer.filters[i];
    if (e.property.empty() || (i > 0 && !(footer.filters[i - 1].property < e.property)))
      return std::unexpected(inv("vector v6 filter directory is not strictly sorted"));
    // Uses the row total gathered from the pages, which is why the page loop has to finish first.
    TRY(check_vector_v6_filter_directory(e, rows));
    for (const FilterValueRef& v : e.values) {
      TRY(check_vector_v6_block_range(v.block, pos, footer_start));
      pos = v.block.offset + v.block.stored_len;
    }
  }
  // Also covers a segment of suppressions only: without blocks, pos is still the end of the
  // version table, and the footer must start right there.
  if (pos != footer_start)
    return std::unexpected(inv("vector v6 payload blocks do not end at footer"));
  return {};
}

StorageResult<void> check_vector_v6_filter_directory(const FilterDirectoryEntry& entry,
                                                     uint64_t live_rows) {
  bool ok = !entry.property.empty() && entry.row_count == live_rows;
  // Starts at the second value, so a property with no values or a single one passes. Equal
  // neighbours fail, which keeps one posting per value.
  for (size_t i = 1; ok && i < entry.values.size(); ++i)
    ok = entry.values[i - 1].value < entry.values[i].value;
  if (!ok) return std::unexpected(inv("vector v6 filter directory is inconsistent"));
  for (const FilterValueRef& v : entry.values) {
    // With no live rows any cardinality fails one of these bounds, so the property may be listed
    // but must have no values.
    if (v.cardinality < 1 || v.cardinality > live_rows)
      return std::unexpected(inv("vector v6 filter cardinality is inconsistent"));
    // A dense posting's size follows from the row count alone: 130 rows need three 64-bit words,
    // 24 bytes. A sparse one is bounded by 10 bytes per ordinal, the longest LEB128 form of a
    // 64-bit number.
    if (v.encoding == FilterPostingEncoding::Dense) {
      if (v.block.raw_len != filter_bitmap_bytes(live_rows))
        return std::unexpected(inv("vector v6 dense filter length is inconsistent"));
    } else if (v.block.raw_len < 1 || v.block.raw_len > 10 * v.cardinality) {
      return std::unexpected(inv("vector v6 sparse filter length is inconsistent"));
    }
    if (!block_limits_ok(v.block))
      return std::unexpected(inv("vector v6 block directory contains invalid limits"));
  }
  return {};
}

StorageResult<std::vector<VectorV6Row>> decode_vector_v6_page(ByteView raw,
                                                              const VectorPageRef& ref,
                                                              uint32_t dimension) {
  if (raw.size() < kV6PageHeaderBytes || load_u32(raw.data()) != ref.row_count ||
      load_u32(raw.data() + 4) != dimension)
    return std::unexpected(inv("vector v6 page header is inconsistent"));
  const uint64_t row_bytes = vector_v6_row_bytes(dimension);
  const uint64_t rows = ref.row_count;
  // Divides instead of multiplying so the test itself cannot overflow; the product in the next
  // check is then exact.
  if (rows != 0 && row_bytes > (UINT64_MAX - kV6PageHeaderBytes) / rows)
    return std::unexpected(inv("vector v6 page length overflows"));
  if (rows * row_bytes + kV6PageHeaderBytes != raw.size())
    return std::unexpected(inv("vector v6 page length is inconsistent"));
  const auto disagrees = [] {
    return std::unexpected(inv("vector v6 page disagrees with its directory entry"));
  };
  // A header-only page can pass the length check when the entry also says zero rows. It has to
  // stop here because front() and back() below need at least one row.
  if (rows == 0) return disagrees();
  std::vector<VectorV6Row> out;
  out.reserve(rows);
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  const uint8_t* p = raw.data() + kV6PageHeaderBytes;
  for (uint64_t j = 0; j < rows; ++j, p += row_bytes) {
    VectorV6Row row;
    row.node_id = *NodeId::from_bytes(ByteView(p, 16));
    row.lsn = load_u64(p + 16);
    if (row.lsn == 0) return std::unexpected(inv("vector v6 page contains LSN zero"));
    row.fingerprint = load_u64(p + 24);
    // Ordinals are implied by position: row 3 of a page whose first_ordinal is 100 gets 103.
    // Filter postings refer to rows by these numbers.
    row.ordinal = ref.first_ordinal + j;
    row.vector.resize(dimension);
    std::memcpy(row.vector.data(), p + kV6RowHeaderBytes, 4 * uint64_t{dimension});
    for (float x : row.vector)
      if (!std::isfinite(x))
        return std::unexpected(inv("vector v6 page contains a non-finite component"));
    // Rejects duplicates as well as descending ids, so the rows of a decoded page can be searched
    // by NodeId.
    if (!out.empty() && !(out.back().node_id < row.node_id)) return disagrees();
    min_lsn = std::min(min_lsn, row.lsn);
    max_lsn = std::max(max_lsn, row.lsn);
    out.push_back(std::move(row));
  }
  // The directory's bounds must be exact, not just wide enough: both end nodes and both LSN
  // extremes have to occur in the page.
  if (out.front().node_id != ref.first_node_id || out.back().node_id != ref.last_node_id ||
      min_lsn != ref.min_lsn || max_lsn != ref.max_lsn)
    return disagrees();
  return out;
}

StorageResult<FilterOrdinals> decode_vector_v6_filter_posting(ByteView raw, uint64_t cardinality,
                                                              bool dense, uint64_t live_rows) {
  if (dense) {
    if (raw.size() != filter_bitmap_bytes(live_rows))
      return std::unexpected(inv("vector v6 dense filter bitmap length is inconsistent"));
    uint64_t set = 0;
    for (size_t i = 0; i < raw.size(); ++i) set += std::popcount(raw[i]);
    bool ok = set == cardinality && (live_rows != 0 || cardinality == 0);
    // Bits past the last row must be clear. For 130 rows, 130 % 64 = 2, so the last word shifted
    // right by 2 must be zero. A multiple of 64 has no spare bits and skips this, as does zero
    // rows, where there is no last word to load.
    if (ok && live_rows % 64 != 0) {
      const uint64_t last = load_u64(raw.data() + raw.size() - 8);
      ok = (last >> (live_rows % 64)) == 0;
    }
    if (!ok)
      return std::unexpected(inv("vector v6 dense filter bitmap/cardinality is inconsistent"));
    return FilterOrdinals::dense(std::vector<uint8_t>(raw.begin(), raw.end()));
  }
  std::vector<uint64_t> ordinals;
  // Each ordinal takes at least one byte, so the input size caps the reservation even if the
  // cardinality is far too large.
  ordinals.reserve(std::min<uint64_t>(cardinality, raw.size()));
  const std::span<const uint8_t> bytes(raw.data(), raw.size());
  size_t pos = 0;
  uint64_t at = 0;
  for (uint64_t i = 0; i < cardinality; ++i) {
    TRY_ASSIGN(uint64_t d, read_sparse_varint(bytes, pos, kVectorV6VarintMessages));
    // The first number is the ordinal itself and later ones are distances from the previous: 5, 3,
    // 10 decode to 5, 8, 18. Zero is therefore valid only in first place; later it would repeat an
    // ordinal.
    if (i > 0) {
      if (d == 0) return std::unexpected(inv("vector v6 sparse filter ordinals are duplicated"));
      if (at > UINT64_MAX - d) return std::unexpected(inv("vector v6 filter ordinal overflows"));
      at += d;
    } else {
      at = d;
    }
    if (at >= live_rows)
      return std::unexpected(inv("vector v6 sparse filter ordinal leaves vector rows"));
    ordinals.push_back(at);
  }
  if (pos != raw.size())
    return std::unexpected(inv("vector v6 sparse filter posting has trailing bytes"));
  return FilterOrdinals::sparse(std::move(ordinals));
}

// Despite the name, metrics 0 and 1 return a similarity, where larger means closer; other codes
// return the Euclidean distance, where smaller means closer. Callers must choose the sort
// direction to match. Sums are kept in double and narrowed once at the end.
float exact_vector_distance(uint32_t metric, std::span<const float> query,
                            std::span<const float> stored) {
  const size_t n = std::min(query.size(), stored.size());
  if (metric == 0) {
    if (stored.empty()) return 0.0f;
    double dot = 0, qq = 0, ss = 0;
    // For query (3, 4) and stored (4, 3) the dot product is 24 and both norms are 5, giving 0.96.
    // Unlike the dot product, the norms run over each full vector, not just the shared length.
    for (size_t i = 0; i < n; ++i) dot += double{query[i]} * stored[i];
    for (float x : query) qq += double{x} * x;
    for (float x : stored) ss += double{x} * x;
    // A zero vector has no direction; returning 0 avoids a division of 0 by 0, whose NaN would
    // break the ordering of hits.
    if (qq == 0 || ss == 0) return 0.0f;
    return static_cast<float>(dot / (std::sqrt(qq) * std::sqrt(ss)));
  }
  // Compares equal to 0.0f but carries the sign bit, so code that compares or hashes the float's
  // bits sees a different value from the cosine branch's zero.
  if (n == 0) return -0.0f;
  double sum = 0;
  if (metric == 1) {
    for (size_t i = 0; i < n; ++i) sum += double{query[i]} * stored[i];
    return static_cast<float>(sum);
  }
  for (size_t i = 0; i < n; ++i) {
    const double d = double{query[i]} - stored[i];
    sum += d * d;
  }
  return static_cast<float>(std::sqrt(sum));
}

void sort_hits_by_score(std::vector<ScoredVectorHit>& hits, bool descending) {
  if (descending)
    sort_vector_hits_reverse(hits);
  else
    sort_vector_hits(hits);
}

StorageResult<VectorV6Scan> scan_vector_v6_object(ByteView object, const SearchLsmState& generation,
                                                  const SearchSegmentRef& segment,
                                                  const VectorIndexDescriptor& index) {
  // Keeps the subtraction in the next step from wrapping on a short object.
  if (object.size() < kV6TailBytes)
    return std::unexpected(inv("vector v6 footer starts before object"));
  TRY_ASSIGN(VectorV6Trailer trailer,
             check_vector_v6_trailer(object.subview(object.size() - kV6TailBytes, kV6TailBytes)));
  TRY_ASSIGN(uint64_t start, vector_v6_footer_start(object.size(), trailer.footer_len));
  VectorV6Scan scan;
  TRY_ASSIGN(scan.footer,
             decode_checked_vector_v6_footer(object.subview(start, trailer.footer_len), trailer));
  // Has to run before any block is touched: block_bytes slices the object without a check of its
  // own.
  TRY(validate_vector_v6_footer(scan.footer, start, generation, segment, index));
  const auto block_bytes = [&](const SearchBlockRef& b) {
    return object.subview(b.offset, b.stored_len);  // in range: validated above
  };
  // Pages are visited in directory order and their ordinals continue without a break, so
  // scan.rows[k] ends up with ordinal k and postings can index it directly.
  for (const VectorPageRef& page : scan.footer.pages) {
    TRY_ASSIGN(auto raw, read_checked_zstd_block(block_bytes(page.block), page.block,
                                                 kVectorPageLabel, kVectorV6BlockLimits));
    TRY_ASSIGN(auto rows, decode_vector_v6_page(ByteView(raw.data(), raw.size()), page,
                                                scan.footer.dimension));
    for (VectorV6Row& row : rows) scan.rows.push_back(std::move(row));
  }
  const uint64_t live = scan.rows.size();
  for (const FilterDirectoryEntry& entry : scan.footer.filters) {
    // Results mirror the directory: postings[i][j] belongs to filters[i].values[j]. A property
    // without values still gets an empty entry, which keeps the indexes aligned.
    auto& sets = scan.postings.emplace_back();
    for (const FilterValueRef& v : entry.values) {
      TRY_ASSIGN(auto raw, read_checked_zstd_block(block_bytes(v.block), v.block,
                                                   kFilterPostingLabel, kVectorV6BlockLimits));
      TRY_ASSIGN(FilterOrdinals set,
                 decode_vector_v6_filter_posting(ByteView(raw.data(), raw.size()), v.cardinality,
                                                 v.encoding == FilterPostingEncoding::Dense, live));
      sets.push_back(std::move(set));
    }
  }
  return scan;
}

}  // namespace tavrin
