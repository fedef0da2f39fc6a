/*
 * Opens a segment and turns single stored blocks into checked entries on demand. Opening works
 * from the outside in: the tail gives the footer's place and checksum, and the footer gives the
 * dictionary directory. A term lookup then picks one directory record by binary search and loads
 * that block through the search's own map, the segment's block cache and last the range source.
 * Read bytes pass length, CRC, decompression and decoding checks before their entries are compared
 * with the directory record. The order checks are what make the binary searches valid, so neither
 * can change alone. Posting blocks get the same building blocks here, but their loading is left to
 * the caller.
 */
#include "storage/sst/text/v3/reader.h"

#include <algorithm>

#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/sst/search_delta/zstd_block.h"

namespace tavrin::text_v3 {

namespace {

StorageError fault(std::string_view message) { return StorageError::invariant(message); }

// The arguments are views, often of temporary strings made by dec(). Those live until the end of
// the full expression, so the message must be built within the same expression and the list must
// not be stored.
StorageError fault(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(tmpl, args));
}

// offset + length, or the overflow error every block range shares.
StorageResult<uint64_t> block_end(const BlockRef& ref) {
  uint64_t end;
  // The offset is a free 64-bit value, so a plain sum could wrap and look harmless: offset 2^64 -
  // 4 with stored_len 10 would give 6, which passes a test against data_end. The end returned is
  // exclusive.
  if (__builtin_add_overflow(ref.offset, uint64_t{ref.stored_len}, &end)) {
    return std::unexpected(fault("text v3 block range overflows u64"));
  }
  return end;
}

}  // namespace

// Also used for the size of decompressed data, so a short read and a wrong raw length are reported
// in the same form.
StorageResult<void> expect_probe_length(uint64_t got, uint64_t expected, std::string_view label) {
  if (got == expected) return {};
  return std::unexpected(
      fault("text v3 {} range returned {} bytes, expected {}", {label, dec(got), dec(expected)}));
}

uint64_t text_v3_footer_decode_bound(uint64_t footer_len) {
  // An empty directory record: two u64 term lengths and a BlockRef.
  constexpr uint64_t kMinRecordBytes = 16 + kBlockRefBytes;
  // The division rounds down and the extra one makes up for it: 100 bytes give 100 / 36 + 1 = 3
  // records. In the sum below, one footer_len stands for the bytes read and two for the term
  // buffers; the factor two on records allows for vector growth.
  const uint64_t records = footer_len / kMinRecordBytes + 1;
  // footer_len is at most kMaxFooterBytes here, so nothing overflows.
  return 3 * footer_len + 2 * records * sizeof(DictionaryBlockRef);
}

