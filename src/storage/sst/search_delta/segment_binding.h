// The Search-LSM records inside text v4 and vector v6 delta footers, in the
// fixed-width serialisation of wire.h, and the check that binds a segment
// object to the manifest's catalog:
//
//   CommonDeltaFooter (the binding): u16 version 1, generation_id UUID,
//     index_name text, catalog_signature text, segment (the 14 fields of
//     SearchSegmentRef: sst_id UUID, role u32, format u32, payload u32,
//     event_ranges list of {u64, u64}, min_lsn, max_lsn, mutation_count,
//     live_payload_count, suppress_count, content_xxh3 u64 each,
//     complete_filter_properties list of text, stats, equal_lsn_conflict_count
//     u64), version_table (the 100-byte SearchVersionTableRef).
//   stats: u32 0 unknown | 1 vector + live_count | 2 text + doc_count +
//     total_len + u64 term_df_violation_count; a stat value u32 0 absolute +
//     u64 | 1 delta + i64.
//   SearchBlockRef (28 bytes): u64 offset, u32 stored_len, u32 raw_len,
//     u32 crc32, u64 digest.
//   TextV4DictionaryBlockRef: first_term text, last_term text, u32
//     term_count, block.
//   FilterDirectoryEntry: property text, u64 row_count, list of
//     FilterValueRef {value FilterValue, u64 cardinality, u32 encoding
//     (0 sparse, 1 dense), block}.
//
// Decoders read from one shared WireReader in field order and fail with the
// serialisation's texts; list counts never size more than about 1 MiB of
// elements ahead of the bytes that hold them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/manifest/search_lsm_state.h"
#include "storage/sst/search_delta/filter_value.h"
#include "storage/sst/search_delta/version_table.h"
#include "storage/sst/search_delta/wire.h"
#include "storage/storage_error.h"

namespace tavrin {

// Preallocation caps of the footer lists.
inline constexpr uint64_t kWireMaxEventRanges = 65536;
inline constexpr uint64_t kWireMaxFilterProperties = 43690;
inline constexpr uint64_t kWireMaxDictionaryBlocks = 11915;
inline constexpr uint64_t kWireMaxFilterEntries = 18724;
inline constexpr uint64_t kWireMaxFilterValueRefs = 13107;

inline constexpr uint16_t kCommonDeltaFooterVersion = 1;

struct SearchBlockRef {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  uint32_t crc32 = 0;
  uint64_t digest = 0;  // xxh3_nonzero of the raw bytes
  bool operator==(const SearchBlockRef&) const = default;

  template <class W>
  void encode(W& w) const {
    w.u64(offset);
    w.u32(stored_len);
    w.u32(raw_len);
    w.u32(crc32);
    w.u64(digest);
  }
  static WireResult<SearchBlockRef> decode(WireReader& r);
};

struct TextV4DictionaryBlockRef {
  std::string first_term;
  std::string last_term;
  uint32_t term_count = 0;
  SearchBlockRef block;
  bool operator==(const TextV4DictionaryBlockRef&) const = default;
};

enum class FilterPostingEncoding : uint32_t { Sparse = 0, Dense = 1 };

struct FilterValueRef {
  FilterValue value = FilterValue::of_bool(false);
  uint64_t cardinality = 0;
  FilterPostingEncoding encoding = FilterPostingEncoding::Sparse;
  SearchBlockRef block;
  bool operator==(const FilterValueRef&) const = default;
};

struct FilterDirectoryEntry {
  std::string property;
  uint64_t row_count = 0;
  std::vector<FilterValueRef> values;
  bool operator==(const FilterDirectoryEntry&) const = default;
};

// The binding of a delta segment to its index generation and catalog entry.
struct CommonDeltaFooter {
  uint16_t version = kCommonDeltaFooterVersion;
  Uuid generation_id;
  std::string index_name;
  std::string catalog_signature;
  SearchSegmentRef segment;
  SearchVersionTableRef version_table;
  bool operator==(const CommonDeltaFooter&) const = default;

  // The footer of a finished build, checked with validate_binding against
  // the same generation and segment.
  static StorageResult<CommonDeltaFooter> from_builder(const SearchLsmState& generation,
                                                       const SearchSegmentRef& segment,
                                                       const SearchVersionTableRef& table);
  // Fails with the size-limit text when the encoding needs more than `budget`.
  WireResult<void> encoded_len_check(uint64_t budget) const;
  void encode(std::string& out) const;
  template <class W>
  void encode_to(W& w) const;
  static WireResult<CommonDeltaFooter> deserialize(WireReader& r);

  // Whether this footer binds to the manifest's `segment` of `generation`:
  // format, lineage, the table reference's own rules, then the table's
  // agreement with the segment's counts. Invariant failures.
  StorageResult<void> validate_binding(const SearchLsmState& generation,
                                       const SearchSegmentRef& segment) const;
};
using SearchSegmentWireBindingSerde = CommonDeltaFooter;

// Two-pass bounded encoding of a record that `encode(w)` writes to any
// WireWriter or WireSizer: a size pass against `budget`, then the bytes into
// a buffer of exactly that size. Invariant "{label} encode failed: {}" when
// the size pass overruns the budget, "{label} exceeds its wire limit" when
// the result lies outside [min_len, max_len].
template <class F>
StorageResult<std::string> encode_bounded(std::string_view label, uint64_t budget, uint64_t min_len,
                                          uint64_t max_len, F&& encode) {
  WireSizer sizer;
  encode(sizer);
  if (auto fits = check_wire_budget(sizer.size(), budget); !fits) {
    return std::unexpected(
        StorageError::invariant(std::string(label) + " encode failed: " + fits.error()));
  }
  std::string out;
  out.reserve(static_cast<size_t>(sizer.size()));
  WireWriter w(out);
  encode(w);
  if (out.size() < min_len || out.size() > max_len)
    return std::unexpected(StorageError::invariant(std::string(label) + " exceeds its wire limit"));
  return out;
}

// Encoders and decoders of the parts, for the footer codecs that hold them.
void encode_search_segment_ref(WireWriter& w, const SearchSegmentRef& s);
WireResult<SearchSegmentRef> decode_search_segment_ref(WireReader& r);
void encode_search_segment_stats(WireWriter& w, const SearchSegmentStats& s);
WireResult<SearchSegmentStats> decode_search_enum_variant(WireReader& r);

// `W` is a WireWriter or a WireSizer.
template <class W>
void encode_dictionary_block_list(W& w, const std::vector<TextV4DictionaryBlockRef>& l) {
  w.count(l.size());
  for (const TextV4DictionaryBlockRef& b : l) {
    w.text(b.first_term);
    w.text(b.last_term);
    w.u32(b.term_count);
    b.block.encode(w);
  }
}
WireResult<std::vector<TextV4DictionaryBlockRef>> decode_search_record_list(WireReader& r);
template <class W>
void encode_filter_directory(W& w, const std::vector<FilterDirectoryEntry>& d) {
  w.count(d.size());
  for (const FilterDirectoryEntry& e : d) {
    w.text(e.property);
    w.u64(e.row_count);
    w.count(e.values.size());
    for (const FilterValueRef& v : e.values) {
      v.value.encode(w);
      w.u64(v.cardinality);
      w.variant(static_cast<uint32_t>(v.encoding));
      v.block.encode(w);
    }
  }
}
WireResult<std::vector<FilterDirectoryEntry>> decode_filter_directory(WireReader& r);

}  // namespace tavrin
