/*
 * Turns the parts of a text segment into bytes and back. The tail gives the footer's length, the
 * footer lists dictionary blocks, their entries list posting blocks, and those hold the documents
 * and positions of a term. Footer and dictionary use fixed-width fields through the wire reader
 * and writer, while posting blocks use varints and deltas. Each function works on bytes already in
 * memory and shares no state with the others. Checksums are only carried here, not compared with
 * the data.
 */
#include "storage/sst/text/v3/format.h"

#include <algorithm>
#include <new>

#include "core/binary.h"
#include "core/text_format.h"

namespace tavrin::text_v3 {

namespace {

// Wire readers fail with plain text; this turns it into a storage error that names the part being
// decoded.
StorageError decode_failed(std::string_view label, const std::string& why) {
  return StorageError::invariant(fill("text v3 {} decode failed: {}", {label, why}));
}

StorageError fault(std::string_view message) { return StorageError::invariant(message); }

using VectorWireWriter = BasicWireWriter<std::vector<uint8_t>>;

}  // namespace

// The id takes bytes 0 to 15 and the length, little-endian, bytes 16 to 19; decode() relies on the
// same offsets.
std::array<uint8_t, kDocumentEntryBytes> DocumentTableEntry::encode() const {
  std::array<uint8_t, kDocumentEntryBytes> out{};
  std::copy(node_id.bytes().begin(), node_id.bytes().end(), out.begin());
  store_le<uint32_t>(out.data() + 16, length);
  return out;
}

// Takes a bare pointer and checks no length, so the caller must have 20 readable bytes behind it.
DocumentTableEntry DocumentTableEntry::decode(const uint8_t* bytes) {
  NodeId::Bytes id;
  std::copy(bytes, bytes + 16, id.begin());
  return {NodeId(id), load_le<uint32_t>(bytes + 16)};
}

// The order of the reads is the stored layout: a u64 and three u32, 20 bytes in all.
WireResult<BlockRef> BlockRef::decode(WireReader& r) {
  BlockRef b;
  TRY_ASSIGN(b.offset, r.u64());
  TRY_ASSIGN(b.stored_len, r.u32());
  TRY_ASSIGN(b.raw_len, r.u32());
  TRY_ASSIGN(b.crc32, r.u32());
  return b;
}

WireResult<PostingBlockRef> PostingBlockRef::decode(WireReader& r) {
  PostingBlockRef p;
  TRY_ASSIGN(p.block, BlockRef::decode(r));
  TRY_ASSIGN(p.first_doc, r.u32());
  TRY_ASSIGN(p.last_doc, r.u32());
  TRY_ASSIGN(p.max_tf, r.u32());
  TRY_ASSIGN(p.min_doc_len, r.u32());
  return p;
}

// Has to agree with what decode() reads: an 8-byte term length, the term, a u32 doc_freq, an
// 8-byte list count and the refs. A 5-byte term with two posting blocks takes 8 + 5 + 4 + 8 = 25
// bytes plus two refs.
uint64_t TermEntry::encoded_size() const {
  return 8 + term.size() + 4 + 8 + kPostingBlockRefBytes * posting_blocks.size();
}

WireResult<TermEntry> TermEntry::decode(WireReader& r) {
  TermEntry e;
  TRY_ASSIGN(e.term, r.text());
  TRY_ASSIGN(e.doc_freq, r.u32());
  TRY_ASSIGN(e.posting_blocks,
             (read_wire_list<PostingBlockRef>(r, kMaxPreallocPostingRefs, [](WireReader& w) {
               return PostingBlockRef::decode(w);
             })));
  return e;
}

WireResult<DictionaryBlockRef> DictionaryBlockRef::decode(WireReader& r) {
  DictionaryBlockRef d;
  TRY_ASSIGN(d.first_term, r.text());
  TRY_ASSIGN(d.last_term, r.text());
  TRY_ASSIGN(d.block, BlockRef::decode(r));
  return d;
}

// Footer length at byte 0, end marker at 8, footer checksum at 16: the offsets
// check_text_v3_trailer reads back.
std::array<uint8_t, kTailBytes> Tail::encode() const {
  std::array<uint8_t, kTailBytes> out{};
  store_le<uint64_t>(out.data(), footer_len);
  std::copy(kEndMarker.begin(), kEndMarker.end(), out.begin() + 8);
  store_le<uint32_t>(out.data() + 16, footer_crc32);
  return out;
}

namespace {

WireResult<Footer> read_footer(ByteView bytes) {
  WireReader r(bytes);
  Footer f;
  // Returned as read: no version is refused here, nor are the counts and offsets below compared
  // with each other.
  TRY_ASSIGN(f.version, r.u16());
  TRY_ASSIGN(f.doc_count, r.u32());
  TRY_ASSIGN(f.total_len, r.u64());
  TRY_ASSIGN(f.doc_table_offset, r.u64());
  TRY_ASSIGN(f.doc_table_len, r.u64());
  TRY_ASSIGN(f.term_count, r.u64());
  TRY_ASSIGN(f.min_node_id, r.node_id());
  TRY_ASSIGN(f.max_node_id, r.node_id());
  TRY_ASSIGN(f.dictionary_blocks, (read_wire_list<DictionaryBlockRef>(
                                      r, kMaxPreallocDirectoryRecords, [](WireReader& w) {
                                        return DictionaryBlockRef::decode(w);
                                      })));
  TRY(r.finish());
  return f;
}

WireResult<std::vector<TermEntry>> read_dictionary_block(ByteView raw) {
  WireReader r(raw);
  TRY_ASSIGN(auto entries,
             (read_wire_list<TermEntry>(r, kMaxPreallocTermEntries,
                                        [](WireReader& w) { return TermEntry::decode(w); })));
  TRY(r.finish());
  return entries;
}

}  // namespace

StorageResult<Footer> decode_text_v3_footer(ByteView bytes) {
  auto f = read_footer(bytes);
  if (!f) return std::unexpected(decode_failed("footer", f.error()));
  // The two result types differ in their error, so the value is moved across; without the move its
  // block list would be copied.
  return std::move(*f);
}

std::vector<uint8_t> encode_text_v3_footer(const Footer& footer) {
  std::vector<uint8_t> out;
  VectorWireWriter w(out);
  footer.encode(w);
  return out;
}

StorageResult<Tail> check_text_v3_trailer(ByteView bytes) {
  // The fixed offsets read below are only in bounds once the size is exact, so this comes first.
  if (bytes.size() != kTailBytes) {
    return std::unexpected(fault(fill("text v3 {} range returned {} bytes, expected {}",
                                      {"trailer", dec(uint64_t{bytes.size()}), dec(kTailBytes)})));
  }
  if (!std::equal(kEndMarker.begin(), kEndMarker.end(), bytes.data() + 8)) {
    return std::unexpected(fault("text v3 trailer magic mismatch"));
  }
  return Tail{load_le<uint64_t>(bytes.data()), load_le<uint32_t>(bytes.data() + 16)};
}

StorageResult<std::vector<TermEntry>> decode_text_v3_dictionary_block(ByteView raw) {
  auto entries = read_dictionary_block(raw);
  if (!entries) return std::unexpected(decode_failed("dictionary block", entries.error()));
  return std::move(*entries);
}

// Entries are written in the order given; sorting them is up to the caller.
std::vector<uint8_t> encode_text_v3_dictionary_block(std::span<const TermEntry> entries) {
  std::vector<uint8_t> out;
  VectorWireWriter w(out);
  w.count(entries.size());
  for (const auto& e : entries) e.encode(w);
  return out;
}

namespace {

// Reads one varint at `pos` and refuses what a u32 can't hold: 4294967295 passes, 4294967296 fails
// instead of being cut to 0.
StorageResult<uint32_t> read_u32_field(ByteView raw, size_t& pos, std::string_view label) {
  TRY_ASSIGN(uint64_t v,
             read_sparse_varint(std::span(raw.data(), raw.size()), pos, kVarintMessages));
  if (v > UINT32_MAX) return std::unexpected(fault(fill("text v3 {} exceeds u32", {label})));
  return static_cast<uint32_t>(v);
}

}  // namespace

// `doc_count` is the exclusive upper bound for ordinals. Documents and positions are stored as
// gaps after the first, so ordinals 5, 9, 12 are read from 5, 4, 3. A count of zero gives an empty
// list.
StorageResult<std::vector<Posting>> decode_text_v3_posting_block(ByteView raw, uint64_t doc_count) {
  const std::span<const uint8_t> bytes(raw.data(), raw.size());
  size_t pos = 0;
  TRY_ASSIGN(uint64_t n, read_sparse_varint(bytes, pos, kVarintMessages));
  // Checked before the reserve, so a damaged count can't ask for a huge allocation.
  if (n > kPostingsPerBlock) {
    return std::unexpected(fault(fill("text v3 posting block has {} records, limit is {}",
                                      {dec(n), dec(kPostingsPerBlock)})));
  }
  std::vector<Posting> postings;
  postings.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    Posting p;
    TRY_ASSIGN(uint32_t delta, read_u32_field(raw, pos, "document delta"));
    // Summed in 64 bits so that an overflow shows: 4294967295 + 1 would wrap to ordinal 0 in a
    // u32.
    uint64_t ordinal = delta;
    if (i > 0) {
      ordinal += postings.back().document;
      if (ordinal > UINT32_MAX) return std::unexpected(fault("text v3 document delta overflows"));
    }
    // A zero delta is valid only in the first record, where it means ordinal 0; later it would
    // repeat a document. Ordinals are thus strictly ascending.
    if (ordinal >= doc_count || (i > 0 && delta == 0)) {
      return std::unexpected(fault("text v3 posting document ordinal is invalid"));
    }
    p.document = static_cast<uint32_t>(ordinal);
    TRY_ASSIGN(p.term_frequency, read_u32_field(raw, pos, "term frequency"));
    TRY_ASSIGN(p.document_length, read_u32_field(raw, pos, "document length"));
    TRY_ASSIGN(uint64_t count, read_sparse_varint(bytes, pos, kVarintMessages));
    // The position count repeats the term frequency and must match it. Positions are distinct and
    // below the document length, so there can't be more of them than that length.
    if (count != p.term_frequency || p.term_frequency == 0 ||
        p.term_frequency > p.document_length) {
      return std::unexpected(fault("text v3 term frequency/position count is invalid"));
    }
    // Every position takes at least one byte.
    if (raw.size() - pos < count) {
      return std::unexpected(fault("text v3 position count exceeds the remaining posting payload"));
    }
    // A position can take one byte stored but four in memory, so the reserve may still fail; that
    // is reported as a storage error too.
    try {
      p.positions.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc& e) {
      return std::unexpected(fault(
          fill("text v3 position allocation for {} entries failed: {}", {dec(count), e.what()})));
    }
    uint64_t previous = 0;
    for (uint64_t k = 0; k < count; ++k) {
      TRY_ASSIGN(uint32_t d, read_u32_field(raw, pos, "position delta"));
      uint64_t position = d;
      if (k > 0) {
        position += previous;
        if (position > UINT32_MAX)
          return std::unexpected(fault("text v3 position delta overflows"));
      }
      // The same rule as for ordinals: strictly ascending, with a zero delta only for position 0
      // at the start.
      if (position >= p.document_length || (k > 0 && d == 0)) {
        return std::unexpected(fault("text v3 posting positions are invalid"));
      }
      p.positions.push_back(static_cast<uint32_t>(position));
      previous = position;
    }
    postings.push_back(std::move(p));
  }
  // Leftover bytes mean the record count and the payload disagree.
  if (pos != raw.size()) return std::unexpected(fault("text v3 posting block has trailing bytes"));
  return postings;
}

// Checks nothing: documents and positions must be strictly ascending, and positions as many as the
// term frequency, or the decoder refuses the block. Document 5 with frequency 2, length 10 and
// positions 3 and 7 is written as 1, 5, 2, 10, 2, 3, 4, the leading 1 being the record count.
std::vector<uint8_t> encode_text_v3_posting_block(std::span<const Posting> postings) {
  std::vector<uint8_t> out;
  append_varint(out, postings.size());
  uint32_t previous_doc = 0;
  for (size_t i = 0; i < postings.size(); ++i) {
    const Posting& p = postings[i];
    append_varint(out, i == 0 ? p.document : p.document - previous_doc);
    append_varint(out, p.term_frequency);
    append_varint(out, p.document_length);
    append_varint(out, p.positions.size());
    // Starts over for each posting, as positions are relative only within their own document.
    uint32_t previous_pos = 0;
    for (size_t k = 0; k < p.positions.size(); ++k) {
      append_varint(out, k == 0 ? p.positions[k] : p.positions[k] - previous_pos);
      previous_pos = p.positions[k];
    }
    previous_doc = p.document;
  }
  return out;
}

}  // namespace tavrin::text_v3