StorageResult<TextV3Segment> open_text_v3_segment(std::shared_ptr<RangeSource> source,
                                                  uint64_t object_length, SearchWorkspacePool* pool,
                                                  const SearchBlockCache& blocks) {
  // At least 28 bytes keeps the subtraction below from wrapping and the two probes from
  // overlapping. At exactly 28 they are [0, 8) and [8, 28), and the footer length checks then
  // refuse the object.
  if (object_length < kMagicBytes + kTailBytes) {
    return std::unexpected(fault("text v3 body too short"));
  }
  const ByteRange probes[2] = {{0, kMagicBytes}, {object_length - kTailBytes, object_length}};
  TRY_ASSIGN(auto buffers, source->read_ranges(probes));
  if (buffers.size() != 2) {
    return std::unexpected(fault("text v3 range source returned the wrong probe count"));
  }
  if (buffers[0].view() != kMagic) return std::unexpected(fault("text v3 magic mismatch"));
  TRY_ASSIGN(const Tail tail, check_text_v3_trailer(ByteView(buffers[1].span())));
  // The length comes straight from the object, so it is capped before it sizes the reservation or
  // the read. The cap is also what the overflow argument in text_v3_footer_decode_bound rests on.
  if (tail.footer_len < 1 || tail.footer_len > kMaxFooterBytes) {
    return std::unexpected(fault("text v3 footer length {} is invalid", {dec(tail.footer_len)}));
  }
  const uint64_t before_tail = object_length - kTailBytes;
  // Must precede the subtraction below, which would wrap for a footer longer than the object. With
  // 1000 bytes and a footer of 200, before_tail is 980 and footer_start is 780.
  if (tail.footer_len > before_tail) {
    return std::unexpected(fault("text v3 footer starts before the object"));
  }
  const uint64_t footer_start = before_tail - tail.footer_len;
  if (footer_start < kMagicBytes)
    return std::unexpected(fault("text v3 footer overlaps the header"));
  // Declared outside the branch so that the reservation lasts through the read, the decoding and
  // the validation. Inside the branch it would end before the memory it covers is used. Without a
  // pool the lease stays empty and nothing is charged.
  SearchWorkspaceLease lease;
  if (pool) {
    TRY_ASSIGN(lease,
               pool->acquire(kFooterWorkspaceLabel, text_v3_footer_decode_bound(tail.footer_len)));
  }
  TRY_ASSIGN(auto footer_bytes, source->read_range(footer_start, before_tail));
  TRY(expect_probe_length(footer_bytes.size(), tail.footer_len, "footer"));
  // Checked before decoding, so damaged bytes are reported as a checksum mismatch and not as some
  // decoding error further on.
  if (crc32(ByteView(footer_bytes.span())) != tail.footer_crc32) {
    return std::unexpected(fault("text v3 footer checksum mismatch"));
  }
  TRY_ASSIGN(Footer footer, decode_text_v3_footer(ByteView(footer_bytes.span())));
  TRY(validate_text_v3_footer(footer, footer_start));
  // Blocks cached under another footer are not this object's blocks.
  SearchBlockCache bound =
      blocks.refined(dec(tail.footer_len) + "-" + dec(uint64_t{tail.footer_crc32}));
  // footer_start is stored as data_end, the limit that later block checks are measured against.
  return TextV3Segment{std::move(footer), footer_start, std::move(source), std::move(bound)};
}

StorageResult<void> validate_text_v3_footer(const Footer& footer, uint64_t data_end) {
  if (footer.version != kVersion) {
    return std::unexpected(
        fault("text v3 footer version {} is unsupported", {dec(uint64_t{footer.version})}));
  }
  if (footer.doc_count == 0) {
    return std::unexpected(fault("text v3 non-empty object declares zero documents"));
  }
  // NodeIds order as unsigned big-endian numbers, which is their byte order.
  if (footer.max_node_id < footer.min_node_id) {
    return std::unexpected(fault("text v3 NodeId bounds are reversed"));
  }
  if (footer.doc_table_offset != kMagicBytes) {
    return std::unexpected(fault("text v3 document table must immediately follow the magic"));
  }
  // The length is fully determined by doc_count, so the stored one must agree exactly: 3 documents
  // need 60 bytes, and the table then ends at 68.
  const uint64_t table_len = kDocumentEntryBytes * footer.doc_count;  // below 2^37
  if (footer.doc_table_len != table_len) {
    return std::unexpected(fault("text v3 document table length {}, expected {}",
                                 {dec(footer.doc_table_len), dec(table_len)}));
  }
  const uint64_t table_end = kMagicBytes + table_len;
  if (table_end > data_end) {
    return std::unexpected(fault("text v3 document table overlaps the footer"));
  }
  const auto& directory = footer.dictionary_blocks;
  // Together with the next test this makes the directory empty exactly when term_count is zero.
  if (footer.term_count > 0 && directory.empty()) {
    return std::unexpected(fault("text v3 non-empty vocabulary has no dictionary"));
  }
  if (footer.term_count == 0 && !directory.empty()) {
    return std::unexpected(fault("text v3 empty vocabulary has dictionary blocks"));
  }
  // Starting at the table's end keeps the first block out of the document table, which
  // check_text_v3_block_ref does not do, since it only asks for offset 8 or more. With a table
  // ending at 68, a block at 60 passes that check and fails here. Gaps are allowed, as posting
  // blocks lie before the dictionary.
  uint64_t previous_end = table_end;
  for (size_t i = 0; i < directory.size(); ++i) {
    const DictionaryBlockRef& d = directory[i];
    // A block of one term has equal first and last terms, so only a reversed pair is refused.
    // Between blocks the order is strict, so a term belongs to at most one block;
    // first_dictionary_block_ending_at_or_after needs this order for its binary search.
    if (d.first_term.empty() || d.last_term < d.first_term ||
        (i > 0 && !(directory[i - 1].last_term < d.first_term))) {
      return std::unexpected(fault("text v3 dictionary directory is not strictly sorted"));
    }
    TRY(check_text_v3_block_ref(d.block, data_end, "dictionary"));
    if (d.block.offset < previous_end) {
      return std::unexpected(fault("text v3 dictionary blocks overlap or are out of order"));
    }
    TRY_ASSIGN(previous_end, block_end(d.block));
  }
  return {};
}

