/*
 * Reads back the whole content of a text v4 source and compares it with what its footer and
 * version table claim. The version table is scrubbed first, then documents are matched against it,
 * then postings and filter postings are decoded block by block. Documents and posting metadata are
 * hashed as they stream by and compared with the footer's digests at the end, so memory stays at a
 * batch or block rather than the full object. The first mismatch ends the check with an error.
 */
#include "storage/search/compaction/verify_text_v4.h"

#include <algorithm>
#include <vector>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

namespace m = verify_text_msg;

StorageError inv(std::string_view text) { return StorageError::invariant(text); }

StorageResult<SharedBytes> read_block(RangeSource& source, const SearchBlockRef& block) {
  uint64_t end;
  // A wrapped end would describe a range unrelated to the block, so the sum is checked before any
  // read.
  if (__builtin_add_overflow(block.offset, uint64_t{block.stored_len}, &end)) {
    return std::unexpected(inv("text v4 block range overflows"));
  }
  return source.read_range(block.offset, end);
}

StorageResult<void> verify_documents(const DeltaRunSource& src) {
  const TextV4Footer& footer = src.text->footer();
  const uint64_t n = footer.document_table.count;
  Xxh3Hasher digest;
  uint64_t total_length = 0;
  std::optional<NodeId> previous;
  std::vector<ByteRange> ranges;
  std::vector<TextV4DocumentRecord> records;
  std::vector<NodeId> ids;
  for (uint64_t first = 0; first < n; first += kTextV4DocumentBatch) {
    // The last batch is shorter when `n` is not a multiple of the batch size.
    const uint64_t count = std::min<uint64_t>(kTextV4DocumentBatch, n - first);
    ranges.clear();
    for (uint64_t i = 0; i < count; ++i) {
      TRY_ASSIGN(const ByteRange r, text_v4_document_entry(footer, first + i));
      ranges.push_back(r);
    }
    TRY_ASSIGN(const auto buffers, src.source->read_ranges(ranges));
    // Buffers, records, ids and version slots are matched by index below, so a missing buffer
    // would shift every later comparison.
    if (buffers.size() != count) return std::unexpected(inv(m::kScrubCount));
    records.clear();
    ids.clear();
    for (const SharedBytes& b : buffers) {
      if (b.size() != kTextV4DocumentRecordBytes) {
        return std::unexpected(inv(fill("text v4 {} range returned {} bytes, expected {}",
                                        {"document record", dec(uint64_t{b.size()}), "40"})));
      }
      // Fed in ordinal order over all batches; the digest therefore does not depend on the batch
      // size.
      digest.update(ByteView(b.data(), b.size()));
      // Bytes 36 to 39 of the 40-byte record must be zero.
      if (load_le<uint32_t>(b.data() + 36) != 0) {
        return std::unexpected(inv("text v4 document record is malformed"));
      }
      const TextV4DocumentRecord rec = TextV4DocumentRecord::decode(b.data());
      if (rec.lsn == 0) return std::unexpected(inv("text v4 document record uses LSN zero"));
      // `previous` outlives the batch, so a repeated or descending NodeId is also caught where two
      // batches meet.
      if (previous && !(*previous < rec.node_id)) return std::unexpected(inv(m::kNotSorted));
      previous = rec.node_id;
      if (__builtin_add_overflow(total_length, uint64_t{rec.document_length}, &total_length)) {
        return std::unexpected(inv(m::kLengthOverflow));
      }
      records.push_back(rec);
      ids.push_back(rec.node_id);
    }
    TRY_ASSIGN(const SearchVersionSlots versions, load_version_table(src.version_table, ids));
    for (uint64_t i = 0; i < count; ++i) {
      if (!versions[i]) return std::unexpected(inv(m::kNoVersion));
      const SearchVersionRecord& v = *versions[i];
      const TextV4DocumentRecord& d = records[i];
      // Liveness is tested first, since a suppression has no document ordinal. The ordinal must be
      // the record's position in the whole table, not in the batch: record `i` = 5 of the first
      // batch needs ordinal 5.
      if (!v.operation.is_live() || v.node_id != d.node_id || v.lsn != d.lsn ||
          v.payload_fingerprint != d.payload_fingerprint || v.operation.ordinal != first + i) {
        return std::unexpected(inv(m::kDisagrees));
      }
    }
  }
  // Can only be judged after the last record; an empty table skips the loop and compares the
  // digest of no bytes.
  if (digest.nonzero_digest() != footer.document_table.digest) {
    return std::unexpected(inv(m::kTableChecksum));
  }
  // Only a Base segment's total is compared with the summed lengths. The negative case is ruled
  // out before the cast, which would turn it into a huge unsigned number.
  if (footer.binding.segment.role == SearchSegmentRole::Base &&
      (footer.total_length < 0 || static_cast<uint64_t>(footer.total_length) != total_length)) {
    return std::unexpected(inv(m::kBaseLength));
  }
  return {};
}

