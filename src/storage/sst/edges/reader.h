// EdgeSst: an edge SST decoded and verified from its complete bytes (layout
// in format.h). decode() checks the whole object before anything is read
// from it: header, footer, section table, the lengths of the topology
// sections against the counts, the XXH3-64 of every section but the property
// streams (verified when read), the page checksum directory, the identity
// binding and the fence index, and derives the running edge count per key
// from the partner blocks' degrees. After a successful decode, index
// arithmetic on key_ids, offsets, per_edge_lsn and the tombstone bits stays
// inside the sections; only partner blocks that disagree with their offsets
// can still fail a read.
//
// An EdgeSst is immutable and may be shared between threads; nothing is
// cached inside it (every read decodes its blocks again).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/shared_bytes.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/page_checksums.h"
#include "storage/sst/edges/property_pages.h"
#include "storage/storage_error.h"

namespace tavrin {

// One edge as stored: in an inverse SST the key is the destination.
struct EdgeRecord {
  Id16 key{};
  Id16 partner{};
  uint64_t lsn = 0;
  bool tombstone = false;

  bool operator==(const EdgeRecord&) const = default;
};

// The edges of one key: parallel sequences, one element per partner.
struct KeyEdges {
  std::vector<Id16> partners;  // ascending
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;  // 1 = deleted; all 0 without a tombstone section
  uint64_t first_ordinal = 0;       // edge ordinal of partners[0]
};

// entry 0 = 0, entry i + 1 = entry i + degree of key i (from the degree
// varints of the partner blocks); the last must equal edge_count.
StorageResult<std::vector<uint64_t>> cumulative_degrees(const EdgeSstFooter& footer,
                                                        ByteView object, uint8_t width_code);

// Entry `j` of an offsets section of `width`-byte entries (Invariant when it
// lies outside the section).
StorageResult<uint64_t> read_offset_entry(ByteView offsets, uint64_t j, size_t width);

class EdgeSst {
 public:
  EdgeSst(EdgeSst&&) noexcept = default;
  EdgeSst& operator=(EdgeSst&&) noexcept = default;
  EdgeSst(const EdgeSst&) = delete;
  EdgeSst& operator=(const EdgeSst&) = delete;

  // Decodes and verifies `object` (the whole object), taking a share of it.
  // Corrupted at "<edges>" or Invariant on any fault; nothing is returned then.
  static StorageResult<EdgeSst> decode(SharedBytes object);

  const SharedBytes& object() const { return object_; }
  const EdgeSstHeader& header() const { return header_; }
  const EdgeSstFooter& footer() const { return footer_; }
  uint8_t width_code() const { return width_code_; }
  size_t offsets_width() const { return width_code_ + 3u; }
  const std::optional<FenceIndex>& fence() const { return fence_; }
  const std::optional<PageChecksumDirectory>& page_checksums() const { return page_checksums_; }
  const std::vector<uint64_t>& cumulative() const { return cumulative_; }
  uint64_t key_count() const { return footer_.key_count; }
  uint64_t edge_count() const { return footer_.edge_count; }

  // Every edge in edge order (key, then partner). Each key's block is
  // decoded under edge_decode_max_bytes() and must fill its offsets range
  // exactly; the first failure fails the whole call.
  StorageResult<std::vector<EdgeRecord>> all_edges() const;

  // The edges of `key`, nullopt when it is not in the SST. The block is
  // decoded under edge_decode_max_bytes().
  StorageResult<std::optional<KeyEdges>> edges_for_key(const Id16& key) const;

  // Index of `key` in key_ids, nullopt when absent.
  StorageResult<std::optional<uint64_t>> find_key(const Id16& key) const;
  // Index of the first key in key_ids not less than `key` (key_count()
  // when every key is less).
  StorageResult<uint64_t> key_lower_bound(const Id16& key) const;
  // The key at `index` (< key_count()) in key_ids.
  StorageResult<Id16> key_at(uint64_t index) const;

  // Rows of the property stream `name`, one per edge; nullopt when no stream
  // has that name. The stream is verified and decoded at each call.
  StorageResult<std::optional<PropertyRows>> property_stream(std::string_view name) const;

  // The bytes of the first record of `kind` named `name` (the empty name
  // matches any record of the kind); property streams are verified here,
  // other kinds were verified by decode().
  StorageResult<ByteView> section_bytes(SectionKind kind, std::string_view name = {}) const;

  // The one record of `kind` (Corrupted when missing or duplicated).
  static StorageResult<const SectionRecord*> required_section(
      const std::vector<SectionRecord>& records, SectionKind kind);
  // The one record of `kind` or null (Corrupted when duplicated).
  static StorageResult<const SectionRecord*> optional_section(
      const std::vector<SectionRecord>& records, SectionKind kind);
  static StorageResult<ByteView> section_slice(ByteView object, const SectionRecord& record) {
    return edge_section_slice(object, record);
  }
  static StorageResult<ByteView> verified_section(ByteView object, const SectionRecord& record) {
    return edge_verified_section(object, record);
  }

