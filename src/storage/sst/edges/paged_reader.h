// PagedEdgeReader: answers edge reads from one edge SST (format.h) by byte
// ranges instead of fetching the whole object. open() fetches the header and
// the footer, checks the section table, installs the page checksum directory,
// loads a small key index, verifies the identity binding and a few sentinel
// values. Later reads fetch only the pages of the sections they need and
// verify every page against the directory before using a byte of it.
//
// Page-verified reads exist only for objects of format minor 2 (edge
// ordinals and page checksum directory present). Older objects still open,
// but their reads fetch and decode the whole object once per reader
// (fetch_full_edge_sst) and answer from the decoded EdgeSst.
//
// A reader is immutable after open apart from its whole-object slot, and is
// shared by reference among concurrent reads (create with open(), which
// returns a shared pointer). Format faults are StorageError Corrupted located
// at the reader's label (the object's path); arithmetic limits Invariant;
// errors of the range source pass through unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/shared_bytes.h"
#include "core/uuid.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/cache/weak_slot_table.h"
#include "storage/sst/edges/fence_index.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/page_checksums.h"
#include "storage/sst/edges/property_pages.h"
#include "storage/sst/edges/reader.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr uint64_t kPagedEdgeMinObject = 84;
inline constexpr uint64_t kPagedEdgeTailFetch = 4096;
inline constexpr uint64_t kPagedEdgeMaxFooter = 16777216;
inline constexpr uint64_t kPagedEdgeMaxFence = 16777216;
inline constexpr uint64_t kPagedEdgeMaxKeyArray = 1048576;
// What a reader keeps of a verified page in the shared cache: the whole
// page, or the 4 KiB units of it that reads touched.
inline constexpr uint64_t kKeepWholePages = UINT64_MAX;
inline constexpr uint64_t kKeptUnitBytes = 4096;

// Where a present key's edges lie.
struct KeyLocation {
  uint64_t key_index = 0;
  uint64_t partner_start = 0;  // in the partners section
  uint64_t partner_end = 0;    // > partner_start
  uint64_t first_ordinal = 0;
  uint64_t degree = 0;  // >= 1
};

// One edge found by edge_point.
struct EdgePointHit {
  uint64_t lsn = 0;
  bool tombstone = false;
  uint64_t ordinal = 0;  // the edge's row in the SST (property rows)
};

class PagedEdgeReader;
class SharedCache;

// Rows [lo, hi) of one property stream as views into the decoded pages that
// `pins` keeps alive: no cell is copied.
class PropertyRowView {
 public:
  PropertyRowView() = default;
  // A view over rows the view owns.
  explicit PropertyRowView(PropertyRows rows);
  size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  std::optional<std::string_view> operator[](size_t i) const { return cells_[i]; }
  // The cells copied out.
  PropertyRows copy() const;

 private:
  friend class PagedEdgeReader;
  std::vector<std::optional<std::string_view>> cells_;
  std::vector<std::shared_ptr<const void>> pins_;
};

// The edges of one key with the reader they came from, so property rows of
// the same edges can be read.
struct EdgeMetadata {
  std::vector<Id16> partners;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> tombstones;
  uint64_t first_ordinal = 0;
  std::shared_ptr<const PagedEdgeReader> reader;
};

// Validation routines used by the open (errors located at "<edges>").
// The checks of the topology sections; returns whether page-verified partial
// reads are allowed (minor 2 with ordinals and a directory).
StorageResult<bool> validate_topology_sections(const std::vector<SectionRecord>& records,
                                               uint32_t flags, uint8_t format_minor,
                                               const EdgeSstFooter& footer, uint8_t width_code);
// The one record of `kind`: missing or duplicated is Corrupted.
StorageResult<const SectionRecord*> unique_section(const std::vector<SectionRecord>& records,
                                                   SectionKind kind);
// The first record of `kind` or null; a second one is Corrupted.
StorageResult<const SectionRecord*> find_optional_section(const std::vector<SectionRecord>& records,
                                                          SectionKind kind);
std::vector<const SectionRecord*> collect_binding_sections(
    const std::vector<SectionRecord>& records);
StorageResult<void> validate_fence_index(uint64_t key_count, const Id16& min_key_id,
                                         const FenceIndex& fence);