StorageResult<void> check_text_v3_block_ref(const BlockRef& ref, uint64_t data_end,
                                            std::string_view label) {
  if (ref.stored_len < 1 || ref.stored_len > kMaxStoredBlockBytes || ref.raw_len < 1 ||
      ref.raw_len > kMaxRawBlockBytes) {
    return std::unexpected(fault("text v3 {} block lengths are invalid", {label}));
  }
  TRY_ASSIGN(const uint64_t end, block_end(ref));
  // The end is exclusive, so a block may finish exactly at data_end.
  if (ref.offset < kMagicBytes || end > data_end) {
    return std::unexpected(fault("text v3 {} block is outside the data section", {label}));
  }
  return {};
}

StorageResult<std::vector<uint8_t>> decode_text_v3_block(ByteView stored, const BlockRef& ref,
                                                         std::string_view label,
                                                         const SearchWorkspaceLease& charge) {
  TRY(expect_probe_length(stored.size(), ref.stored_len, label));
  if (crc32(stored) != ref.crc32) {
    return std::unexpected(fault("text v3 {} block checksum mismatch", {label}));
  }
  // load_block does not repeat check_text_v3_block_ref before coming here, so the limit is
  // enforced here as well.
  if (ref.raw_len > kMaxRawBlockBytes) {
    return std::unexpected(fault("text v3 {} raw block length exceeds the format limit", {label}));
  }
  // A CRC is no proof against a crafted block: a few KiB of zstd can expand
  // to the format's limit. Only what the reservation holds may be sized.
  const uint64_t needed = uint64_t{ref.raw_len} + 1;
  // A raw_len of 1000 needs a lease of at least 1001 bytes. The lease is only compared, not
  // reduced, so a caller that keeps several decoded blocks alive has to account for their sum
  // itself.
  if (needed > charge.bytes())
    return std::unexpected(
        StorageError::query_workspace_exceeded(kBlockWorkspaceLabel, needed, charge.bytes()));
  auto raw = zstd_decompress_bounded(stored, ref.raw_len);
  if (!raw) {
    return std::unexpected(fault("text v3 {} decompression failed: {}", {label, raw.error().text}));
  }
  // The CRC covers the stored bytes, not the claimed raw length. The bound passed to the
  // decompressor only limits the output from above, so a shorter result has to be caught here.
  TRY(expect_probe_length(raw->size(), ref.raw_len, "decompressed block"));
  return std::move(*raw);
}

StorageResult<std::vector<uint8_t>> read_text_v3_block(ByteView object, uint64_t data_end,
                                                       const BlockRef& ref, std::string_view label,
                                                       const SearchWorkspaceLease& charge) {
  // Success also proves that offset + stored_len fits in 64 bits, which the plain addition below
  // relies on.
  TRY(check_text_v3_block_ref(ref, data_end, label));
  // The caller's data end lies inside the object it holds; check anyway, the
  // slice below must not pass the buffer.
  if (ref.offset + ref.stored_len > object.size()) {
    return std::unexpected(fault("text v3 {} block is outside the data section", {label}));
  }
  return decode_text_v3_block(object.subview(ref.offset, ref.stored_len), ref, label, charge);
}