  // Streams every edge in edge order without the decode cap: partner blocks
  // are walked in place, so a key of any degree costs no allocation. Each
  // block's degree must match the running counts and its bytes must fill its
  // offsets range exactly. For merges and builds; the SST must outlive it.
  class Cursor {
   public:
    explicit Cursor(const EdgeSst& sst) : Cursor(sst, 0, sst.key_count()) {}
    // Only the edges of keys [first_key, end_key) by index in key_ids (end
    // past key_count() stops at the last key).
    Cursor(const EdgeSst& sst, uint64_t first_key, uint64_t end_key)
        : sst_(&sst), key_(first_key), end_key_(std::min(end_key, sst.key_count())) {}
    // The next edge into `out`; false after the last one.
    StorageResult<bool> next(EdgeRecord& out);

   private:
    StorageResult<void> open_key();

    const EdgeSst* sst_;
    ByteView key_ids_, offsets_, partners_, lsns_, tombstones_;
    bool started_ = false;
    bool has_tombstones_ = false;
    uint64_t key_ = 0;  // index of the open key
    uint64_t end_key_ = 0;
    uint64_t ordinal_ = 0;
    uint64_t block_start_ = 0, block_end_ = 0;
    std::optional<PartnerBlockCursor> block_;
  };

 private:
  EdgeSst() = default;

  struct TopologyViews {
    ByteView key_ids, offsets, partners, lsns, tombstones;
    bool has_tombstones = false;
  };
  StorageResult<TopologyViews> topology() const;

  SharedBytes object_;
  EdgeSstHeader header_;
  EdgeSstFooter footer_;
  uint8_t width_code_ = 0;
  std::optional<FenceIndex> fence_;
  std::optional<PageChecksumDirectory> page_checksums_;
  std::vector<uint64_t> cumulative_;
};

namespace edge_text {
inline constexpr std::string_view kMissingSectionNamed =
    "edge SST missing section kind=0x{} name='{}'";
inline constexpr std::string_view kMissingMandatory =
    "edge SST missing mandatory section kind 0x{}";
inline constexpr std::string_view kDuplicateSection =
    "edge SST contains duplicate section kind 0x{}";
inline constexpr std::string_view kTopologyCodec =
    "topology section kind 0x{} must be uncompressed";
inline constexpr std::string_view kKeyIdsOverflow = "key_ids length overflows u64";
inline constexpr std::string_view kKeyIdsLength = "key_ids length {} != key_count*16 ({})";
inline constexpr std::string_view kOffsetsLength = "offsets length {} != (key_count+1)*{} ({})";
inline constexpr std::string_view kLsnOverflow = "per-edge LSN length overflows u64";
inline constexpr std::string_view kLsnLength = "per_edge_lsn length {} != edge_count*8 ({})";
inline constexpr std::string_view kKeyCountExceeds = "key_count {} exceeds edge_count {}";
inline constexpr std::string_view kMissingOrdinals =
    "edge SST v1.2 is missing its edge ordinal section";
inline constexpr std::string_view kOrdinalCodec = "edge ordinal section must be uncompressed";
inline constexpr std::string_view kOrdinalLength = "edge ordinal length {} != (key_count+1)*8 ({})";
inline constexpr std::string_view kTombstoneFlag =
    "HAS_TOMBSTONES flag and tombstone section presence disagree";
inline constexpr std::string_view kTombstoneCodec = "tombstone section must be uncompressed";
inline constexpr std::string_view kTombstoneLength =
    "tombstone length {} != ceil(edge_count/8) ({})";
inline constexpr std::string_view kFenceCodec = "fence index must be uncompressed";
inline constexpr std::string_view kMissingDirectory =
    "edge SST v1.2 is missing its page checksum directory";
inline constexpr std::string_view kDuplicateDirectory =
    "edge SST contains duplicate page checksum directories";
inline constexpr std::string_view kDirectoryShape =
    "page checksum directory must be unnamed and uncompressed";
inline constexpr std::string_view kDuplicateBinding =
    "edge SST contains duplicate identity bindings";
inline constexpr std::string_view kBindingShape =
    "edge SST identity binding must be unnamed and uncompressed";
inline constexpr std::string_view kZeroKeysEdges = "edge SST claims key_count=0 but edge_count={}";
inline constexpr std::string_view kCumulativeOverflow =
    "cumulative edge count overflows u64 while opening SST";
inline constexpr std::string_view kCumulativeMismatch =
    "edge SST cumulative degrees ({}) disagree with footer.edge_count ({})";
inline constexpr std::string_view kOffsetReadOverflow = "offset read end overflows usize";
inline constexpr std::string_view kOffsetReadBounds =
    "offset read out of bounds: cursor={} need={} len={}";
inline constexpr std::string_view kDegreeFit = "partner degree does not fit usize";
inline constexpr std::string_view kBlockBounds =
    "partner block bounds [{}, {}) exceed section length {}";
inline constexpr std::string_view kBlockConsumed =
    "partner block at offset {}: consumed {} bytes, expected {} per offsets sentinel";
inline constexpr std::string_view kMetaRangeOverflow = "per-edge metadata range overflows usize";
inline constexpr std::string_view kLsnOffsetOverflow = "per-edge LSN offset overflows usize";
inline constexpr std::string_view kLsnRow = "per-edge LSN row {} exceeds section length {}";
inline constexpr std::string_view kTombstoneRow =
    "per-edge tombstone row {} exceeds section length {}";
inline constexpr std::string_view kKeyWindowOverflow = "key-id window end overflows usize";
inline constexpr std::string_view kKeyIndexRange = "key index past key_count";
inline constexpr std::string_view kKeyWindowBounds =
    "key-id window [{}, {}) exceeds section length {}";
}  // namespace edge_text

}  // namespace tavrin
