/*
 * Opens a text segment from byte ranges and turns its stored blocks into checked in-memory values.
 * open_text_v4_segment reads the two ends of the object first, then the footer they point to, and
 * validates that footer against the catalog before a TextV4Segment exists, so the later readers
 * can take offsets and counts from it. Stored blocks then pass two stages: read_text_v4_block
 * checks and decompresses the bytes, and a decoder for the block's kind compares the contents with
 * the directory entry that named them. Decoded dictionary blocks stay in the segment's cache, the
 * one state here that changes after opening.
 */
#include "storage/sst/text/v4/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/sst/search_delta/zstd_block.h"

namespace tavrin {

namespace {

StorageError fault(std::string_view m) { return StorageError::invariant(m); }

StorageError range_mismatch(std::string_view label, uint64_t got, uint64_t expected) {
  return fault(
      fill("text v4 {} range returned {} bytes, expected {}", {label, dec(got), dec(expected)}));
}

// A zero digest is refused along with lengths outside their limits. read_text_v4_block needs the
// bound on raw_len before it hands that length to the decompressor.
bool within_wire_limits(const SearchBlockRef& b) {
  return b.stored_len >= 1 && b.stored_len <= kTextV4MaxStoredBlockBytes && b.raw_len >= 1 &&
         b.raw_len <= kTextV4MaxRawBlockBytes && b.digest != 0;
}

// Returns the exclusive end of the stored bytes. The length is widened to 64 bits first, and a sum
// that wraps is an error, so callers can compare the end with other offsets.
StorageResult<uint64_t> block_end(const SearchBlockRef& b) {
  uint64_t end;
  if (__builtin_add_overflow(b.offset, uint64_t{b.stored_len}, &end)) {
    return std::unexpected(fault("text v4 block range overflows"));
  }
  return end;
}

std::string_view as_view(const SharedBytes& b) { return b.view(); }

}  // namespace

// Takes the lock because a search on another thread may be filling or emptying the map.
size_t TextV4Segment::cached_blocks() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

StorageResult<std::pair<uint64_t, uint32_t>> check_text_v4_trailer(ByteView trailer) {
  // The size is tested first, so the comparison and the two loads below stay inside the buffer: 8
  // marker bytes, an 8-byte little-endian footer length and a 4-byte CRC, 20 bytes together.
  if (trailer.size() != kTextV4TrailerBytes ||
      std::memcmp(trailer.data(), kTextV4EndMarker.data(), 8) != 0) {
    return std::unexpected(fault("text v4 trailer magic/length mismatch"));
  }
  return std::pair<uint64_t, uint32_t>(load_le<uint64_t>(trailer.data() + 8),
                                       load_le<uint32_t>(trailer.data() + 16));
}

StorageResult<std::shared_ptr<TextV4Segment>> open_text_v4_segment(
    std::shared_ptr<RangeSource> source, uint64_t size, const SearchLsmState& generation,
    const SearchSegmentRef& catalog, const SearchBlockCache& blocks) {
  // 28 is the 8-byte magic plus the 20-byte trailer. A smaller size would make size - 20 wrap or
  // let the two probes overlap.
  if (size < 28) return std::unexpected(fault("text v4 body is too short"));
  const std::array<ByteRange, 2> probes = {ByteRange{0, 8}, ByteRange{size - 20, size}};
  TRY_ASSIGN(const auto heads, source->read_ranges(probes));
  if (heads.size() != 2 || heads[0].size() != 8 || as_view(heads[0]) != kTextV4Magic ||
      heads[1].size() != 20) {
    return std::unexpected(fault("text v4 magic/trailer range probes are malformed"));
  }
  TRY_ASSIGN(const auto trailer, check_text_v4_trailer(ByteView(heads[1].data(), 20)));
  const auto [footer_len, footer_crc] = trailer;
  // The length is bounded before the footer is requested, so a damaged trailer cannot cause an
  // oversized read.
  if (footer_len == 0 || footer_len > kTextV4MaxFooterBytes) {
    return std::unexpected(fault("text v4 footer length is invalid"));
  }
  // Keeps the subtraction below from wrapping. With size 1000 and a footer of 300 bytes, the
  // footer spans 680 to 980 and the trailer 980 to 1000.
  if (footer_len > size - 20) return std::unexpected(fault("text v4 footer starts before object"));
  const uint64_t footer_offset = size - 20 - footer_len;
  TRY_ASSIGN(const SharedBytes footer_bytes, source->read_range(footer_offset, size - 20));
  if (footer_bytes.size() != footer_len) {
    return std::unexpected(range_mismatch("footer", footer_bytes.size(), footer_len));
  }
  const ByteView fb(footer_bytes.data(), footer_bytes.size());
  // The checksum comes before the decoder, which therefore works on the bytes the trailer vouches
  // for.
  if (crc32(fb) != footer_crc) return std::unexpected(fault("text v4 footer checksum mismatch"));
  TRY_ASSIGN(TextV4Footer footer, decode_text_v4_footer(fb));
  TRY(validate_text_v4_footer(footer, footer_offset, generation, catalog));
  // Blocks cached under another footer are not this object's blocks.
  SearchBlockCache bound = blocks.refined(dec(footer_len) + "-" + dec(uint64_t{footer_crc}));
  return std::make_shared<TextV4Segment>(std::move(footer), footer_offset, std::move(source),
                                         std::move(bound));
}

// The identity holds the block's place, both lengths and its CRC but not the raw digest. Two
// references that differ in the digest alone map to the same cache entry.
SearchBlockId text_v4_block_id(const SearchBlockRef& ref) {
  return SearchBlockId{ref.offset, ref.stored_len, ref.raw_len, ref.crc32};
}

namespace {

// Walks the object from the version table to the footer and requires each part to begin exactly
// where the one before it ended. The order is version table, document table, postings region,
// dictionary blocks, filter blocks. A gap, an overlap or a changed order fails.
StorageResult<void> check_layout(const TextV4Footer& f, uint64_t footer_offset) {
  const SearchVersionTableRef& vt = f.binding.version_table;
  // End of the last part accepted so far. For example, a version table at 8 with 92 bytes puts it
  // at 100, where the document table must then start.
  uint64_t cursor;
  if (__builtin_add_overflow(vt.offset, vt.byte_len, &cursor)) {
    return std::unexpected(fault("text v4 version range overflows"));
  }
  const TextV4SectionRef& docs = f.document_table;
  uint64_t docs_len;
  // The table length is derived from the record count and compared with the stored length, so the
  // count can be used later to bound ordinals.
  if (__builtin_mul_overflow(docs.count, kTextV4DocumentRecordBytes, &docs_len)) {
    return std::unexpected(fault("text v4 document table length overflows"));
  }
  if (docs.offset != cursor || docs.length != docs_len || docs.digest == 0) {
    return std::unexpected(fault("text v4 document table reference is inconsistent"));
  }
  if (__builtin_add_overflow(docs.offset, docs.length, &cursor)) {
    return std::unexpected(fault("text v4 document table range overflows"));
  }
  const TextV4SectionRef& post = f.postings_region;
  // The region's length may be zero, but its offset must still fit. The posting blocks inside it
  // are not visible in the footer and are checked when a dictionary block is read.
  if (post.offset != cursor || post.digest == 0) {
    return std::unexpected(fault("text v4 postings region reference is inconsistent"));
  }
  if (__builtin_add_overflow(post.offset, post.length, &cursor)) {
    return std::unexpected(fault("text v4 postings region overflows"));
  }
  if (cursor > footer_offset)
    return std::unexpected(fault("text v4 postings region overlaps footer"));
  for (size_t i = 0; i < f.dictionary.size(); ++i) {
    const TextV4DictionaryBlockRef& d = f.dictionary[i];
    // A block with one term has equal first and last terms, which passes. Between blocks the order
    // must be strict, so a term belongs to at most one block and lookups can search the directory
    // by halves.
    if (d.term_count == 0 || d.first_term.empty() || d.last_term < d.first_term ||
        (i > 0 && !(f.dictionary[i - 1].last_term < d.first_term))) {
      return std::unexpected(fault("text v4 sparse dictionary is not strictly ordered"));
    }
    TRY_ASSIGN(const uint64_t end, block_end(d.block));
    if (!within_wire_limits(d.block)) {
      return std::unexpected(fault("text v4 block reference exceeds wire limits"));
    }
    // Comparing the end with the footer here stops the walk at the first block that runs into it.
    if (d.block.offset != cursor || end > footer_offset) {
      return std::unexpected(fault("text v4 dictionary block ranges are not contiguous"));
    }
    cursor = end;
  }
  for (size_t i = 0; i < f.filters.size(); ++i) {
    const FilterDirectoryEntry& p = f.filters[i];
    if (p.property.empty() || (i > 0 && !(f.filters[i - 1].property < p.property))) {
      return std::unexpected(fault("text v4 filter directory is not strictly ordered"));
    }
    // This also applies the wire limits to the property's blocks, which is why the loop below
    // tests position alone.
    TRY(check_text_v4_filter_directory(p, docs.count));
    // Filter blocks follow the order of the properties, and within a property the order of its
    // values.
    for (const FilterValueRef& v : p.values) {
      TRY_ASSIGN(const uint64_t end, block_end(v.block));
      if (v.block.offset != cursor || end > footer_offset) {
        return std::unexpected(fault("text v4 filter posting block ranges are not contiguous"));
      }
      cursor = end;
    }
  }
  // Equality leaves no unexplained bytes before the footer. With no dictionary blocks and no
  // filters, the postings region itself has to reach it.
  if (cursor != footer_offset) {
    return std::unexpected(fault("text v4 payload blocks do not end at footer"));
  }
  return {};
}

}  // namespace

// Checks identity first, then numbers, then layout. The role in the catalog record decides how the
// footer's counts are read: absolute for a base, signed changes otherwise.
StorageResult<void> validate_text_v4_footer(const TextV4Footer& f, uint64_t footer_offset,
                                            const SearchLsmState& generation,
                                            const SearchSegmentRef& catalog) {
  if (f.footer_version != kTextV4FooterVersion || generation.kind != SearchIndexKind::Text) {
    return std::unexpected(fault("text v4 footer version/generation kind is unsupported"));
  }
  TRY(f.binding.validate_binding(generation, catalog));
  // The magic takes the first 8 bytes, so this fixes the starting point from which check_layout
  // measures the other parts.
  if (f.binding.version_table.offset != 8) {
    return std::unexpected(fault("text v4 version table does not immediately follow magic"));
  }
  TRY_ASSIGN(const uint64_t digest, text_v4_content_digest(f));
  const bool base = catalog.role == SearchSegmentRole::Base;
  // A base holds totals, so a negative value has no meaning there. Refusing it here also keeps the
  // casts to unsigned below from producing huge counts.
  if (base && f.document_count < 0) {
    return std::unexpected(fault("text v4 base document count is negative or exceeds u64"));
  }
  if (base && f.total_length < 0) {
    return std::unexpected(fault("text v4 base total length is negative or exceeds u64"));
  }
  // Gives a count the form the catalog uses for this role, so the whole statistics value can be
  // compared at once. A change of -3 is valid in a delta but was refused above for a base.
  const auto stat = [&](int64_t v) -> SearchStatCount {
    if (base) return SearchStatAbsolute{static_cast<uint64_t>(v)};
    return SearchStatDelta{v};
  };
  std::vector<std::string> names;
  for (const auto& p : f.filters) names.push_back(p.property);
  const SearchSegmentStats expected_stats =
      TextSegmentStats{stat(f.document_count), stat(f.total_length), 0};
  // The property names are compared in order, and the directory's order is checked later in
  // check_layout, so a catalog list that passes both is sorted too.
  bool agrees = digest == catalog.content_xxh3 &&
                f.document_table.count == catalog.live_payload_count &&
                names == catalog.complete_filter_properties && catalog.stats == expected_stats;
  // A base suppresses nothing, so its mutations, its documents and its stored records must be the
  // same number.
  if (base) {
    agrees = agrees && catalog.suppress_count == 0 &&
             catalog.mutation_count == f.document_table.count &&
             static_cast<uint64_t>(f.document_count) == f.document_table.count;
  }
  if (!agrees)
    return std::unexpected(fault("text v4 footer disagrees with segment statistics/content"));
  return check_layout(f, footer_offset);
}

// Checks run from cheap to costly: length, CRC of the stored bytes, limits, decompression, raw
// length, raw digest. The label goes into the error text so that the message tells which kind of
// block failed.
StorageResult<std::vector<uint8_t>> read_text_v4_block(ByteView stored, const SearchBlockRef& ref,
                                                       std::string_view label) {
  if (stored.size() != ref.stored_len) {
    return std::unexpected(range_mismatch(label, stored.size(), ref.stored_len));
  }
  if (crc32(stored) != ref.crc32) {
    return std::unexpected(fault(fill("text v4 {} compressed checksum mismatch", {label})));
  }
  // Must precede decompression, since ref.raw_len is the output bound given to the decompressor.
  if (!within_wire_limits(ref)) {
    return std::unexpected(fault("text v4 block reference exceeds wire limits"));
  }
  auto raw = zstd_decompress_bounded(stored, ref.raw_len);
  if (!raw) {
    return std::unexpected(fault(fill(
        raw.error().no_decoder ? "text v4 {} decoder failed: {}" : "text v4 {} decode failed: {}",
        {label, raw.error().text})));
  }
  if (raw->size() != ref.raw_len) {
    return std::unexpected(range_mismatch(label, raw->size(), ref.raw_len));
  }
  // The CRC covered the compressed bytes; this covers what came out of them, so a wrong
  // decompression result is caught as well.
  if (xxh3_nonzero(ByteView(raw->data(), raw->size())) != ref.digest) {
    return std::unexpected(fault(fill("text v4 {} raw checksum mismatch", {label})));
  }
  // The vector sits inside the expected value, so without the explicit move it would be copied.
  return std::move(*raw);
}

// A block is a 4-byte count, then for each posting an 8-byte ordinal, a 4-byte document length, a
// 4-byte term frequency and that many 4-byte positions. One posting with two positions takes 4 +
// 16 + 8 = 28 bytes.
StorageResult<std::vector<TextV4Posting>> decode_text_v4_posting_block(
    ByteView raw, const PostingBlockMeta& meta) {
  if (raw.size() < 4 || load_le<uint32_t>(raw.data()) != meta.posting_count) {
    return std::unexpected(fault("text v4 posting block header is inconsistent"));
  }
  const auto disagrees = [] {
    return std::unexpected(fault("text v4 posting block disagrees with directory"));
  };
  // The comparison at the end calls front() and back(), which need at least one posting.
  if (meta.posting_count == 0) return disagrees();
  std::vector<TextV4Posting> out;
  // A posting takes at least 16 bytes, so the block's size limits the reservation even when the
  // count is far too large.
  out.reserve(std::min<uint64_t>(meta.posting_count, raw.size() / 16));
  size_t at = 4;
  uint32_t max_tf = 0;
  uint32_t min_length = std::numeric_limits<uint32_t>::max();
  for (uint32_t i = 0; i < meta.posting_count; ++i) {
    // The offset does not pass the end of the block, since the frequency test below bounds each
    // step; the subtraction therefore cannot wrap.
    if (raw.size() - at < 16) return std::unexpected(fault("text v4 posting prefix is truncated"));
    TextV4Posting p;
    p.ordinal = load_le<uint64_t>(raw.data() + at);
    p.document_length = load_le<uint32_t>(raw.data() + at + 8);
    const uint32_t tf = load_le<uint32_t>(raw.data() + at + 12);
    at += 16;
    if (tf == 0 || tf > p.document_length) {
      return std::unexpected(fault("text v4 posting tf/document length is invalid"));
    }
    // Counts whole positions that remain instead of multiplying. With 11 bytes left there is room
    // for 2, so a frequency of 3 fails before the resize.
    if ((raw.size() - at) / 4 < tf) {
      return std::unexpected(fault("text v4 posting positions are truncated"));
    }
    p.positions.resize(tf);
    for (uint32_t j = 0; j < tf; ++j) p.positions[j] = load_le<uint32_t>(raw.data() + at + 4 * j);
    at += 4 * size_t{tf};
    for (uint32_t j = 0; j < tf; ++j) {
      // Positions must rise strictly and stay below the document length. Phrase matching searches
      // them by halves and depends on this order.
      if ((j > 0 && p.positions[j] <= p.positions[j - 1]) || p.positions[j] >= p.document_length) {
        return std::unexpected(fault("text v4 posting positions are inconsistent"));
      }
    }
    // Strictly rising ordinals are what the searches inside a block rely on when they jump past a
    // document.
    if (!out.empty() && p.ordinal <= out.back().ordinal) return disagrees();
    max_tf = std::max(max_tf, tf);
    min_length = std::min(min_length, p.document_length);
    out.push_back(std::move(p));
  }
  // The directory values must match exactly, not merely bound the contents. Block-max search
  // derives score limits from the greatest frequency and the least length before it reads a block,
  // and skips blocks by their first and last ordinals.
  if (at != raw.size() || out.front().ordinal != meta.first_ordinal ||
      out.back().ordinal != meta.last_ordinal || max_tf != meta.max_term_frequency ||
      min_length != meta.min_document_length) {
    return disagrees();
  }
  return out;
}

// Runs when the segment is opened and again before a property's postings are read for a query. It
// compares lengths and counts in the directory without touching the blocks.
StorageResult<void> check_text_v4_filter_directory(const FilterDirectoryEntry& p, uint64_t n) {
  bool ordered = !p.property.empty() && p.row_count == n;
  for (size_t i = 1; ordered && i < p.values.size(); ++i) {
    ordered = p.values[i - 1].value < p.values[i].value;
  }
  if (!ordered) return std::unexpected(fault("text v4 filter directory is inconsistent"));
  for (const FilterValueRef& v : p.values) {
    // A value that no document has may not be listed, and none can have more documents than the
    // table.
    if (v.cardinality == 0 || v.cardinality > n) {
      return std::unexpected(fault("text v4 filter cardinality is inconsistent"));
    }
    if (v.encoding == FilterPostingEncoding::Dense && v.block.raw_len != filter_bitmap_bytes(n)) {
      return std::unexpected(fault("text v4 dense filter posting length is inconsistent"));
    }
    // A 64-bit varint takes at most 10 bytes, so the length rounded up to tens gives the least
    // number of ordinals. A raw length of 21 gives (21 + 9) / 10 = 3, and a cardinality of 2 is
    // refused.
    if (v.encoding == FilterPostingEncoding::Sparse &&
        (v.block.raw_len == 0 || (uint64_t{v.block.raw_len} + 9) / 10 > v.cardinality)) {
      return std::unexpected(fault("text v4 sparse filter posting length is inconsistent"));
    }
    if (!within_wire_limits(v.block)) {
      return std::unexpected(fault("text v4 block reference exceeds wire limits"));
    }
  }
  return {};
}

// Both encodings yield ordinals below n whose number equals the cardinality. A dense posting is a
// bitmap kept as it is; a sparse one is a list of gaps that is summed up here.
StorageResult<FilterOrdinals> decode_text_v4_filter_posting(ByteView raw, uint64_t cardinality,
                                                            FilterPostingEncoding encoding,
                                                            uint64_t n) {
  if (encoding == FilterPostingEncoding::Dense) {
    if (raw.size() != filter_bitmap_bytes(n)) {
      return std::unexpected(fault("text v4 dense filter bitmap length is inconsistent"));
    }
    uint64_t set = 0;
    for (size_t i = 0; i < raw.size(); ++i) set += std::popcount(raw.data()[i]);
    bool tail_clear = true;
    // Bits past the last document must be clear. With n = 70 the last word holds 6 valid bits, so
    // shifting it right by 6 must leave zero. When n is a multiple of 64 there are no spare bits,
    // and a shift by zero would wrongly demand an empty word.
    if (n % 64 != 0 && !raw.empty()) {
      const uint64_t last = load_le<uint64_t>(raw.data() + raw.size() - 8);
      tail_clear = (last >> (n % 64)) == 0;
    }
    if (set != cardinality || !tail_clear) {
      return std::unexpected(fault("text v4 dense filter bitmap/cardinality is inconsistent"));
    }
    return FilterOrdinals::dense(std::vector<uint8_t>(raw.data(), raw.data() + raw.size()));
  }
  const std::span<const uint8_t> bytes(raw.data(), raw.size());
  std::vector<uint64_t> ordinals;
  // An ordinal needs at least one byte, so the block's size caps the reservation.
  ordinals.reserve(std::min<uint64_t>(cardinality, raw.size()));
  size_t pos = 0;
  uint64_t at = 0;
  for (uint64_t k = 0; k < cardinality; ++k) {
    TRY_ASSIGN(const uint64_t v, read_sparse_varint(bytes, pos, kTextV4VarintMessages));
    // The first number is the ordinal itself and the later ones are gaps. The numbers 5, 3, 10
    // stand for ordinals 5, 8 and 18. A gap of zero would repeat an ordinal.
    if (k == 0) {
      at = v;
    } else {
      if (v == 0)
        return std::unexpected(fault("text v4 sparse filter ordinals are not increasing"));
      // Tested before the range check, because a wrapped sum could come out below n.
      if (__builtin_add_overflow(at, v, &at)) {
        return std::unexpected(fault("text v4 filter ordinal overflows"));
      }
    }
    if (at >= n) {
      return std::unexpected(fault("text v4 sparse filter ordinal leaves document table"));
    }
    ordinals.push_back(at);
  }
  if (pos != raw.size()) {
    return std::unexpected(fault("text v4 sparse filter posting has trailing bytes"));
  }
  return FilterOrdinals::sparse(std::move(ordinals));
}

StorageResult<ByteRange> text_v4_document_entry(const TextV4Footer& footer, uint64_t ordinal) {
  if (ordinal >= footer.document_table.count) {
    return std::unexpected(fault("text v4 document ordinal leaves table"));
  }
  uint64_t offset;
  // The last condition leaves room for the record's end, so the addition in the returned range
  // cannot wrap. With 40-byte records, ordinal 3 covers bytes 120 to 160 of the table.
  if (__builtin_mul_overflow(ordinal, kTextV4DocumentRecordBytes, &offset) ||
      __builtin_add_overflow(offset, footer.document_table.offset, &offset) ||
      offset > std::numeric_limits<uint64_t>::max() - kTextV4DocumentRecordBytes) {
    return std::unexpected(fault("text v4 document offset overflows"));
  }
  return ByteRange{offset, offset + kTextV4DocumentRecordBytes};
}

// The result has one record per requested ordinal, repeats included, at the same index. run_search
// pairs records with scores by that index.
StorageResult<std::vector<TextV4DocumentRecord>> read_text_v4_document_records(
    const TextV4Segment& segment, std::span<const uint64_t> ordinals) {
  std::vector<TextV4DocumentRecord> out;
  out.reserve(ordinals.size());
  std::vector<ByteRange> ranges;
  // 1300 ordinals are read as 512, 512 and 276. A failure in a later batch discards the records
  // already decoded.
  for (size_t start = 0; start < ordinals.size(); start += kTextV4DocumentBatch) {
    const size_t n = std::min(kTextV4DocumentBatch, ordinals.size() - start);
    ranges.clear();
    for (size_t i = 0; i < n; ++i) {
      TRY_ASSIGN(const ByteRange r, text_v4_document_entry(segment.footer(), ordinals[start + i]));
      ranges.push_back(r);
    }
    TRY_ASSIGN(const auto buffers, segment.source().read_ranges(ranges));
    if (buffers.size() != n) {
      return std::unexpected(fault("text v4 source returned wrong document record count"));
    }
    for (const SharedBytes& b : buffers) {
      if (b.size() != kTextV4DocumentRecordBytes) {
        return std::unexpected(range_mismatch("document record", b.size(), 40));
      }
      // The last four bytes of a record must be zero.
      if (load_le<uint32_t>(b.data() + 36) != 0) {
        return std::unexpected(fault("text v4 document record is malformed"));
      }
      TextV4DocumentRecord rec = TextV4DocumentRecord::decode(b.data());
      if (rec.lsn == 0) return std::unexpected(fault("text v4 document record uses LSN zero"));
      out.push_back(rec);
    }
  }
  return out;
}

namespace {

// Compares decoded entries with the sparse directory and with the postings region. Blocks that
// pass may be cached, so later lookups use the terms and posting ranges without testing them
// again.
StorageResult<void> check_term_block(const std::vector<TextV4TermEntry>& entries,
                                     const TextV4DictionaryBlockRef& ref, const TextV4Footer& f) {
  const auto disagrees = [] {
    return std::unexpected(fault("text v4 dictionary block disagrees with sparse directory"));
  };
  if (entries.empty() || entries.size() != ref.term_count ||
      entries.front().term != ref.first_term || entries.back().term != ref.last_term) {
    return disagrees();
  }
  // Lookups and prefix expansion search the entries by halves, which needs strict order.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].term < entries[i].term)) return disagrees();
  }
  const uint64_t start = f.postings_region.offset;
  uint64_t end;
  if (__builtin_add_overflow(start, f.postings_region.length, &end)) {
    return std::unexpected(fault("text v4 postings region overflows"));
  }
  const bool delta = f.binding.segment.role == SearchSegmentRole::Delta;
  for (const TextV4TermEntry& e : entries) {
    uint64_t sum = 0;
    for (const PostingBlockMeta& b : e.blocks) sum += b.posting_count;
    bool stats_ok = !e.term.empty() && e.posting_count == sum;
    // Outside a delta, the document frequency is the number of postings. Blocks of 128 and 40
    // postings need both counts to be 168.
    if (!delta) {
      stats_ok = stats_ok && e.df_delta > 0 && static_cast<uint64_t>(e.df_delta) == e.posting_count;
    } else if (e.df_delta == 0) {
      // In a delta the frequency change may be negative, with no postings at all. An entry with
      // neither a change nor postings says nothing and is refused.
      stats_ok = stats_ok && e.posting_count != 0;
    }
    if (!stats_ok) return std::unexpected(fault("text v4 term entry statistics are inconsistent"));
    for (size_t i = 0; i < e.blocks.size(); ++i) {
      const PostingBlockMeta& b = e.blocks[i];
      TRY_ASSIGN(const uint64_t b_end, block_end(b.block));
      bool ok = b.posting_count != 0 && b.max_term_frequency != 0 && b.min_document_length != 0 &&
                b.first_ordinal <= b.last_ordinal && b.block.offset >= start && b_end <= end;
      // A term's blocks lie back to back and cover rising, separate ordinal ranges. Block-max
      // search compares ranges without reading the blocks and depends on it. The sum cannot wrap,
      // since block_end accepted the previous block.
      if (i > 0) {
        const PostingBlockMeta& prev = e.blocks[i - 1];
        ok = ok && prev.block.offset + prev.block.stored_len == b.block.offset &&
             b.first_ordinal > prev.last_ordinal;
      }
      if (!ok) return std::unexpected(fault("text v4 posting directory is inconsistent"));
      if (!within_wire_limits(b.block)) {
        return std::unexpected(fault("text v4 block reference exceeds wire limits"));
      }
    }
    if (!e.blocks.empty() && sum == 0) {
      return std::unexpected(fault("text v4 term live df/block presence is inconsistent"));
    }
  }
  return {};
}

}  // namespace

