// Text v3 segment: the base segment of one full-text index. This module owns
// the layout, its constants and every record's encoder and decoder; the
// builder (v3_external) and the reader use nothing else to touch the bytes.
// All integers little-endian; terms compare as unsigned byte strings.
//
// Object of N documents:
//   offset          size     content
//   0               8        magic "TAVRFT03"
//   8               20 x N   document table, NodeId strictly ascending
//   8 + 20N         P        posting blocks: terms ascending, each term's
//                            blocks in document order
//   ...             D        dictionary blocks, terms ascending
//   ...             F        footer
//   end - 20        20       tail
//
// DocumentTableEntry (20): NodeId (16 bytes), u32 document length (tokens).
//
// Posting block: one zstd frame (level 3), raw content:
//   varint n (1..256), then n postings of
//     varint document   first posting: ordinal; later: delta to previous (>= 1)
//     varint term frequency (>= 1)
//     varint document length
//     varint position count (= term frequency)
//     varints positions: first absolute, then deltas (>= 1), all < length
//   Varints are unsigned LEB128. A term's postings are cut into blocks of
//   256; only the last may hold fewer. Raw <= 256 MiB, stored <= 64 MiB.
//
// BlockRef (20): u64 offset, u32 stored_len, u32 raw_len, u32 CRC-32 of the
//   stored bytes.
// PostingBlockRef (36): BlockRef, u32 first_doc, u32 last_doc, u32 max_tf,
//   u32 min_doc_len.
// TermEntry: u64 term length + UTF-8 term, u32 doc_freq (>= 1), u64 block
//   count (>= 1) + that many PostingBlockRef. At most 256 MiB serialised.
// Dictionary block: one zstd frame (level 3), raw content u64 entry count
//   (1..128) + that many TermEntry, terms strictly ascending. Blocks of 128
//   terms; only the last may hold fewer.
// DictionaryBlockRef: first_term (u64 length + bytes), last_term, BlockRef.
// Footer (78 bytes + the directory):
//   u16 version (3), u32 doc_count (>= 1), u64 total_len, u64
//   doc_table_offset (8), u64 doc_table_len (20N), u64 term_count, NodeId
//   min_node_id, NodeId max_node_id, u64 count + DictionaryBlockRef list.
//   1 .. 64 MiB long.
// Tail (20): u64 footer length F, "TFT3END!", u32 CRC-32 of the F footer
//   bytes.
//
// Decoders take untrusted bytes: every count and length is checked against
// what remains before it sizes anything, and list reservations are capped.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "storage/sst/search_delta/filter_ordinals.h"
#include "storage/sst/search_delta/wire.h"
#include "storage/storage_error.h"

namespace tavrin::text_v3 {

inline constexpr std::string_view kMagic = "TAVRFT03";
inline constexpr std::string_view kEndMarker = "TFT3END!";
inline constexpr uint16_t kVersion = 3;
inline constexpr int kZstdLevel = 3;

inline constexpr uint64_t kMagicBytes = 8;
inline constexpr uint64_t kDocumentEntryBytes = 20;
inline constexpr uint64_t kBlockRefBytes = 20;
inline constexpr uint64_t kPostingBlockRefBytes = 36;
inline constexpr uint64_t kTailBytes = 20;
inline constexpr uint64_t kFooterFixedBytes = 78;  // fields 1..8 and the directory count

inline constexpr uint32_t kPostingsPerBlock = 256;
inline constexpr uint64_t kTermsPerDictionaryBlock = 128;
inline constexpr uint64_t kMaxRawBlockBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxStoredBlockBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxTermEntryBytes = uint64_t{256} << 20;
inline constexpr uint64_t kMaxFooterBytes = uint64_t{64} << 20;
// A document ordinal is a u32 below this count.
inline constexpr uint64_t kMaxDocuments = 0xFFFFFFFFu;

// Reservation caps of the decoders, ahead of the bytes proving the counts.
inline constexpr uint64_t kMaxPreallocDirectoryRecords = 14563;
inline constexpr uint64_t kMaxPreallocTermEntries = 18724;
inline constexpr uint64_t kMaxPreallocPostingRefs = 26214;

// Varints of posting blocks: non-minimal forms are accepted.
inline constexpr SparseVarintMessages kVarintMessages = {
    "text v3 varint is truncated",
    "text v3 varint overflows u64",
    "text v3 varint overflows u64",
    "",
};

struct DocumentTableEntry {
  NodeId node_id;
  uint32_t length = 0;  // tokens of the document
  bool operator==(const DocumentTableEntry&) const = default;

  std::array<uint8_t, kDocumentEntryBytes> encode() const;
  // Exactly kDocumentEntryBytes bytes.
  static DocumentTableEntry decode(const uint8_t* bytes);
};

struct BlockRef {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  uint32_t crc32 = 0;
  bool operator==(const BlockRef&) const = default;

