// Label index side file of a node SST: a paged index of kind LabelMembership
// whose keys are (u32 big-endian label id, NodeId), so the members of a label
// form one contiguous run in NodeId order, closed by a 72-byte footer that
// binds the object to its header, to its SST and to the per-label counts the
// manifest records. Every page carries a sealed checksum that also covers the
// SST id, the page-region CRC and the page's own number, so a page verifies
// only inside its own object at its own position.
//
// Object ("{uuid}-nodes.labelidx.pidx" under the SST's level):
//
//   bytes          content
//   0 .. 64        paged-index header: kind 6, format V2, no value region
//   64 .. R        page region (R = 64 + 4096 * page count)
//   R .. R + 72    footer
//
// Footer (little-endian):
//
//   offset  size  field
//   0       8     magic "TAVRLF02"
//   8       2     footer version, 2
//   10      1     kind, 6
//   11      1     zero
//   12      8     page-region end R
//   20      8     entry count (memberships)
//   28      8     label count (labels with at least one member)
//   36      4     copy of the header CRC (header bytes 44..48)
//   40      4     per-label counts checksum (label_counts_checksum)
//   44      4     page-region CRC: CRC-32 of all pages as first written
//   48      16    binding id: the node SST's UUID
//   64      4     zero
//   68      4     CRC-32 of bytes [0, 68)
//
// Sealed page checksum (bytes 12..16 of every page): CRC-32 of page bytes
// [0, 12), [16, 4096), the binding id, the page-region CRC (u32 LE) and the
// page number (u64 LE).
//
// The per-label counts, (label id, count) pairs in ascending label id order,
// each count >= 1, are returned to the caller for the manifest; only their
// checksum is stored: CRC-32 over, per pair, the id as 4 bytes big-endian and
// the count as 8 bytes little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/sst/external_pairs.h"
#include "storage/sst/paged_index.h"
#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::array<uint8_t, 8> kLabelIndexFooterMagic = {'T', 'A', 'V', 'R',
                                                                  'L', 'F', '0', '2'};
inline constexpr uint16_t kLabelIndexFooterVersion = 2;
inline constexpr size_t kLabelIndexFooterBytes = 72;
inline constexpr size_t kLabelIndexKeyBytes = 20;
inline constexpr size_t kLabelScanBatch = 512;

using LabelCount = std::pair<uint32_t, uint64_t>;

// Messages (StorageError Invariant).
namespace label_msg {
// Building.
inline constexpr std::string_view kRecordHasKey =
    "label-index scratch record unexpectedly carries a property key";
inline constexpr std::string_view kPerLabelOverflow = "per-label posting count exceeds u64";
inline constexpr std::string_view kPostingOverflow = "label posting count exceeds u64";
inline constexpr std::string_view kHasValues =
    "label membership index unexpectedly has external values";
inline constexpr std::string_view kTreeDisagrees =
    "label membership tree disagrees with per-label posting counts";
inline constexpr std::string_view kRegionShort = "label page region is shorter than its header";
inline constexpr std::string_view kRegionNotAligned = "label page region is not page aligned";
inline constexpr std::string_view kSizeOverflow = "label sidecar size exceeds u64";
// Footer.
inline constexpr std::string_view kInvalidFooter = "invalid label-index V2 footer";
inline constexpr std::string_view kFooterChecksum = "label-index V2 footer checksum mismatch";
// Reading.
inline constexpr std::string_view kObjectTooShort = "label-index object is shorter than its footer";
inline constexpr std::string_view kBindingTruncated = "label-index binding ranges are truncated";
inline constexpr std::string_view kCountsNotOrdered =
    "label-index per-label counts are not strictly ordered/non-zero";
inline constexpr std::string_view kBindingMismatch =
    "label-index footer disagrees with header/manifest binding";
inline constexpr std::string_view kWrongPageCount =
    "label-index range source returned the wrong page count";
inline constexpr std::string_view kChildOutside = "label-index child points outside page region";
inline constexpr std::string_view kShortPage = "short label-index page";
inline constexpr std::string_view kInvalidPageKind = "invalid label-index page kind {}";
inline constexpr std::string_view kMixedLevel = "label-index level mixes internal and leaf pages";
inline constexpr std::string_view kSealMismatch =
    "label-index page/footer binding checksum mismatch";
inline constexpr std::string_view kEmptyInternal = "empty label-index internal page";
inline constexpr std::string_view kNonEmptyValue =
    "label-index membership entry has a non-empty value";
inline constexpr std::string_view kKeyWidth = "label-index membership key has invalid width";
inline constexpr std::string_view kChainEndsEarly =
    "label-index leaf chain ends before the final leaf";
inline constexpr std::string_view kChainNotContiguous = "label-index leaf chain is not contiguous";
inline constexpr std::string_view kLinkOutside = "label-index leaf link points outside leaf region";
inline constexpr std::string_view kCandidateOverflow = "label candidate count overflows";
}  // namespace label_msg