StorageResult<TextV4TermBlock> read_text_v4_dictionary_block(const TextV4Segment& segment,
                                                             const TextV4DictionaryBlockRef& ref) {
  TRY_ASSIGN(const uint64_t end, block_end(ref.block));
  {
    std::lock_guard lock(segment.cache_mutex_);
    // The offset alone is the key, which is enough within one object because its dictionary blocks
    // do not overlap.
    if (const auto it = segment.cache_.find(ref.block.offset); it != segment.cache_.end()) {
      return it->second;
    }
  }
  // The lock is released by now, so two threads may miss together and both read the block. The
  // later one replaces an equal entry.
  TRY_ASSIGN(const SharedBytes stored, segment.source().read_range(ref.block.offset, end));
  TRY_ASSIGN(
      const std::vector<uint8_t> raw,
      read_text_v4_block(ByteView(stored.data(), stored.size()), ref.block, "dictionary block"));
  if (raw.empty() || raw.size() > kTextV4MaxRawBlockBytes) {
    return std::unexpected(fault("text v4 dictionary block length is invalid"));
  }
  WireReader r{ByteView(raw.data(), raw.size())};
  // The lambda gives the TRY macros a function to return from with a wire error, which is then
  // turned into a storage error below.
  auto decoded = [&]() -> WireResult<std::vector<TextV4TermEntry>> {
    TRY_ASSIGN(auto entries, read_wire_list<TextV4TermEntry>(
                                 r, wire_prealloc_cap<TextV4TermEntry>(), TextV4TermEntry::decode));
    TRY(r.finish());
    return entries;
  }();
  if (!decoded) {
    return std::unexpected(fault("text v4 dictionary block decode failed: " + decoded.error()));
  }
  // Must come before the insertion, since a cache hit returns without checking.
  TRY(check_term_block(*decoded, ref, segment.footer()));
  auto block = std::make_shared<const std::vector<TextV4TermEntry>>(std::move(*decoded));
  std::lock_guard lock(segment.cache_mutex_);
  // Emptying the map does not disturb searches that still hold a block, because they share its
  // ownership.
  if (segment.cache_.size() >= kTextV4DictionaryCacheBlocks) segment.cache_.clear();
  segment.cache_[ref.block.offset] = block;
  return TextV4TermBlock(block);
}

// Guards the index for callers that walk the directory by number, then goes through the same cache
// as a lookup by term.
StorageResult<TextV4TermBlock> load_text_v4_dictionary_block(const TextV4Segment& segment,
                                                             uint64_t index) {
  const auto& dictionary = segment.footer().dictionary;
  if (index >= dictionary.size()) {
    return std::unexpected(fault(fill("text v4 dictionary block {} leaves the {}-block directory",
                                      {dec(index), dec(uint64_t{dictionary.size()})})));
  }
  return read_text_v4_dictionary_block(segment, dictionary[index]);
}

}  // namespace tavrin
