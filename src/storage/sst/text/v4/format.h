// Text v4 segment: the full-text delta or base of one Search-LSM segment.
// Written once, front to back, by the text v4 external builder; read by
// byte ranges (magic and trailer, then footer, then the blocks a query
// needs). Integers little-endian; offsets absolute from the object start.
//
//   offset            size     field
//   0                 8        magic "TAVRFT04"
//   8                 V        search version table (version_table.h), V
//                              from its SearchVersionTableRef
//   8 + V             40 * N   document table: N TextV4DocumentRecords,
//                              ordinal 0 first, ordinals dense in NodeId order
//   ...               P        postings region: posting blocks of every term,
//                              terms ascending by bytes, blocks by ordinal
//   ...                        dictionary blocks, in term order
//   ...                        filter posting blocks, property by property
//                              (names ascending), values ascending
//   footer offset     F        Footer, F in 1 .. 128 MiB
//   end - 20          8        end marker "TFT4END!"
//   end - 12          8        u64 F
//   end - 4           4        u32 CRC-32 (IEEE) of the footer bytes
//
//   TextV4DocumentRecord (40): 0 node_id[16] | 16 u64 lsn (never 0) |
//     24 u64 payload_fingerprint | 32 u32 document_length | 36 u32 zero
//   Stored block: one zstd frame of the raw block, located by a 28-byte
//     SearchBlockRef (stored 1 .. 256 MiB, raw 1 .. 512 MiB, digest the
//     nonzero XXH3-64 of the raw bytes).
//   Raw posting block: u32 count C (1 .. posting-block cardinality), then C
//     postings by ascending ordinal: u64 ordinal, u32 document length, u32
//     tf (1 .. length), tf u32 positions ascending, below the length.
//     Raw length 4 + 16 C + 4 * sum(tf).
//   PostingBlockMeta (56): u64 first_ordinal, u64 last_ordinal, u32
//     posting_count, u32 max_term_frequency, u32 min_document_length,
//     SearchBlockRef block.
//   TextV4TermEntry: text term, i64 df_delta, u64 posting_count, list of
//     PostingBlockMeta.
//   Raw dictionary block: u64 entry count (1 .. dictionary-block
//     cardinality), entries with strictly ascending terms.
//   Raw filter posting block: Dense, a bitmap of ceil(N / 64) * 8 bytes
//     (bit i of byte i / 8, nothing at N or above), or Sparse, canonical
//     LEB128 varints: the first ordinal, then positive gaps.
//   TextV4SectionRef (32): u64 offset, u64 length, u64 count, u64 digest.
//   Footer: u16 footer_version 1, CommonDeltaFooter binding, i64
//     document_count, i64 total_length, TextV4SectionRef document_table,
//     TextV4SectionRef postings_region, list of TextV4DictionaryBlockRef,
//     list of FilterDirectoryEntry (segment_binding.h).
//
// Digests (0 and 1 stored as 1): the document table's is XXH3-64 of its
// records; the postings region's is XXH3-64 of "Tavrin/TextV4PostingsRegion/v1"
// and every PostingBlockMeta in write order; the content digest is XXH3-64
// of u64 23, "Tavrin/TextV4Content/v1", u16 4, the version table reference,
// document_count, total_length, both section references, the dictionary
// list and the filter list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/search_delta/filter_ordinals.h"
#include "storage/sst/search_delta/filter_value.h"
#include "storage/sst/search_delta/segment_binding.h"
#include "storage/sst/search_delta/wire.h"
#include "storage/sst/search_delta/zstd_block.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kTextV4Magic = "TAVRFT04";
inline constexpr std::string_view kTextV4EndMarker = "TFT4END!";
inline constexpr uint64_t kTextV4TrailerBytes = 20;
inline constexpr uint64_t kTextV4DocumentRecordBytes = 40;
inline constexpr uint64_t kTextV4PostingBlockMetaBytes = 56;
inline constexpr uint64_t kTextV4MaxFooterBytes = uint64_t{128} << 20;
inline constexpr uint64_t kTextV4MaxRawBlockBytes = uint64_t{512} << 20;
inline constexpr uint64_t kTextV4MaxStoredBlockBytes = uint64_t{256} << 20;
inline constexpr uint16_t kTextV4FooterVersion = 1;
inline constexpr uint16_t kTextV4FormatVersion = 4;
inline constexpr ZstdBlockLimits kTextV4BlockLimits = {"text v4", kTextV4MaxRawBlockBytes,
                                                       kTextV4MaxStoredBlockBytes};

// The 8 bytes that start every filter sort key; no real term starts so.
inline constexpr std::string_view kTextV4FilterPrefix("\0filter:", 8);
inline constexpr std::string_view kTextV4PayloadDomain = "Tavrin/TextV4Payload/v1";
inline constexpr std::string_view kTextV4PostingsRegionDomain = "Tavrin/TextV4PostingsRegion/v1";