StorageResult<void> check_text_v3_dictionary_block(std::span<const TermEntry> entries,
                                                   const DictionaryBlockRef& ref,
                                                   uint64_t doc_count, uint64_t data_end) {
  // The empty case must be refused first, because front() and back() below are undefined on an
  // empty span.
  if (entries.empty() || entries.size() > kTermsPerDictionaryBlock) {
    return std::unexpected(fault("text v3 dictionary block entry count is invalid"));
  }
  // Matching ends plus strictly ascending neighbours place every term within the range the
  // directory promises. lookup depends on both: on the range to choose the block, on the order to
  // search inside it.
  bool ordered = entries.front().term == ref.first_term && entries.back().term == ref.last_term;
  for (size_t i = 1; ordered && i < entries.size(); ++i) {
    ordered = entries[i - 1].term < entries[i].term;
  }
  if (!ordered) return std::unexpected(fault("text v3 dictionary block bounds/order mismatch"));
  for (const TermEntry& e : entries) {
    if (e.term.empty() || e.doc_freq < 1 || e.doc_freq > doc_count) {
      return std::unexpected(fault("text v3 dictionary term metadata is invalid"));
    }
    if (e.posting_blocks.empty()) {
      return std::unexpected(
          fault("text v3 term block count cannot contain its document frequency"));
    }
    for (size_t b = 0; b < e.posting_blocks.size(); ++b) {
      const PostingBlockRef& p = e.posting_blocks[b];
      TRY(check_text_v3_block_ref(p.block, data_end, "posting"));
      // Document ranges of one term's blocks must ascend without sharing an ordinal: after a block
      // with last_doc 40, the next may start at 41 at the earliest.
      if (p.first_doc > p.last_doc || p.last_doc >= doc_count || p.max_tf == 0 ||
          p.min_doc_len == 0 || (b > 0 && p.first_doc <= e.posting_blocks[b - 1].last_doc)) {
        return std::unexpected(fault("text v3 posting block metadata is invalid"));
      }
    }
    // Each block holds at most 256 postings, so a doc_freq of 600 needs three blocks, as two hold
    // only 512. The product is taken in 64 bits.
    if (e.doc_freq > uint64_t{kPostingsPerBlock} * e.posting_blocks.size()) {
      return std::unexpected(
          fault("text v3 term block count cannot contain its document frequency"));
    }
  }
  return {};
}

// Reads the first and last postings as the lowest and highest ordinals, so the postings must be in
// ascending document order.
StorageResult<void> check_text_v3_posting_block_meta(std::span<const Posting> postings,
                                                     const PostingBlockRef& ref) {
  if (postings.empty()) return std::unexpected(fault("text v3 posting block is empty"));
  uint32_t max_tf = 0;
  // Starts at the largest value so that the first posting replaces it. The two extremes may come
  // from different postings: frequencies 3 and 1 with lengths 50 and 20 give max_tf 3 and min_len
  // 20.
  uint32_t min_len = UINT32_MAX;
  for (const Posting& p : postings) {
    max_tf = std::max(max_tf, p.term_frequency);
    min_len = std::min(min_len, p.document_length);
  }
  if (postings.front().document != ref.first_doc || postings.back().document != ref.last_doc ||
      max_tf != ref.max_tf || min_len != ref.min_doc_len) {
    return std::unexpected(fault("text v3 posting block metadata does not match its payload"));
  }
  return {};
}

SearchBlockId text_v3_block_id(const BlockRef& ref) {
  return SearchBlockId{ref.offset, ref.stored_len, ref.raw_len, ref.crc32};
}

// Counts capacity, not size, because unused room is held too. Short strings kept inside the string
// object are counted twice, so the figure is an estimate.
uint64_t text_v3_entries_bytes(const std::vector<TermEntry>& entries) {
  uint64_t bytes = sizeof(entries) + entries.capacity() * sizeof(TermEntry);
  for (const TermEntry& e : entries) {
    bytes += e.term.capacity() + e.posting_blocks.capacity() * sizeof(PostingBlockRef);
  }
  return bytes;
}

uint64_t text_v3_postings_bytes(const std::vector<Posting>& postings) {
  uint64_t bytes = sizeof(postings) + postings.capacity() * sizeof(Posting);
  for (const Posting& p : postings) bytes += p.positions.capacity() * sizeof(uint32_t);
  return bytes;
}