StorageResult<void> validate_unfenced_key_ids(const EdgeSstFooter& footer, ByteView key_ids);
StorageResult<void> validate_key_window(ByteView window, uint64_t start_row, uint64_t end_row,
                                        const FenceIndex& fence);
// Guard before a whole partner block of `degree` and `length` bytes is read:
// the decode cap and the largest legal wire length.
StorageResult<void> check_partner_block_bounds(uint64_t degree, uint64_t length);
// The same with the decode cap already read.
StorageResult<void> check_partner_block_bounds(uint64_t degree, uint64_t length, uint64_t cap);
// The UUID at the start of the object name: the text after the last "/", up
// to its first "-", when that is exactly 32 hexadecimal digits.
std::optional<Uuid> object_uuid_from_path(std::string_view label);

class PagedEdgeReader : public std::enable_shared_from_this<PagedEdgeReader> {
 public:
  enum class KeyIndexKind { Remote, Fenced, KeyArray };

  // Opens the object named `label` of `object_size` bytes read through
  // `source`. Errors end the open; no reader is returned then.
  static StorageResult<std::shared_ptr<PagedEdgeReader>> open(std::string label,
                                                              uint64_t object_size,
                                                              std::shared_ptr<RangeSource> source);

  PagedEdgeReader(const PagedEdgeReader&) = delete;
  PagedEdgeReader& operator=(const PagedEdgeReader&) = delete;

  const std::string& label() const { return label_; }
  uint64_t object_size() const { return object_size_; }
  const EdgeSstHeader& header() const { return header_; }
  const EdgeSstFooter& footer() const { return footer_; }
  size_t offsets_width() const { return offsets_width_; }
  bool has_page_checksums() const { return has_page_checksums_; }
  KeyIndexKind key_index_kind() const;
  // What an open reader keeps in memory, for reader caches.
  uint64_t retained_bytes() const;

  // ---- section and page reads ----
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const;
  // A whole section, verified against its record's XXH3-64.
  StorageResult<SharedBytes> read_section(const SectionRecord& record) const;
  // The section-relative bytes [start, end), fetched as whole pages and
  // verified page by page against the directory.
  StorageResult<SharedBytes> read_section_pages(const SectionRecord& record, uint64_t start,
                                                uint64_t end) const;
  struct PageRead {
    const SectionRecord* record;
    uint64_t start;
    uint64_t end;
  };
  // Several read_section_pages at once (one request to the source).
  StorageResult<std::vector<SharedBytes>> read_sections_pages(
      std::span<const PageRead> reads) const;
  // The whole object, fetched and decoded once per reader; concurrent first
  // callers wait for one load. A failed load leaves the slot empty.
  StorageResult<std::shared_ptr<const EdgeSst>> fetch_full_edge_sst() const;

  // ---- keyed reads ----
  // Only for readers with page checksums (Invariant otherwise).
  StorageResult<std::optional<KeyLocation>> locate_key(const Id16& key) const;
  StorageResult<std::optional<EdgePointHit>> edge_point(const Id16& key, const Id16& partner) const;
  // The key's edges; fails with the "use paged expansion" message when its
  // block would decode past TAVRIN_EDGE_DECODE_MAX_BYTES.
  StorageResult<std::optional<EdgeMetadata>> edges_for_key(const Id16& key) const;
  // Rows [lo, hi) of the property stream `name`; nullopt when no stream has
  // that name.
  StorageResult<std::optional<PropertyRows>> read_property_rows(std::string_view name, uint64_t lo,
                                                                uint64_t hi) const;
  // The same rows as views into the decoded pages (the same errors).
  StorageResult<std::optional<PropertyRowView>> read_property_row_view(std::string_view name,
                                                                       uint64_t lo,
                                                                       uint64_t hi) const;