  template <class W>
  void encode(W& w) const {
    w.u64(offset);
    w.u32(stored_len);
    w.u32(raw_len);
    w.u32(crc32);
  }
  static WireResult<BlockRef> decode(WireReader& r);
};

struct PostingBlockRef {
  BlockRef block;
  uint32_t first_doc = 0;
  uint32_t last_doc = 0;
  uint32_t max_tf = 0;
  uint32_t min_doc_len = 0;
  bool operator==(const PostingBlockRef&) const = default;

  template <class W>
  void encode(W& w) const {
    block.encode(w);
    w.u32(first_doc);
    w.u32(last_doc);
    w.u32(max_tf);
    w.u32(min_doc_len);
  }
  static WireResult<PostingBlockRef> decode(WireReader& r);
};

struct TermEntry {
  std::string term;
  uint32_t doc_freq = 0;
  std::vector<PostingBlockRef> posting_blocks;
  bool operator==(const TermEntry&) const = default;

  template <class W>
  void encode(W& w) const {
    w.text(term);
    w.u32(doc_freq);
    w.count(posting_blocks.size());
    for (const auto& b : posting_blocks) b.encode(w);
  }
  // Serialised size: 8 + term + 4 + 8 + 36 x blocks.
  uint64_t encoded_size() const;
  static WireResult<TermEntry> decode(WireReader& r);
};

struct DictionaryBlockRef {
  std::string first_term;
  std::string last_term;
  BlockRef block;
  bool operator==(const DictionaryBlockRef&) const = default;

  template <class W>
  void encode(W& w) const {
    w.text(first_term);
    w.text(last_term);
    block.encode(w);
  }
  static WireResult<DictionaryBlockRef> decode(WireReader& r);
};

struct Footer {
  uint16_t version = kVersion;
  uint32_t doc_count = 0;
  uint64_t total_len = 0;
  uint64_t doc_table_offset = kMagicBytes;
  uint64_t doc_table_len = 0;
  uint64_t term_count = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  std::vector<DictionaryBlockRef> dictionary_blocks;
  bool operator==(const Footer&) const = default;

  // Fields 1 to 8, without the directory (the builder streams it).
  template <class W>
  void encode_fixed(W& w) const {
    w.u16(version);
    w.u32(doc_count);
    w.u64(total_len);
    w.u64(doc_table_offset);
    w.u64(doc_table_len);
    w.u64(term_count);
    w.node_id(min_node_id);
    w.node_id(max_node_id);
  }
  template <class W>
  void encode(W& w) const {
    encode_fixed(w);
    w.count(dictionary_blocks.size());
    for (const auto& d : dictionary_blocks) d.encode(w);
  }
};

struct Tail {
  uint64_t footer_len = 0;
  uint32_t footer_crc32 = 0;
  bool operator==(const Tail&) const = default;

  std::array<uint8_t, kTailBytes> encode() const;
};

// One decoded posting: positions strictly increasing, all below the length.
struct Posting {
  uint32_t document = 0;  // ordinal
  uint32_t term_frequency = 0;
  uint32_t document_length = 0;
  std::vector<uint32_t> positions;
  bool operator==(const Posting&) const = default;
};

// The footer's bytes. Invariant "text v3 footer decode failed: {}" with the
// serialisation's text (short input, invalid UTF-8, left-over bytes).
StorageResult<Footer> decode_text_v3_footer(ByteView bytes);
// The serialised footer.
std::vector<uint8_t> encode_text_v3_footer(const Footer& footer);

// A trailer of exactly kTailBytes carrying the end marker; else Invariant
// "text v3 trailer range returned {} bytes, expected 20" or "text v3 trailer
// magic mismatch".
StorageResult<Tail> check_text_v3_trailer(ByteView bytes);

// The raw bytes of a dictionary block: the u64 count and every TermEntry,
// all bytes consumed. Invariant "text v3 dictionary block decode failed: {}".
// Count and order rules are the reader's checks, not the decoder's.
StorageResult<std::vector<TermEntry>> decode_text_v3_dictionary_block(ByteView raw);
std::vector<uint8_t> encode_text_v3_dictionary_block(std::span<const TermEntry> entries);

// The raw bytes of a posting block of a segment of `doc_count` documents,
// checked field by field (Invariant "text v3 ...").
StorageResult<std::vector<Posting>> decode_text_v3_posting_block(ByteView raw, uint64_t doc_count);
// Raw bytes of a block of postings in ascending document order (the block's
// first document absolute, the others as deltas).
std::vector<uint8_t> encode_text_v3_posting_block(std::span<const Posting> postings);

// Appends one unsigned LEB128 varint, the form every writer uses.
inline void append_varint(std::vector<uint8_t>& out, uint64_t value) {
  write_sparse_varint(out, value);
}

}  // namespace tavrin::text_v3