StorageResult<void> verify_postings(const DeltaRunSource& src) {
  const TextV4Segment& segment = *src.text;
  const TextV4Footer& footer = segment.footer();
  Xxh3Hasher digest;
  // The region digest starts with the domain bytes and then covers the encoded block metadata in
  // dictionary order. The posting bytes themselves are not hashed into it; they are read and
  // decoded below.
  digest.update(ByteView(kTextV4PostingsRegionDomain));
  uint64_t blocks = 0;
  std::optional<std::string> previous;
  std::string encoded;
  for (const TextV4DictionaryBlockRef& ref : footer.dictionary) {
    TRY_ASSIGN(const TextV4TermBlock entries, read_text_v4_dictionary_block(segment, ref));
    for (const TextV4TermEntry& e : *entries) {
      // The order must hold across dictionary blocks too. TermDeltaMerge depends on it: its heap
      // yields ascending terms only if each source does.
      if (previous && !(*previous < e.term)) return std::unexpected(inv(m::kTermsUnsorted));
      uint64_t postings = 0;
      std::optional<uint64_t> last_ordinal;
      for (const PostingBlockMeta& meta : e.blocks) {
        TRY_ASSIGN(const SharedBytes stored, read_block(segment.source(), meta.block));
        TRY_ASSIGN(const std::vector<uint8_t> raw,
                   read_text_v4_block(ByteView(stored.data(), stored.size()), meta.block,
                                      "posting block"));
        TRY_ASSIGN(const auto decoded,
                   decode_text_v4_posting_block(ByteView(raw.data(), raw.size()), meta));
        // Compares neighbouring blocks of one term: if a block ends at ordinal 40, the next must
        // start at 41 or later. `last_ordinal` starts empty for each term.
        if (last_ordinal && decoded.front().ordinal <= *last_ordinal) {
          return std::unexpected(inv(m::kPostingsUnsorted));
        }
        last_ordinal = decoded.back().ordinal;
        if (__builtin_add_overflow(postings, uint64_t{decoded.size()}, &postings)) {
          return std::unexpected(inv(m::kPostingOverflow));
        }
      }
      if (postings != e.posting_count) return std::unexpected(inv(m::kTermCount));
      // A second pass over the same blocks, reached only when the term's posting count agrees.
      // `encoded` is cleared each time so that it holds one block's metadata.
      for (const PostingBlockMeta& meta : e.blocks) {
        encoded.clear();
        WireWriter w(encoded);
        meta.encode(w);
        digest.update(ByteView(encoded));
        ++blocks;
      }
      previous = e.term;
    }
  }
  if (blocks != footer.postings_region.count ||
      digest.nonzero_digest() != footer.postings_region.digest) {
    return std::unexpected(inv(m::kRegionChecksum));
  }
  return {};
}

StorageResult<void> verify_filters(const DeltaRunSource& src) {
  const TextV4Footer& footer = src.text->footer();
  const uint64_t n = footer.document_table.count;
  for (const FilterDirectoryEntry& entry : footer.filters) {
    // The directory entry is checked against the document count before any of its value blocks is
    // read.
    TRY(check_text_v4_filter_directory(entry, n));
    for (const FilterValueRef& v : entry.values) {
      TRY_ASSIGN(const SharedBytes stored, read_block(*src.source, v.block));
      TRY_ASSIGN(const std::vector<uint8_t> raw,
                 read_text_v4_block(ByteView(stored.data(), stored.size()), v.block,
                                    "filter posting block"));
      // The decoded posting is discarded; the call is made for its errors alone, with the
      // cardinality and encoding the directory states.
      TRY(decode_text_v4_filter_posting(ByteView(raw.data(), raw.size()), v.cardinality, v.encoding,
                                        n));
    }
  }
  return {};
}

}  // namespace

StorageResult<void> verify_text_v4_source(const DeltaRunSource& source) {
  // Comes first because verify_documents looks up its versions in this table.
  TRY(scrub_version_table(source.version_table));
  TRY(verify_documents(source));
  TRY(verify_postings(source));
  return verify_filters(source);
}

}  // namespace tavrin