  // Keeps what later reads would otherwise fetch, verify and decode again in
  // `cache` (kind EdgeStream, under the reader's label, so for every reader of
  // the same object): verified checksum pages, property page directories and
  // decoded property pages. Call once, before the reader is shared. The
  // reader then finds what the cache holds for it through its own slot
  // tables (weak references: the cache's budget alone bounds them).
  // Verified pages are kept whole, or only the `unit`-byte parts of them
  // that reads touched when `unit` divides the page (kKeptUnitBytes); then
  // the stored bytes of property pages are not kept either, only the
  // decoded pages.
  void keep_pages_in(const std::shared_ptr<SharedCache>& cache, uint64_t unit);
  // Verified pages and decoded property pages the reader's slot tables
  // still reach (for tests).
  uint64_t reachable_cached_pages() const;
  // Streams the edges of `key` in partner order without the decode cap: the
  // block, LSNs and tombstone bits are fetched a page at a time, so a key of
  // any degree costs memory of a few pages. `fn(partner, lsn, tombstone)`
  // returns false to stop early. Returns whether the key exists.
  template <class Fn>
  StorageResult<bool> stream_key_edges(const Id16& key, Fn&& fn) const {
    return stream_key_edges_impl(key, EdgeVisitor(fn));
  }

 private:
  struct EdgeVisitor {
    template <class Fn>
    explicit EdgeVisitor(Fn& fn)
        : ctx(&fn), call([](void* c, const Id16& p, uint64_t l, bool t) {
            return (*static_cast<Fn*>(c))(p, l, t);
          }) {}
    void* ctx;
    bool (*call)(void*, const Id16&, uint64_t, bool);
  };

  PagedEdgeReader(std::string label, uint64_t size, std::shared_ptr<RangeSource> source)
      : label_(std::move(label)), object_size_(size), source_(std::move(source)) {}

  StorageError corrupted(std::string message) const;
  template <class T>
  StorageResult<T> relabel(StorageResult<T> r) const {
    if (!r) return std::unexpected(relabel_error(std::move(r).error()));
    return r;
  }
  StorageError relabel_error(StorageError e) const;

  StorageResult<void> check_sentinels();
  StorageResult<std::optional<uint64_t>> find_key_index(const Id16& key) const;
  StorageResult<std::optional<uint64_t>> dense_probe(const KeyLocation& loc, uint64_t head_len,
                                                     const Id16& partner) const;
  StorageResult<std::optional<EdgePointHit>> edge_point_decoded(const Id16& key,
                                                                const Id16& partner) const;
  StorageResult<bool> stream_key_edges_impl(const Id16& key, EdgeVisitor visit) const;
  // read_sections_pages that keeps the verified units it read only when
  // `keep`.
  StorageResult<std::vector<SharedBytes>> read_sections_pages(std::span<const PageRead> reads,
                                                              bool keep) const;
  // The reads served from verified pages the slot table reaches, or nullopt
  // when a page is not there (the caller then takes the general path).
  std::optional<std::vector<SharedBytes>> read_pages_from_slots(
      std::span<const PageRead> reads) const;
  // The slot of kept unit `g` of the section `record` (a record of footer_),
  // or UINT64_MAX.
  uint64_t verified_slot(const SectionRecord& record, uint64_t g) const;

  std::string label_;
  uint64_t object_size_ = 0;
  std::shared_ptr<RangeSource> source_;
  EdgeSstHeader header_;
  EdgeSstFooter footer_;
  size_t offsets_width_ = 3;
  bool has_page_checksums_ = false;
  PageChecksumSlot page_checksums_;
  std::variant<std::monostate, FenceIndex, SharedBytes> key_index_;  // Remote, Fenced, KeyArray
  // One bit per fence window whose key window passed validate_key_window.
  std::unique_ptr<std::atomic<uint64_t>[]> checked_windows_;
  uint64_t binding_bytes_ = 0;
  std::weak_ptr<SharedCache> pages_;  // set before the reader is shared
  // Set with pages_: per footer section, the first slot of its pages in
  // verified_pages_ (UINT64_MAX for a section the directory does not cover);
  // per footer section, its property directory.
  std::vector<uint64_t> page_slot_base_;
  // Verified pages are kept in units of this many bytes (the page size or
  // a divisor of it).
  uint64_t kept_unit_ = 0;
  std::unique_ptr<WeakSlotTable> verified_pages_;
  std::unique_ptr<WeakSlotTable> stream_directories_;

  // The whole-object load runs with no lock held: the first caller loads,
  // callers that come meanwhile wait on its shared outcome. A failed load
  // leaves the slot empty, so a later call loads again.
  using FullDecode = StorageResult<std::shared_ptr<const EdgeSst>>;
  mutable std::mutex full_decode_mutex_;  // guards the two slots below; never held across I/O
  mutable std::shared_ptr<const EdgeSst> full_decode_;  // guarded by full_decode_mutex_
  mutable std::optional<std::shared_future<FullDecode>>
      full_decode_loading_;  // guarded by full_decode_mutex_
};