// The 20-byte membership key.
std::array<uint8_t, kLabelIndexKeyBytes> label_membership_key(uint32_t label, const NodeId& node);

uint32_t label_counts_checksum(std::span<const LabelCount> counts);
// Adds `count` to `total`, or Invariant kPostingOverflow.
StorageResult<uint64_t> checked_label_posting_count(uint64_t total, uint64_t count);

struct LabelIndexFooter {
  uint64_t page_region_end = 0;
  uint64_t entry_count = 0;
  uint64_t label_count = 0;
  uint32_t header_crc = 0;
  uint32_t counts_crc = 0;
  uint32_t page_region_crc = 0;
  Uuid binding_id;

  std::array<uint8_t, kLabelIndexFooterBytes> encode() const;
  // kInvalidFooter for a wrong length, magic, version, kind or non-zero
  // reserved byte; kFooterChecksum for a wrong CRC at 68.
  static StorageResult<LabelIndexFooter> decode(ByteView bytes);
};

// The sealed checksum of a 4096-byte page at `page_number`.
uint32_t label_index_sealed_checksum(ByteView page, const LabelIndexFooter& footer,
                                     uint64_t page_number);

// "{uuid}-nodes.labelidx.pidx".
std::string label_index_object_name(const Uuid& sst_id);

struct LabelIndexBuild {
  ScratchFile object;  // the whole object, synced, rewound
  std::string name;
  std::string relative_key;  // "sst/level{level}/{name}"
  uint64_t size = 0;
  uint64_t label_count = 0;
  uint64_t posting_count = 0;
  std::vector<LabelCount> per_label_counts;
};

// Builds the label index of SST `sst_id` at `level` from the sorted stream of
// label postings (group = label id, empty key). nullopt when the stream is
// empty: such an SST gets no label index. A duplicate or out-of-order posting
// fails with the builder's "paged-index input keys must be strictly
// ascending".
StorageResult<std::optional<LabelIndexBuild>> build_label_index(PairMergeCursor& postings,
                                                                uint32_t level, const Uuid& sst_id);

// Counters of label-index reads (saturating).
struct LabelIndexStats {
  uint64_t pages_read = 0;
  uint64_t entries_decoded = 0;
  uint64_t bytes_read = 0;

  bool operator==(const LabelIndexStats&) const = default;
};

// An opened label index: header and footer proven to match the manifest.
struct LabelIndexOpen {
  PagedIndexHeader header;
  LabelIndexFooter footer;
  LabelIndexStats stats;  // 136 bytes read
};

// Checks a page of an opened index: 4096 bytes (kShortPage) and the sealed
// checksum (kSealMismatch).
StorageResult<void> verify_label_index_page(ByteView page, uint64_t page_number,
                                            const LabelIndexFooter& footer);
// verify_label_index_page, then the separators of an internal page.
StorageResult<std::vector<PagedIndexSeparator>> read_label_index_page(
    ByteView page, uint64_t page_number, const LabelIndexFooter& footer);

struct LabelWalk {
  std::vector<NodeId> ids;       // at most the limit, ascending
  std::optional<NodeId> cursor;  // the last id when more members may follow
};

class LabelIndexReader {
 public:
  // Reads header and footer in one request and proves the object is the one
  // the manifest describes: `object_size` from the side file's HEAD,
  // `per_label_counts` and `binding_id` (the SST's UUID) from its descriptor.
  // All failures Invariant (label_msg, header messages, the V1 refusal) or
  // the source's errors unchanged.
  static StorageResult<LabelIndexOpen> open(RangeSource& source, uint64_t object_size,
                                            std::span<const LabelCount> per_label_counts,
                                            const Uuid& binding_id);

  // Which of `ids` are members of `label`: one byte per id in input order (1
  // member, 0 not). Ids are handled in chunks of 512, one batched descent per
  // chunk (pages fetched 16 per request). The interruption check runs once
  // per level.
  static StorageResult<std::pair<std::vector<uint8_t>, LabelIndexStats>> batch_contains(
      RangeSource& source, uint64_t object_size, std::span<const LabelCount> per_label_counts,
      const Uuid& binding_id, uint32_t label, std::span<const NodeId> ids);

  // One walk of at most `limit` (>= 1) members of `label` strictly after
  // `cursor` (from the first member without one): descends to the leaf of the
  // walk key, then follows the leaf chain, which must link each leaf to the
  // next one inside the leaf region. Adds to `open.stats`.
  static StorageResult<LabelWalk> scan_leaf_chain(RangeSource& source, LabelIndexOpen& open,
                                                  uint32_t label, std::optional<NodeId> cursor,
                                                  size_t limit = kLabelScanBatch);
};

}  // namespace tavrin
