// Builders of the paged index format (paged_index.h). Entries are appended in
// strictly ascending key order; leaves fill front to back and link into a
// chain, then the internal levels are built bottom-up from the maximum key of
// each page, so every separator is the largest key under its child.
//
// SpooledPagedIndexBuilder keeps only the current leaf in memory: finished
// pages go to a page spool, separators to a run file per level, external
// values to a value spool (all ScratchFiles). Its memory is bounded whatever
// the entry count. PagedIndexBuilder keeps the page region in memory and the
// values in memory or, for kind NodeRecord, in a value spool; it builds the
// node locator and the exact records in pairs (node_locator.h).
//
// Separator run record (scratch only, little-endian, records back to back):
//
//   size  field
//   4     key length
//   4     child page
//   4     CRC-32 of the child page's 4 LE bytes followed by the key
//   K     key
//
// Builders are used by one build task and are not thread-safe; every file
// they create is anonymous and disappears with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "storage/sst/paged_index.h"
#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace tavrin {

// Messages (StorageError Invariant) of the builders.
namespace paged_build_msg {
inline constexpr std::string_view kKeyTooLong = "paged-index key exceeds 65535 bytes";
inline constexpr std::string_view kNotAscending =
    "paged-index input keys must be strictly ascending";
inline constexpr std::string_view kInlineToExternal =
    "external paged index received an inline value";
inline constexpr std::string_view kExternalToInline =
    "inline paged index received an external value";
inline constexpr std::string_view kValueTooLarge = "paged-index value exceeds 4 GiB";
inline constexpr std::string_view kValueRegionOverflow = "paged-index value region exceeds u64";
inline constexpr std::string_view kCopyLengthChanged =
    "paged-index external scratch length changed";
inline constexpr std::string_view kLeafEntryOverflow = "paged-index leaf entry count overflow";
inline constexpr std::string_view kEntryOverflow = "paged-index entry count overflow";
inline constexpr std::string_view kLeafCountOverflow = "paged-index leaf count exceeds u32";
inline constexpr std::string_view kPageCountOverflow = "paged-index page count exceeds u32";
inline constexpr std::string_view kNotPageSized =
    "spooled paged-index received a non-page-sized block";
inline constexpr std::string_view kHeaderMissing = "spooled paged-index header is missing";
inline constexpr std::string_view kLeafIdsNotContiguous =
    "spooled paged-index leaf page ids are not contiguous";
inline constexpr std::string_view kLeafWithoutMax = "non-empty leaf has no maximum key";
inline constexpr std::string_view kScratchSeparatorTooLong =
    "paged-index scratch separator exceeds u32";
inline constexpr std::string_view kSeparatorCountOverflow =
    "paged-index separator count exceeds u64";
inline constexpr std::string_view kScratchSeparatorWireLimit =
    "paged-index scratch separator exceeds wire key limit";
inline constexpr std::string_view kSeparatorChecksum =
    "paged-index separator scratch checksum mismatch";
inline constexpr std::string_view kSeparatorNotAscending =
    "paged-index separator run is not strictly ascending";
inline constexpr std::string_view kSeparatorTooLong = "paged-index separator too long";
inline constexpr std::string_view kSeparatorNoFit =
    "paged-index separator does not fit in one page";
inline constexpr std::string_view kFanoutBelowTwo = "paged-index separator fanout is below two";
inline constexpr std::string_view kSeparatorSizeOverflow =
    "paged-index separator size exceeds usize";
inline constexpr std::string_view kInternalEntryOverflow =
    "paged-index internal entry count overflow";
inline constexpr std::string_view kInternalWithoutMax = "internal page has no maximum key";
inline constexpr std::string_view kSeparatorTrailing =
    "paged-index separator scratch has trailing bytes";
inline constexpr std::string_view kRootRunNotOne =
    "paged-index root separator run must contain one record";
inline constexpr std::string_view kNoPageFile = "spooled paged-index has no page file";
inline constexpr std::string_view kNoSeparators = "spooled paged-index has no leaf separators";
inline constexpr std::string_view kRegionTruncated = "spooled paged-index page region is truncated";
inline constexpr std::string_view kRegionNotAligned =
    "spooled paged-index page region is not page aligned";
inline constexpr std::string_view kPageSpoolChanged =
    "paged-index page spool length changed during finalisation";
inline constexpr std::string_view kValueSpoolChanged =
    "paged-index value spool length changed while building sidecar";
inline constexpr std::string_view kSidecarSizeOverflow = "paged sidecar size exceeds u64";
inline constexpr std::string_view kNeedsSpooledFinish =
    "spooled paged-index values require finish_spooled_parts";
inline constexpr std::string_view kNeedsMemoryFinish =
    "in-memory paged-index values require finish_parts";
}  // namespace paged_build_msg

// What SpooledPagedIndexBuilder::finish hands over. The caller uploads
// `pages` followed by `values` as one object of `total_size` bytes.
struct SpooledPagedIndex {
  ScratchFile pages;  // header and page region; synced, rewound
  uint64_t page_region_end = 0;
  std::optional<ScratchFile> values;  // synced, rewound; absent when no value was stored
  // Zero bytes in `values` before the value region (see
  // SpooledPagedIndexBuilder::lead_values).
  uint64_t value_lead = 0;
  uint64_t value_region_length = 0;
  uint64_t total_size = 0;
  uint64_t entry_count = 0;
  uint32_t page_count = 0;
  uint32_t leaf_count = 0;
  uint32_t root_page = 0;
};