namespace edge_text {
inline constexpr std::string_view kRTooSmall = "edge SST too small: {} bytes";
inline constexpr std::string_view kRFooterExceedsObject = "footer_len {} exceeds object size {}";
inline constexpr std::string_view kRFooterLimit = "footer_len {} exceeds defensive limit {}";
inline constexpr std::string_view kRTopologyCodec =
    "topology section kind 0x{} uses unsupported codec {}";
inline constexpr std::string_view kROffsetSentinels =
    "offset sentinels do not span the complete partners section";
inline constexpr std::string_view kROrdinalSentinels =
    "edge ordinal sentinels do not span footer.edge_count";
inline constexpr std::string_view kRKeySentinels = "key_id sentinels disagree with footer min/max";
inline constexpr std::string_view kRLastOffset = "last offset position overflows u64";
inline constexpr std::string_view kRLastOrdinal = "last ordinal position overflows u64";
inline constexpr std::string_view kRLastKey = "last key position overflows u64";
inline constexpr std::string_view kREmptyFence = "empty SST has a non-empty fence index";
inline constexpr std::string_view kRFenceShape =
    "non-empty fence index has zero stride or no entries";
inline constexpr std::string_view kRFenceCount =
    "fence entry count {} != ceil(key_count/stride) ({})";
inline constexpr std::string_view kRFenceOffset = "fence entry {} offset {} != expected {}";
inline constexpr std::string_view kRFenceOffsetOverflow = "fence offset overflows u64";
inline constexpr std::string_view kRFenceOrder = "fence keys are not strictly increasing";
inline constexpr std::string_view kRFenceFirst = "first fence key disagrees with footer min_key_id";
inline constexpr std::string_view kRUnfencedOverflow =
    "unfenced key array length does not fit usize";
inline constexpr std::string_view kRUnfencedLength = "unfenced key array has unexpected length";
inline constexpr std::string_view kRKeysOrder = "key_ids are not strictly increasing";
inline constexpr std::string_view kRKeysEnds = "key_ids endpoints disagree with footer min/max";
inline constexpr std::string_view kRRangeOutside =
    "requested range [{}, {}) outside object size {}";
inline constexpr std::string_view kRRangeLength =
    "range layer returned {} bytes for a {}-byte range";
inline constexpr std::string_view kRRelativeRange =
    "relative section range [{}, {}) outside '{}' length {}";
inline constexpr std::string_view kRNoChecksums =
    "partial edge section read refused because this wire version has no page checksums";
inline constexpr std::string_view kRNotCovered =
    "page checksum directory does not cover section '{}' kind 0x{}";
inline constexpr std::string_view kRUnderflow = "non-empty section range underflowed";
inline constexpr std::string_view kRAlignedStart = "page-aligned section start overflows u64";
inline constexpr std::string_view kRAlignedEnd = "page-aligned section end overflows u64";
inline constexpr std::string_view kRPageStart = "section page start overflows u64";
inline constexpr std::string_view kRPageEnd = "section page end overflows u64";
inline constexpr std::string_view kRPageOffset = "section page offset overflows u64";
inline constexpr std::string_view kRChecksumMissing =
    "page checksum {} missing for section kind 0x{}";
inline constexpr std::string_view kRPageTruncated = "verified section page is truncated";
inline constexpr std::string_view kRPageXxhash = "section '{}' kind 0x{} page {} xxhash mismatch";
inline constexpr std::string_view kRProbeOverflow = "remote key probe offset overflows u64";
inline constexpr std::string_view kRWindowStart = "key window start overflows u64";
inline constexpr std::string_view kRWindowEnd = "key window end overflows u64";
inline constexpr std::string_view kROffsetRowStart = "offset row start overflows u64";
inline constexpr std::string_view kROffsetRowEnd = "offset row end overflows u64";
inline constexpr std::string_view kROrdinalRowStart = "ordinal row start overflows u64";
inline constexpr std::string_view kROrdinalRowEnd = "ordinal row end overflows u64";
inline constexpr std::string_view kRPartnerRange =
    "key index {} has invalid partner range [{}, {})";
inline constexpr std::string_view kRPartnerEnd = "partner range end {} exceeds section length {}";
inline constexpr std::string_view kROrdinalRange =
    "key index {} has invalid edge ordinal range [{}, {})";
inline constexpr std::string_view kRWindowLength = "key window length {} != expected {}";
inline constexpr std::string_view kRWindowOrder = "key window is not strictly increasing";
inline constexpr std::string_view kRWindowCrosses = "key window crosses its next fence";
inline constexpr std::string_view kRWindowFirst = "key window first row disagrees with fence";
inline constexpr std::string_view kRWireOverflow =
    "maximum partner block wire length overflows u64";
inline constexpr std::string_view kRBlockTooLong =
    "partner block length {} exceeds legal maximum {} for degree {}";
inline constexpr std::string_view kRDegreeMismatch =
    "partner block degree {} disagrees with ordinal delta {}";
inline constexpr std::string_view kRMissingTag = "partner block is missing its encoding tag";
inline constexpr std::string_view kRSearchIndex =
    "partner search returned an index outside block degree";
inline constexpr std::string_view kROrdinalOverflow = "edge ordinal overflows u64";
inline constexpr std::string_view kROrdinalExceeds = "edge ordinal exceeds footer edge_count";
inline constexpr std::string_view kRLsnRowStart = "LSN row start overflows u64";
inline constexpr std::string_view kRLsnRowEnd = "LSN row end overflows u64";
inline constexpr std::string_view kRDenseStart = "dense partner payload start overflows u64";
inline constexpr std::string_view kRDenseLength = "dense partner payload length overflows u64";
inline constexpr std::string_view kRDenseEnd = "dense partner payload end overflows u64";
inline constexpr std::string_view kRDenseEndsAt = "dense partner payload ends at {}, expected {}";
inline constexpr std::string_view kRDirNotInstalled = "page checksum directory is not installed";
inline constexpr std::string_view kRProbe = "dense partner probe overflows u64";
inline constexpr std::string_view kRProbeStart = "dense partner probe start overflows u64";
inline constexpr std::string_view kRDensePageStart = "dense partner page start overflows u64";
inline constexpr std::string_view kRDensePageEnd = "dense partner page end overflows u64";
inline constexpr std::string_view kRLocalEnd = "dense partner local end overflows usize";
inline constexpr std::string_view kRProbeOutside =
    "dense partner probe starts outside verified page";
inline constexpr std::string_view kRPageIndex = "dense partner page index overflows u64";
inline constexpr std::string_view kRNextPage = "dense partner next page overflows u64";
inline constexpr std::string_view kRNextPageEnd = "dense partner next page end overflows u64";
inline constexpr std::string_view kRProbeAcross = "dense partner probe is truncated across pages";
inline constexpr std::string_view kRPageSlice = "dense partner page slice has inconsistent length";
inline constexpr std::string_view kRPointOffsetOverflow = "edge point offset overflows usize";
inline constexpr std::string_view kRPointOffset = "edge point offset {} exceeds edge_count {}";
inline constexpr std::string_view kRLsnOffset = "edge LSN offset overflows usize";
inline constexpr std::string_view kRLsnEnd = "edge LSN end overflows usize";
inline constexpr std::string_view kRBlockConsumed = "partner block consumed {} bytes, expected {}";
inline constexpr std::string_view kRMetaOverflow = "edge metadata range overflows u64";
inline constexpr std::string_view kRLsnByteStart = "LSN byte start overflows u64";
inline constexpr std::string_view kRLsnByteEnd = "LSN byte end overflows u64";
inline constexpr std::string_view kRTombstoneEnd = "tombstone end rounds past u64";
inline constexpr std::string_view kRLsnCount = "decoded {} LSNs for degree {}";
inline constexpr std::string_view kRRowRange = "property row range [{}, {}) exceeds edge_count {}";
inline constexpr std::string_view kRStreamRows = "property stream '{}' rows {} != edge_count {}";
inline constexpr std::string_view kRRowEnd = "property page row end exceeds u64";
inline constexpr std::string_view kRByteEnd = "property page byte end exceeds u64";
inline constexpr std::string_view kRNotCoveredRows =
    "property pages did not cover the requested row range";
inline constexpr std::string_view kRNeedsChecksums = "keyed paged read needs page checksums";
}  // namespace edge_text

}  // namespace tavrin