// The varint texts of sparse filter postings, on write and on read.
inline constexpr SparseVarintMessages kTextV4VarintMessages = {
    "text v4 sparse varint is truncated",
    "text v4 sparse varint overflows",
    "text v4 sparse varint is too long",
    "text v4 sparse varint is not canonical",
};

// The bytes a filter value adds to a resident directory: its string or
// byte length, 0 for fixed-width values.
inline uint64_t text_v4_filter_value_bytes(const FilterValue& v) {
  return v.kind() == FilterValueKind::Str || v.kind() == FilterValueKind::Bytes ? v.bytes().size()
                                                                                : 0;
}

struct TextV4DocumentRecord {
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
  uint32_t document_length = 0;
  bool operator==(const TextV4DocumentRecord&) const = default;

  void encode(uint8_t out[40]) const;
  // Reads the fields; the reserved bytes are the caller's to check.
  static TextV4DocumentRecord decode(const uint8_t in[40]);
};

struct PostingBlockMeta {
  uint64_t first_ordinal = 0;
  uint64_t last_ordinal = 0;
  uint32_t posting_count = 0;
  uint32_t max_term_frequency = 0;
  uint32_t min_document_length = 0;
  SearchBlockRef block;
  bool operator==(const PostingBlockMeta&) const = default;

  template <class W>
  void encode(W& w) const {
    w.u64(first_ordinal);
    w.u64(last_ordinal);
    w.u32(posting_count);
    w.u32(max_term_frequency);
    w.u32(min_document_length);
    block.encode(w);
  }
  static WireResult<PostingBlockMeta> decode(WireReader& r);
};

struct TextV4TermEntry {
  std::string term;
  int64_t df_delta = 0;
  uint64_t posting_count = 0;
  std::vector<PostingBlockMeta> blocks;
  bool operator==(const TextV4TermEntry&) const = default;

  template <class W>
  void encode(W& w) const {
    w.text(term);
    w.i64(df_delta);
    w.u64(posting_count);
    w.count(blocks.size());
    for (const PostingBlockMeta& b : blocks) b.encode(w);
  }
  static WireResult<TextV4TermEntry> decode(WireReader& r);
};

struct TextV4SectionRef {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t count = 0;
  uint64_t digest = 0;
  bool operator==(const TextV4SectionRef&) const = default;

  template <class W>
  void encode(W& w) const {
    w.u64(offset);
    w.u64(length);
    w.u64(count);
    w.u64(digest);
  }
  static WireResult<TextV4SectionRef> decode(WireReader& r);
};

struct TextV4Footer {
  uint16_t footer_version = kTextV4FooterVersion;
  CommonDeltaFooter binding;
  int64_t document_count = 0;  // absolute in a base, a net change in a delta
  int64_t total_length = 0;
  TextV4SectionRef document_table;
  TextV4SectionRef postings_region;
  std::vector<TextV4DictionaryBlockRef> dictionary;
  std::vector<FilterDirectoryEntry> filters;
  bool operator==(const TextV4Footer&) const = default;

  template <class W>
  void encode(W& w) const {
    w.u16(footer_version);
    binding.encode_to(w);
    w.i64(document_count);
    w.i64(total_length);
    document_table.encode(w);
    postings_region.encode(w);
    encode_dictionary_block_list(w, dictionary);
    encode_filter_directory(w, filters);
  }
};

// The footer's bytes, 1 .. 128 MiB: Invariant "text v4 footer encode failed:
// {}" / "text v4 footer exceeds its wire limit".
StorageResult<std::string> encode_text_v4_footer(const TextV4Footer& footer);

// The footer from exactly its bytes: "text v4 footer length is invalid"
// outside 1 .. 128 MiB, "text v4 footer decode failed: {}" for any decoding
// fault or left-over byte. Invariant.
StorageResult<TextV4Footer> decode_text_v4_footer(ByteView bytes);

// The content digest of a segment whose footer holds these fields (the
// binding's own content digest is not an input). Invariant "text v4 content
// digest encode failed: {}" / "... exceeds its wire limit" past 128 MiB.
StorageResult<uint64_t> text_v4_content_digest(const TextV4Footer& footer);

// The filter sort key of (name, value): kTextV4FilterPrefix and the
// lower-case hexadecimal of u64 name length, name, value (wire form).
// Invariant "text v4 filter sort key encode failed: {}" / "... exceeds its
// wire limit" when the encoding passes 512 MiB.
StorageResult<std::string> text_v4_filter_sort_key(std::string_view name, const FilterValue& value);

// The (name, value) of a filter sort key, with the assembler's Invariant
// messages for a key that is not one this module made.
StorageResult<std::pair<std::string, FilterValue>> decode_text_v4_filter_sort_key(
    std::string_view key);

}  // namespace tavrin