class SpooledPagedIndexBuilder {
 public:
  explicit SpooledPagedIndexBuilder(PagedIndexKind kind, bool v2 = true);
  SpooledPagedIndexBuilder(SpooledPagedIndexBuilder&&) = default;
  SpooledPagedIndexBuilder& operator=(SpooledPagedIndexBuilder&&) = default;

  // Asks for `lead` zero bytes (below kScratchInsertUnit) in front of the
  // value region in its file, so that a caller can later put what precedes
  // the values in the object there with ScratchFile::insert_front rather
  // than copy the values behind it. Granted only where the file system can
  // insert (the finished index's value_lead says); call before any value.
  void lead_values(uint64_t lead) { wanted_lead_ = lead; }

  // Appends (key, value) for the inline kinds (1, 3, 6). Ok(false) when the
  // entry (key + value + 4 bytes) exceeds one page: nothing is written,
  // unsupported() becomes true and the last key stays as it was. Errors:
  // kExternalToInline... for an external kind, kKeyTooLong, kNotAscending,
  // counter overflows, Io.
  StorageResult<bool> push_inline(ByteView key, ByteView value);
  // Appends (key, value) for the external kinds (2, 4, 5); the value goes to
  // the value region. Ok(false) as above for key + 18 bytes above one page.
  StorageResult<bool> push_external(ByteView key, ByteView value);
  // The same with the value's CRC-32 given (computed ahead, on another
  // thread, say): `value_crc` must be crc32(value).
  StorageResult<bool> push_external(ByteView key, ByteView value, uint32_t value_crc);
  // As push_external with the value read from `source`'s read position;
  // exactly `length` bytes must come (else kCopyLengthChanged).
  StorageResult<bool> push_external_copy(ByteView key, ScratchFile& source, uint64_t length);

  // Set once an entry did not fit; the caller then records the index as not
  // built and drops the builder without finishing it.
  bool unsupported() const { return unsupported_; }
  uint64_t entry_count() const { return entry_count_; }

  // Finishes the tree and writes the header. Consumes the builder.
  StorageResult<SpooledPagedIndex> finish() &&;

 private:
  StorageResult<bool> admit(ByteView key, size_t entry_size);
  StorageResult<void> roll_leaf();
  StorageResult<uint32_t> append_page(const PagedIndexPage& page);
  StorageResult<void> append_separator(ScratchFile& run, ByteView key, uint32_t child);
  // Creates the value file (with its lead, where granted) on the first value.
  StorageResult<void> open_values();

  PagedIndexKind kind_;
  bool v2_;
  bool unsupported_ = false;
  std::optional<std::vector<uint8_t>> last_key_;
  std::vector<uint8_t> leaf_;
  uint32_t leaf_entries_ = 0;
  uint32_t leaves_written_ = 0;
  uint64_t entry_count_ = 0;
  std::optional<ScratchFile> pages_;
  std::optional<ScratchFile> run_;
  uint64_t run_records_ = 0;
  uint64_t run_longest_ = 0;
  std::optional<ScratchFile> values_;
  uint64_t wanted_lead_ = 0;
  uint64_t value_lead_ = 0;
  uint64_t value_region_length_ = 0;
};

// finish_parts result: index bytes (header and pages) and in-memory values.
struct PagedIndexParts {
  std::vector<uint8_t> index;
  std::vector<uint8_t> values;
  uint64_t entry_count = 0;
};

// finish_spooled_parts result.
struct PagedIndexSpooledParts {
  std::vector<uint8_t> index;
  std::optional<ScratchFile> values;  // synced, rewound; absent without values
  uint64_t value_region_length = 0;
  uint64_t entry_count = 0;
};

class PagedIndexBuilder {
 public:
  // Format V2; values spooled for NodeRecord, in memory otherwise.
  explicit PagedIndexBuilder(PagedIndexKind kind);
  PagedIndexBuilder(PagedIndexBuilder&&) = default;
  PagedIndexBuilder& operator=(PagedIndexBuilder&&) = default;

  PagedIndexKind kind() const { return kind_; }
  bool values_spooled() const { return spooled_values_; }
  uint64_t entry_count() const { return entry_count_; }

  // Entries of the inline / external kinds. An entry that cannot fit one
  // page fails with kPageOverflow (node-keyed entries always fit).
  StorageResult<void> push_inline(ByteView key, ByteView value);
  StorageResult<void> push_external(ByteView key, ByteView value);

  // Consume the builder; each refuses the other value mode.
  StorageResult<PagedIndexParts> finish_parts() &&;
  StorageResult<PagedIndexSpooledParts> finish_spooled_parts() &&;

 private:
  StorageResult<void> admit(ByteView key, size_t entry_size);
  StorageResult<void> roll_leaf();
  StorageResult<void> assemble();

  PagedIndexKind kind_;
  bool spooled_values_;
  std::vector<uint8_t> pages_;  // 64-byte header placeholder, then pages
  std::vector<uint8_t> leaf_;
  uint32_t leaf_entries_ = 0;
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> separators_;
  std::optional<std::vector<uint8_t>> last_key_;
  uint64_t entry_count_ = 0;
  std::vector<uint8_t> memory_values_;
  std::optional<ScratchFile> spool_values_;
  uint64_t value_region_length_ = 0;
};

}  // namespace tavrin