// The comparison is greater-or-equal, so duplicates count as a violation: {1, 3, 3} gives true and
// {1, 3, 7} gives false. Empty and single-element input gives false.
bool has_non_increasing_pair(std::span<const uint64_t> values) {
  return std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) != values.end();
}

bool has_non_increasing_string_pair(std::span<const std::string> values) {
  return std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) != values.end();
}

// Needs last terms in ascending order, as validate_text_v3_footer ensures. With last terms "f",
// "m" and "t", the keys "g" and "m" both give 1, and "z" gives 3. The result does not say that the
// block holds the key, which may fall in the gap before its first term.
size_t first_dictionary_block_ending_at_or_after(const Footer& footer, std::string_view key) {
  const auto& d = footer.dictionary_blocks;
  const auto it = std::partition_point(
      d.begin(), d.end(), [&](const DictionaryBlockRef& r) { return r.last_term < key; });
  return static_cast<size_t>(it - d.begin());
}

// A failure at any step returns before the block enters either cache, so a later call for the same
// index tries again.
StorageResult<TextV3Dictionary::Block> TextV3Dictionary::load_block(size_t index) {
  if (const auto it = cache_.find(index); it != cache_.end()) return it->second;
  const Footer& footer = segment_->footer;
  if (index >= footer.dictionary_blocks.size()) {
    return std::unexpected(fault("text v3 dictionary block {} is absent", {dec(uint64_t{index})}));
  }
  const DictionaryBlockRef& ref = footer.dictionary_blocks[index];
  const SearchBlockId id = text_v3_block_id(ref.block);
  // A cached block passed the checks below against this very reference.
  if (Block cached = segment_->blocks.find<std::vector<TermEntry>>(id)) {
    // Kept in the search's own map too, so later calls skip the shared cache and blocks_loaded
    // counts this block.
    cache_.emplace(index, cached);
    return cached;
  }
  TRY_ASSIGN(const uint64_t end, block_end(ref.block));
  if (end > segment_->data_end) {
    return std::unexpected(fault("text v3 {} block overlaps the footer", {"dictionary"}));
  }
  TRY_ASSIGN(const SharedBytes stored, segment_->source->read_range(ref.block.offset, end));
  TRY_ASSIGN(const auto raw,
             decode_text_v3_block(ByteView(stored.span()), ref.block, "dictionary", *charge_));
  TRY_ASSIGN(auto entries, decode_text_v3_dictionary_block(ByteView(raw)));
  // Must come before the offer below: other searches take cached blocks without checking them
  // again.
  TRY(check_text_v3_dictionary_block(entries, ref, footer.doc_count, segment_->data_end));
  // Measured before the move, which leaves the entries vector without its contents.
  const uint64_t bytes = text_v3_entries_bytes(entries);
  auto block = std::make_shared<const std::vector<TermEntry>>(std::move(entries));
  segment_->blocks.offer(id, block, bytes);
  cache_.emplace(index, block);
  return block;
}

StorageResult<std::optional<TermEntry>> TextV3Dictionary::lookup(std::string_view term) {
  const Footer& footer = segment_->footer;
  const size_t index = first_dictionary_block_ending_at_or_after(footer, term);
  // A term in the gap between two blocks is answered without any read. With blocks "a".."f" and
  // "m".."t", the term "h" selects the second, whose first term is already greater. Absence is a
  // successful empty result, not an error.
  if (index == footer.dictionary_blocks.size() ||
      std::string_view(footer.dictionary_blocks[index].first_term) > term) {
    return std::optional<TermEntry>();
  }
  TRY_ASSIGN(const Block block, load_block(index));
  const auto it =
      std::lower_bound(block->begin(), block->end(), term,
                       [](const TermEntry& e, std::string_view t) { return e.term < t; });
  if (it == block->end() || it->term != term) return std::optional<TermEntry>();
  // Copies the entry with its whole list of posting block references, so the result stays valid
  // after this dictionary is gone.
  return std::optional<TermEntry>(*it);
}

}  // namespace tavrin::text_v3
