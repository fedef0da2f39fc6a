/*
 * Answers key, edge and property lookups on an edge SST by fetching small ranges instead of the
 * whole object. Opening validates the header, footer and section table, then, if the format
 * carries page checksums, installs their directory and loads a key index where it is small enough.
 * A lookup goes from key to row, from row to partner range and edge ordinals, and from there to
 * partners, LSNs and tombstones, through page reads checked against the directory. Objects without
 * the directory are decoded whole and shared. Verified and decoded pages can stay in a shared
 * cache, which per-reader slot tables shortcut.
 */
#include "storage/sst/edges/paged_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "core/binary.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/cache/cache.h"
#include "storage/sst/edges/edge_errors.h"
#include "storage/sst/edges/encoding.h"
#include "storage/sst/edges/identity_binding.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Counts below 2^60 can be multiplied by 16 (an id) and counts below 2^61 by 8 (an LSN) without
// wrapping 64 bits. The range checks throughout the reader rest on these two bounds.
constexpr uint64_t k2p60 = uint64_t{1} << 60;
constexpr uint64_t k2p61 = uint64_t{1} << 61;

uint16_t k(SectionKind kind) { return static_cast<uint16_t>(kind); }

std::unexpected<StorageError> bad(std::string m) {
  return std::unexpected(edge_corrupted(std::move(m)));
}
std::unexpected<StorageError> invariant(std::string_view m) {
  return std::unexpected(StorageError::invariant(m));
}

// Rounds up without the wrap that a + b - 1 could have; b must not be zero. A tombstone bitmap for
// 10 edges takes ceil_div(10, 8) = 2 bytes.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// A property stream's parsed (and checked) page directory, and one decoded
// (and verified) page, as the shared cache keeps them between reads.
// The directory carries the slot table of its decoded pages.
class CachedPropertyDirectory final : public CacheValue {
 public:
  // The slot count is read from `dir_`, not from the moved-from argument. Members are initialised
  // in declaration order, so `dir_` has to stay declared before `pages_`.
  explicit CachedPropertyDirectory(EdgePropertyPageDirectory dir)
      : dir_(std::move(dir)), pages_(dir_.entries.size()) {}
  const EdgePropertyPageDirectory& directory() const { return dir_; }
  const WeakSlotTable& pages() const { return pages_; }
  // Counts the entries and the slot table but not the decoded pages, which are cache entries with
  // weights of their own.
  uint64_t value_weight() const override {
    return 64 + dir_.entries.capacity() * sizeof(EdgePropertyPageEntry) + pages_.retained_bytes();
  }

 private:
  EdgePropertyPageDirectory dir_;
  WeakSlotTable pages_;
};

// A checksum page's verified bytes, keyed by the page's object offset with
// the top bit set (property entries keep it clear).
class CachedVerifiedPage final : public CacheValue {
 public:
  explicit CachedVerifiedPage(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  const SharedBytes& bytes() const { return bytes_; }
  uint64_t value_weight() const override { return 64 + bytes_.size(); }

 private:
  SharedBytes bytes_;
};
// Keeps two key spaces apart under one label. Property ordinals are section << 32 plus a page
// number, and streams at section position 2^31 or later are not cached, so those ordinals stay
// below 2^63 and cannot meet a key with this bit set.
constexpr uint64_t kVerifiedPageOrdinal = uint64_t{1} << 63;

class CachedPropertyPage final : public CacheValue {
 public:
  explicit CachedPropertyPage(PropertyPageCells cells) : cells_(std::move(cells)) {}
  const PropertyPageCells& cells() const { return cells_; }
  uint64_t value_weight() const override { return 64 + cells_.heap_bytes(); }

 private:
  PropertyPageCells cells_;
};

// A hit through a slot table does not touch the shared cache, so its LRU
// would see the reader's hottest pages as never used again: one hit in
// kRecencyRefreshEvery also looks the value up there.
constexpr uint32_t kRecencyRefreshEvery = 32;
bool refresh_recency_now() {
  // One counter per thread, shared by the readers used on that thread, so counting needs no
  // synchronisation. The 32nd, 64th and 96th calls return true.
  thread_local uint32_t hits = 0;
  return ++hits % kRecencyRefreshEvery == 0;
}

}  // namespace

// The rows move into shared ownership first and the cells are taken from there. Taking them from
// the argument would leave them referring to storage that ends with the constructor; the pin keeps
// the owned rows alive as long as the view.
PropertyRowView::PropertyRowView(PropertyRows rows) {
  auto owned = std::make_shared<const PropertyRows>(std::move(rows));
  cells_.reserve(owned->size());
  for (const auto& cell : *owned) cells_.push_back(cell);
  pins_.push_back(std::move(owned));
}

// Gives the caller rows that no longer depend on the pins. Null cells stay null and keep their
// position, so the result has one element per row of the view.
PropertyRows PropertyRowView::copy() const {
  PropertyRows out;
  out.reserve(cells_.size());
  for (const auto& cell : cells_) {
    if (cell) {
      out.emplace_back(std::in_place, *cell);
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

// ---- validation routines ----

StorageResult<const SectionRecord*> unique_section(const std::vector<SectionRecord>& records,
                                                   SectionKind kind) {
  // The result points into `records`, so it is valid only while that vector is neither changed nor
  // destroyed. Callers pass the footer's own table, which verified_slot() also relies on to turn a
  // record pointer into a table position.
  const SectionRecord* found = nullptr;
  size_t count = 0;
  for (const auto& r : records) {
    if (r.kind != k(kind)) continue;
    if (!found) found = &r;
    ++count;
  }
  if (count == 0) return bad(fill(edge_text::kMissingMandatory, {hex_digits(k(kind), 4)}));
  if (count > 1) return bad(fill(edge_text::kDuplicateSection, {hex_digits(k(kind), 4)}));
  return found;
}

StorageResult<const SectionRecord*> find_optional_section(const std::vector<SectionRecord>& records,
                                                          SectionKind kind) {
  return EdgeSst::optional_section(records, kind);
}

// Returns every match instead of failing on a second one; open() rejects more than one, and treats
// none as an object without a binding.
std::vector<const SectionRecord*> collect_binding_sections(
    const std::vector<SectionRecord>& records) {
  std::vector<const SectionRecord*> out;
  for (const auto& r : records)
    if (r.kind == k(SectionKind::Binding)) out.push_back(&r);
  return out;
}

StorageResult<bool> validate_topology_sections(const std::vector<SectionRecord>& records,
                                               uint32_t flags, uint8_t format_minor,
                                               const EdgeSstFooter& footer, uint8_t width_code) {
  using namespace edge_text;
  // Cross-checks the section table against the footer's counts, so later code can compute row
  // positions from K, E and W alone. For K = 3, E = 10 and W = 4 the lengths must be 48 bytes of
  // key ids, 16 of offsets, 80 of LSNs, 2 of tombstone bits if present, and 32 of ordinals if
  // present. The result tells open() whether page reads may be used.
  const uint64_t K = footer.key_count;
  const uint64_t E = footer.edge_count;
  // A width code is the byte width minus 3, so code 1 means 4-byte offsets.
  const uint64_t W = width_code + 3u;
  const SectionRecord* topo[4];
  const SectionKind kinds[4] = {SectionKind::KeyIds, SectionKind::Offsets, SectionKind::Partners,
                                SectionKind::PerEdgeLsn};
  // The four topology sections are mandatory, unique and stored with codec 0. Positions inside
  // them are computed directly from row numbers, which would not work on encoded bytes.
  for (int i = 0; i < 4; ++i) {
    TRY_ASSIGN(topo[i], unique_section(records, kinds[i]));
    if (topo[i]->codec != 0) {
      return bad(
          fill(kRTopologyCodec, {hex_digits(topo[i]->kind, 4), dec(uint32_t{topo[i]->codec})}));
    }
  }
  // Has to precede the products below: with K under 2^60, K * 16 cannot wrap and match a short
  // section by accident.
  if (K >= k2p60) return invariant(kKeyIdsOverflow);
  if (topo[0]->length != K * 16) {
    return bad(fill(kKeyIdsLength, {dec(topo[0]->length), dec(K * 16)}));
  }
  // There is one more offset than there are keys, so that key i ends where entry i + 1 says,
  // including the last key.
  if (topo[1]->length != (K + 1) * W) {
    return bad(fill(kOffsetsLength, {dec(topo[1]->length), dec(W), dec((K + 1) * W)}));
  }
  if (E >= k2p61) return invariant(kLsnOverflow);
  if (topo[3]->length != E * 8) return bad(fill(kLsnLength, {dec(topo[3]->length), dec(E * 8)}));
  // Each stored key owns at least one edge, so there cannot be more keys than edges. locate_key()
  // holds the same rule per key by rejecting empty ranges.
  if (E < K) return bad(fill(kKeyCountExceeds, {dec(K), dec(E)}));
  TRY_ASSIGN(const SectionRecord* tomb, find_optional_section(records, SectionKind::Tombstones));
  // The header flag and the section have to agree both ways: a flag without a section and a
  // section without the flag are both corrupt.
  if ((tomb != nullptr) != ((flags & kHasTombstones) != 0)) return bad(std::string(kTombstoneFlag));
  if (tomb) {
    if (tomb->codec != 0) return bad(std::string(kTombstoneCodec));
    if (tomb->length != ceil_div(E, 8)) {
      return bad(fill(kTombstoneLength, {dec(tomb->length), dec(ceil_div(E, 8))}));
    }
  }
  TRY_ASSIGN(const SectionRecord* fence, find_optional_section(records, SectionKind::Fence));
  if (fence && fence->codec != 0) return bad(std::string(kFenceCodec));
  TRY_ASSIGN(const SectionRecord* ord, find_optional_section(records, SectionKind::EdgeOrdinals));
  if (ord) {
    if (ord->codec != 0) return bad(std::string(kOrdinalCodec));
    if (ord->length != (K + 1) * 8) {
      return bad(fill(kOrdinalLength, {dec(ord->length), dec((K + 1) * 8)}));
    }
  }
  TRY_ASSIGN(const SectionRecord* dir, find_optional_section(records, SectionKind::PageChecksums));
  if (dir) {
    if (dir->codec != 0 || !dir->name.empty()) return bad(std::string(kDirectoryShape));
    if (dir->length > kPageChecksumDirectoryMaxBytes) {
      return bad(fill(kDirLength, {dec(dir->length), dec(kPageChecksumDirectoryMaxBytes)}));
    }
  }
  // An older minor version reports false even if an ordinals or checksum section is there, and the
  // reader then decodes the object whole. From minor 2 on both sections are required, so a true
  // result promises that unique_section() finds each of them.
  if (format_minor < 2) return false;
  if (!ord) return bad(std::string(kMissingOrdinals));
  if (!dir) return bad(std::string(kMissingDirectory));
  return true;
}

StorageResult<void> validate_fence_index(uint64_t key_count, const Id16& min_key_id,
                                         const FenceIndex& fence) {
  using namespace edge_text;
  const auto& e = fence.entries;
  // With no keys the fence must be empty too; the checks after this one may then assume at least
  // one key and one entry.
  if (key_count == 0) {
    if (e.empty()) return {};
    return bad(std::string(kREmptyFence));
  }
  if (fence.stride == 0 || e.empty()) return bad(std::string(kRFenceShape));
  // One entry per started stride: 10 keys with stride 4 need 3 entries, for rows 0, 4 and 8, at
  // byte offsets 0, 64 and 128 of the key ids.
  const uint64_t expected = ceil_div(key_count, fence.stride);
  if (e.size() != expected)
    return bad(fill(kRFenceCount, {dec(uint64_t{e.size()}), dec(expected)}));
  if (e[0].offset != 0) return bad(fill(kRFenceOffset, {"0", dec(e[0].offset), "0"}));
  for (uint64_t i = 1; i < e.size(); ++i) {
    const uint64_t s = fence.stride;
    // Both products are tested by division before they are formed, so a huge stride is reported
    // instead of wrapping to an offset that might match.
    if (i > kU64Max / s || s * i > kU64Max / 16) return invariant(kRFenceOffsetOverflow);
    const uint64_t want = s * i * 16;
    if (e[i].offset != want) return bad(fill(kRFenceOffset, {dec(i), dec(e[i].offset), dec(want)}));
    // Keys must rise strictly. Equal neighbours would make the window that holds a key ambiguous.
    if (compare_id16(e[i - 1].key, e[i].key) >= 0) return bad(std::string(kRFenceOrder));
  }
  // The first entry stands for row 0, so it has to equal the footer's smallest key.
  if (e[0].key != min_key_id) return bad(std::string(kRFenceFirst));
  return {};
}

// Checks the whole key array once, so that find_key_index() can later binary search it in memory.
// It needs the exact length, strictly rising ids, and first and last ids equal to the footer's
// minimum and maximum.
StorageResult<void> validate_unfenced_key_ids(const EdgeSstFooter& footer, ByteView ids) {
  using namespace edge_text;
  const uint64_t K = footer.key_count;
  if (K >= k2p60) return invariant(kRUnfencedOverflow);
  if (ids.size() != K * 16) return bad(std::string(kRUnfencedLength));
  if (K == 0) return {};
  // Written as i + 1 < K, which with K = 0 already handled compares the K - 1 neighbouring pairs
  // and stays inside the array.
  for (uint64_t i = 0; i + 1 < K; ++i) {
    if (compare_id16(ids.data() + i * 16, ids.data() + (i + 1) * 16) >= 0) {
      return bad(std::string(kRKeysOrder));
    }
  }
  if (std::memcmp(ids.data(), footer.min_key_id.data(), 16) != 0 ||
      std::memcmp(ids.data() + (K - 1) * 16, footer.max_key_id.data(), 16) != 0) {
    return bad(std::string(kRKeysEnds));
  }
  return {};
}

// Ties one fence window to its place in the key order: ids rise strictly, the first equals the
// window's fence key, and the last lies below the next fence key. Without the last two conditions
// a window could be sorted and still hold keys of another one, and a search in it would miss.
// `end_row` must not be below `start_row`.
StorageResult<void> validate_key_window(ByteView window, uint64_t start_row, uint64_t end_row,
                                        const FenceIndex& fence) {
  using namespace edge_text;
  const uint64_t expected = (end_row - start_row) * 16;
  if (window.empty() || window.size() != expected) {
    return bad(fill(kRWindowLength, {dec(uint64_t{window.size()}), dec(expected)}));
  }
  const uint64_t n = window.size() / 16;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    if (compare_id16(window.data() + i * 16, window.data() + (i + 1) * 16) >= 0) {
      return bad(std::string(kRWindowOrder));
    }
  }
  // Window rows start at a multiple of the stride, so row 8 with stride 4 belongs to entry 2. A
  // zero stride gives an index beyond the entries, which ends in the error at the bottom instead
  // of a division by zero.
  const uint64_t f = fence.stride == 0 ? kU64Max : start_row / fence.stride;
  if (f < fence.entries.size() &&
      std::memcmp(fence.entries[f].key.data(), window.data(), 16) == 0) {
    // The last window has no following fence key, so its upper end is not compared here.
    if (f + 1 < fence.entries.size() &&
        compare_id16(window.data() + (n - 1) * 16, fence.entries[f + 1].key.data()) >= 0) {
      return bad(std::string(kRWindowCrosses));
    }
    return {};
  }
  return bad(std::string(kRWindowFirst));
}

// Reads the decode limit itself; a caller that also decodes under the limit uses the
// three-argument form, so both steps work with the same value.
StorageResult<void> check_partner_block_bounds(uint64_t degree, uint64_t length) {
  if (degree >= k2p60) return invariant(edge_text::kBlockSizeOverflow);
  TRY_ASSIGN(const uint64_t cap, edge_decode_max_bytes());
  return check_partner_block_bounds(degree, length, cap);
}

StorageResult<void> check_partner_block_bounds(uint64_t degree, uint64_t length, uint64_t cap) {
  using namespace edge_text;
  if (degree >= k2p60) return invariant(kBlockSizeOverflow);
  // The cap applies to the decoded size of 16 bytes per partner, not to the bytes on the wire.
  // Exceeding it is an invariant error and not corruption, because the object may be valid and the
  // configured limit too small.
  if (degree * 16 > cap) {
    return invariant(
        fill(kBlockAboveCap, {dec(degree * 16), std::string(kEnvEdgeDecodeMaxBytes), dec(cap)}));
  }
  if (degree > kU64Max / 18) return invariant(kRWireOverflow);
  // Longest legal block: 10 varint bytes for the degree and 1 tag byte, then per partner a varint
  // of up to 10 bytes plus 8 raw bytes. For 100 partners that is 100 * 18 + 11 = 1811 bytes.
  const uint64_t max = degree * 18 + 11;
  if (length > max) return bad(fill(kRBlockTooLong, {dec(length), dec(max), dec(degree)}));
  return {};
}

// Takes the last path component up to its first dash and accepts it only as 32 characters that
// parse as a UUID. A UUID written with dashes is cut to its first group of 8 characters and gives
// nullopt, as does an empty label.
std::optional<Uuid> object_uuid_from_path(std::string_view label) {
  if (label.empty()) return std::nullopt;
  const size_t slash = label.rfind('/');
  std::string_view name = slash == std::string_view::npos ? label : label.substr(slash + 1);
  const size_t dash = name.find('-');
  if (dash != std::string_view::npos) name = name.substr(0, dash);
  if (name.size() != 32) return std::nullopt;
  auto u = Uuid::parse(name);
  if (!u) return std::nullopt;
  return *u;
}

// ---- the reader ----

StorageError PagedEdgeReader::corrupted(std::string message) const {
  return StorageError::corrupted(label_, std::move(message));
}

StorageError PagedEdgeReader::relabel_error(StorageError e) const {
  return relabel_corruption(std::move(e), label_);
}

// Remote is what remains when open() loaded neither a fence nor a key array; find_key_index() then
// probes the key ids with page reads.
PagedEdgeReader::KeyIndexKind PagedEdgeReader::key_index_kind() const {
  if (std::holds_alternative<FenceIndex>(key_index_)) return KeyIndexKind::Fenced;
  if (std::holds_alternative<SharedBytes>(key_index_)) return KeyIndexKind::KeyArray;
  return KeyIndexKind::Remote;
}

// Memory that belongs to this reader itself. Pages held in the shared cache are not included, nor
// is the whole decoded object.
uint64_t PagedEdgeReader::retained_bytes() const {
  uint64_t n = sizeof(*this) + label_.capacity();
  n += footer_.sections.capacity() * sizeof(SectionRecord);
  for (const auto& s : footer_.sections) n += s.name.capacity();
  if (const auto* dir = page_checksums_.get()) n += dir->retained_bytes();
  // The second term is the bitmap of checked windows: one bit per fence entry in 64-bit words, so
  // 70 entries take 2 words or 16 bytes.
  if (const auto* f = std::get_if<FenceIndex>(&key_index_))
    n += f->retained_bytes() + (f->entries.size() + 63) / 64 * 8;
  if (const auto* a = std::get_if<SharedBytes>(&key_index_)) n += a->size();
  return n + binding_bytes_;
}

// The order of steps matters. The footer length comes from the tail, the section table from the
// footer, and the table is validated before any section is read through it. The checksum directory
// is installed before the sentinel checks, since those use page reads. The reader is returned only
// when every step has passed, so callers do not see a half-opened one.
StorageResult<std::shared_ptr<PagedEdgeReader>> PagedEdgeReader::open(
    std::string label, uint64_t object_size, std::shared_ptr<RangeSource> source) {
  using namespace edge_text;
  std::shared_ptr<PagedEdgeReader> r(
      new PagedEdgeReader(std::move(label), object_size, std::move(source)));
  if (object_size < kPagedEdgeMinObject) {
    return std::unexpected(r->corrupted(fill(kRTooSmall, {dec(object_size)})));
  }
  // Fetching a generous tail usually brings the footer along with its trailer in the first
  // request. A small object is read from 0, in which case the tail is the whole object and
  // overlaps the header range.
  const uint64_t tail_start =
      object_size > kPagedEdgeTailFetch ? object_size - kPagedEdgeTailFetch : 0;
  const ByteRange first[2] = {{0, kEdgeHeaderSize}, {tail_start, object_size}};
  std::vector<SharedBytes> got;
  {
    auto read = r->source_->read_ranges(first);
    if (!read) return std::unexpected(std::move(read).error());
    got = std::move(*read);
    if (got.size() != 2) {
      return std::unexpected(r->corrupted(fill(kRRangeLength, {dec(uint64_t{got.size()}), "2"})));
    }
    // The decoders below index into these buffers, so a source that returns fewer or more bytes
    // than asked for is reported here.
    for (int i = 0; i < 2; ++i) {
      if (got[i].size() != first[i].end - first[i].start) {
        return std::unexpected(r->corrupted(fill(
            kRRangeLength, {dec(uint64_t{got[i].size()}), dec(first[i].end - first[i].start)})));
      }
    }
  }
  const SharedBytes header_bytes = got[0];
  const SharedBytes tail = got[1];
  TRY_ASSIGN(r->header_, r->relabel(EdgeSstHeader::decode(header_bytes.span())));
  TRY_ASSIGN(const uint32_t footer_len, r->relabel(decode_footer_trailer(tail.span())));
  // Tested before object_size - footer_len is computed below, which would otherwise wrap.
  if (footer_len > object_size) {
    return std::unexpected(
        r->corrupted(fill(kRFooterExceedsObject, {dec(footer_len), dec(object_size)})));
  }
  if (footer_len > kPagedEdgeMaxFooter) {
    return std::unexpected(
        r->corrupted(fill(kRFooterLimit, {dec(footer_len), dec(kPagedEdgeMaxFooter)})));
  }
  SharedBytes footer_bytes;
  // The footer ends where the object ends. With a 1000-byte tail and a 300-byte footer it is tail
  // bytes [700, 1000); a second request is needed only if the footer is longer than the tail.
  if (tail.size() >= footer_len) {
    footer_bytes = tail.slice(tail.size() - footer_len, tail.size());
  } else {
    TRY_ASSIGN(footer_bytes, r->read_range(object_size - footer_len, object_size));
  }
  TRY_ASSIGN(r->footer_, r->relabel(EdgeSstFooter::decode(object_size, footer_bytes.span())));
  TRY_ASSIGN(const uint8_t code, offsets_width_code(r->footer_.offsets_bits));
  r->offsets_width_ = code + 3u;
  const auto& table = r->footer_.sections;
  TRY_ASSIGN(r->has_page_checksums_,
             r->relabel(validate_topology_sections(table, r->header_.flags, r->header_.format_minor,
                                                   r->footer_, code)));
  if (r->has_page_checksums_) {
    TRY_ASSIGN(const SectionRecord* rec,
               r->relabel(unique_section(table, SectionKind::PageChecksums)));
    // The directory does not cover itself, so it is read with read_section(), which checks the
    // whole-section hash from the footer. Page reads are impossible until it is installed.
    TRY_ASSIGN(SharedBytes bytes, r->read_section(*rec));
    TRY_ASSIGN(PageChecksumDirectory dir,
               r->relabel(PageChecksumDirectory::decode(bytes.span(), table)));
    TRY(install_page_checksum_directory(r->page_checksums_, std::move(dir)));
  }
  auto bindings = collect_binding_sections(table);
  if (bindings.size() > 1) {
    return std::unexpected(r->corrupted(std::string(kDuplicateBinding)));
  }
  if (bindings.size() == 1) {
    const SectionRecord& rec = *bindings[0];
    if (rec.codec != 0 || !rec.name.empty()) {
      return std::unexpected(r->corrupted(std::string(kBindingShape)));
    }
    TRY_ASSIGN(SharedBytes bytes, r->read_section(rec));
    TRY_ASSIGN(IdentityBinding binding, r->relabel(IdentityBinding::decode(bytes.span())));
    // The raw header bytes and the section table are checked against the binding together with the
    // UUID in the label, if the label has one.
    TRY(r->relabel(IdentityBinding::verify(binding, header_bytes.span(), table,
                                           object_uuid_from_path(r->label_))));
    r->binding_bytes_ = bytes.size();
  }
  // The key index serves page reads, so an object that will be decoded whole does not load one.
  if (r->has_page_checksums_) {
    const SectionRecord* fence = nullptr;
    for (const auto& s : table) {
      if (s.kind == k(SectionKind::Fence)) {
        fence = &s;
        break;
      }
    }
    if (fence) {
      // An oversized fence is left out of memory and the index stays Remote. Lookups still work,
      // at the cost of more probes. The key array is not tried in that case.
      if (fence->length <= kPagedEdgeMaxFence) {
        TRY_ASSIGN(SharedBytes bytes, r->read_section(*fence));
        TRY_ASSIGN(FenceIndex f, r->relabel(FenceIndex::decode(bytes.span())));
        TRY(r->relabel(validate_fence_index(r->footer_.key_count, r->footer_.min_key_id, f)));
        // One bit per window, set by find_key_index() once the window has passed its check. It has
        // to be sized from `f` before `f` is moved into the index.
        r->checked_windows_ =
            std::make_unique<std::atomic<uint64_t>[]>((f.entries.size() + 63) / 64);
        r->key_index_ = std::move(f);
      }
    } else {
      TRY_ASSIGN(const SectionRecord* ids, r->relabel(unique_section(table, SectionKind::KeyIds)));
      // Without a fence a small key array is kept in memory and checked once as a whole; a larger
      // one also leaves the index Remote.
      if (ids->length <= kPagedEdgeMaxKeyArray) {
        TRY_ASSIGN(SharedBytes bytes, r->read_section(*ids));
        TRY(r->relabel(validate_unfenced_key_ids(r->footer_, bytes.span())));
        r->key_index_ = std::move(bytes);
      }
    }
    TRY(r->check_sentinels());
  }
  return r;
}

// Reads just the two ends of the offsets, ordinals and key ids, and compares them with the footer.
// This shows at open time, for a few pages, that the sections belong to this footer; the entries
// in between are checked by the lookups that use them.
StorageResult<void> PagedEdgeReader::check_sentinels() {
  using namespace edge_text;
  const auto& table = footer_.sections;
  const uint64_t K = footer_.key_count;
  const uint64_t E = footer_.edge_count;
  const uint64_t W = offsets_width_;
  TRY_ASSIGN(const SectionRecord* offsets, relabel(unique_section(table, SectionKind::Offsets)));
  TRY_ASSIGN(const SectionRecord* ordinals,
             relabel(unique_section(table, SectionKind::EdgeOrdinals)));
  if (K > kU64Max / W || K * W > kU64Max - W) return invariant(kRLastOffset);
  if (K > kU64Max / 8 || K * 8 > kU64Max - 8) return invariant(kRLastOrdinal);
  // Entry K is the closing one. For K = 3 and W = 4 the offset reads are bytes [0, 4) and [12,
  // 16), and the ordinal reads are [0, 8) and [24, 32).
  const PageRead reads[4] = {
      {offsets, 0, W}, {offsets, K * W, K * W + W}, {ordinals, 0, 8}, {ordinals, K * 8, K * 8 + 8}};
  TRY_ASSIGN(std::vector<SharedBytes> got, read_sections_pages(reads));
  TRY_ASSIGN(const SectionRecord* partners, relabel(unique_section(table, SectionKind::Partners)));
  // Offsets run from 0 to the length of the partners section, so the partner blocks leave no bytes
  // before the first or after the last.
  if (load_le_width(got[0].data(), W) != 0 || load_le_width(got[1].data(), W) != partners->length) {
    return std::unexpected(corrupted(std::string(kROffsetSentinels)));
  }
  if (load_le<uint64_t>(got[2].data()) != 0 || load_le<uint64_t>(got[3].data()) != E) {
    return std::unexpected(corrupted(std::string(kROrdinalSentinels)));
  }
  // Without keys there is no first or last id to read, and K - 1 below would wrap.
  if (K == 0) return {};
  TRY_ASSIGN(const SectionRecord* ids, relabel(unique_section(table, SectionKind::KeyIds)));
  if (K - 1 > kU64Max / 16) return invariant(kRLastKey);
  const PageRead key_reads[2] = {{ids, 0, 16}, {ids, (K - 1) * 16, K * 16}};
  TRY_ASSIGN(std::vector<SharedBytes> keys, read_sections_pages(key_reads));
  if (std::memcmp(keys[0].data(), footer_.min_key_id.data(), 16) != 0 ||
      std::memcmp(keys[1].data(), footer_.max_key_id.data(), 16) != 0) {
    return std::unexpected(corrupted(std::string(kRKeySentinels)));
  }
  return {};
}

// Connects the reader to a shared cache and lays out the slot tables. The members are assigned
// without a lock, so this has to happen before other threads start reading. A null cache stops
// after the first assignment and creates no tables.
void PagedEdgeReader::keep_pages_in(const std::shared_ptr<SharedCache>& cache, uint64_t unit) {
  pages_ = cache;
  if (!cache) return;
  const auto& table = footer_.sections;
  stream_directories_ = std::make_unique<WeakSlotTable>(table.size());
  const PageChecksumDirectory* dir = page_checksums_.get();
  if (!dir) return;
  const uint64_t P = dir->page_size;
  // A unit must divide the page evenly, so that a unit lies within one verified page. With
  // 65536-byte pages a unit of 4096 is used as given, while 0, 5000 or 131072 fall back to the
  // full page.
  kept_unit_ = unit != 0 && P > unit && P % unit == 0 ? unit : P;
  // UINT64_MAX marks sections the directory does not cover, such as the directory itself;
  // verified_slot() passes the marker on as "no slot".
  page_slot_base_.assign(table.size(), UINT64_MAX);
  uint64_t slots = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!dir->find(table[i].offset, table[i].length)) continue;
    page_slot_base_[i] = slots;
    // Covered sections get consecutive slot ranges. With 4096-byte units a 10000-byte section at
    // base 0 takes slots 0 to 2, and the next covered section starts at 3.
    slots += ceil_div(table[i].length, kept_unit_);
  }
  verified_pages_ = std::make_unique<WeakSlotTable>(slots);
}

// Counts the pages the slot tables can still reach. Decoded property pages hang off their stream's
// directory, so once that directory is gone its pages are no longer counted, even if the cache
// still holds them.
uint64_t PagedEdgeReader::reachable_cached_pages() const {
  uint64_t n = verified_pages_ ? verified_pages_->live() : 0;
  if (!stream_directories_) return n;
  for (uint64_t i = 0; i < stream_directories_->size(); ++i) {
    if (auto dir = stream_directories_->get_as<CachedPropertyDirectory>(i))
      n += dir->pages().live();
  }
  return n;
}

// `g` counts units of `kept_unit_`, not checksum pages. The record's position comes from its
// address, so a copy of a record has no slot and gets UINT64_MAX, which callers treat as "do not
// use the table".
uint64_t PagedEdgeReader::verified_slot(const SectionRecord& record, uint64_t g) const {
  const auto& table = footer_.sections;
  if (!verified_pages_ || &record < table.data() || &record >= table.data() + table.size())
    return UINT64_MAX;
  const uint64_t base = page_slot_base_[static_cast<size_t>(&record - table.data())];
  if (base == UINT64_MAX || g > UINT64_MAX - base) return UINT64_MAX;
  return base + g;
}

// Fast path that serves the reads from slot tables, without building plans. It is all or nothing:
// one missing unit returns nullopt and read_sections_pages() starts over with every read. Nothing
// is hashed here, because units enter the tables only after their page was verified.
std::optional<std::vector<SharedBytes>> PagedEdgeReader::read_pages_from_slots(
    std::span<const PageRead> reads) const {
  if (!page_checksums_.get() || !verified_pages_) return std::nullopt;
  const uint64_t P = kept_unit_;
  std::vector<SharedBytes> out(reads.size());
  bool refreshed = false;
  for (size_t i = 0; i < reads.size(); ++i) {
    const SectionRecord& rec = *reads[i].record;
    const uint64_t s = reads[i].start, e = reads[i].end;
    // Anything unusual (an empty or bad range, pages past the directory)
    // takes the general path, which also reports it.
    if (e <= s || e > rec.length) return std::nullopt;
    // `e` is exclusive, so the last unit is found from e - 1. A read of [4000, 4096) with
    // 4096-byte units touches unit 0 alone.
    const uint64_t first = s / P, last = (e - 1) / P;
    const uint64_t slot = verified_slot(rec, first);
    if (slot == UINT64_MAX || last - first > verified_pages_->size() - slot) return std::nullopt;
    if (first == last) {
      auto page = verified_pages_->get_as<CachedVerifiedPage>(slot);
      if (!page || page->bytes().size() < e - first * P) return std::nullopt;
      out[i] = page->bytes().slice(s - first * P, e - first * P);
    } else {
      // A read across units has to be copied together. For [4000, 4200) the first 96 bytes come
      // from unit 0 and the other 104 from unit 1.
      std::vector<uint8_t> joined(e - s);
      for (uint64_t g = first; g <= last; ++g) {
        auto page = verified_pages_->get_as<CachedVerifiedPage>(slot + (g - first));
        if (!page) return std::nullopt;
        const uint64_t page_start = g * P;
        const uint64_t from = std::max(s, page_start);
        const uint64_t to = std::min(e, page_start + page->bytes().size());
        if (from < to)
          std::memcpy(joined.data() + (from - s), page->bytes().data() + (from - page_start),
                      to - from);
      }
      out[i] = SharedBytes::from_vector(std::move(joined));
    }
    // At most one cache lookup per call, made for its effect on recency; the result is not needed.
    if (!refreshed && refresh_recency_now()) {
      refreshed = true;
      if (auto cache = pages_.lock())
        cache->get(CacheKind::EdgeStream, label_, kVerifiedPageOrdinal | (rec.offset + first * P));
    }
  }
  return out;
}

// Single gate for plain ranges: it checks the bounds before the source is asked and the length
// afterwards, so callers may rely on exactly end - start bytes. No hash is checked here; that is
// up to the caller. An empty range costs no request.
StorageResult<SharedBytes> PagedEdgeReader::read_range(uint64_t start, uint64_t end) const {
  using namespace edge_text;
  if (end < start || end > object_size_) {
    return std::unexpected(
        corrupted(fill(kRRangeOutside, {dec(start), dec(end), dec(object_size_)})));
  }
  if (start == end) return SharedBytes();
  TRY_ASSIGN(SharedBytes b, source_->read_range(start, end));
  if (b.size() != end - start) {
    return std::unexpected(
        corrupted(fill(kRRangeLength, {dec(uint64_t{b.size()}), dec(end - start)})));
  }
  return b;
}

// Verifies a section as a whole against the footer's hash. This works without the page directory,
// which is why open() can use it before that is installed, but it fetches the full section
// whatever the caller needs.
StorageResult<SharedBytes> PagedEdgeReader::read_section(const SectionRecord& record) const {
  using namespace edge_text;
  if (record.length > kU64Max - record.offset) {
    return std::unexpected(corrupted(std::string(kSliceOverflow)));
  }
  TRY_ASSIGN(SharedBytes b, read_range(record.offset, record.offset + record.length));
  if (xxh3_64(b.span()) != record.xxh3) {
    return std::unexpected(
        corrupted(fill(kSectionXxhash, {record.name, hex_digits(record.kind, 4)})));
  }
  return b;
}

// `start` and `end` are relative to the section. `record` has to be an element of the footer's
// table for the slot tables to be of use.
StorageResult<SharedBytes> PagedEdgeReader::read_section_pages(const SectionRecord& record,
                                                               uint64_t start, uint64_t end) const {
  const PageRead one[1] = {{&record, start, end}};
  TRY_ASSIGN(std::vector<SharedBytes> got, read_sections_pages(one));
  return std::move(got[0]);
}

StorageResult<std::vector<SharedBytes>> PagedEdgeReader::read_sections_pages(
    std::span<const PageRead> reads) const {
  return read_sections_pages(reads, true);
}

// Checked page reads in four steps: plan the aligned page range of each read, serve what the cache
// holds, fetch the rest in one request, then hash each fetched page before its bytes are used.
// Results keep the order of `reads`, and empty reads give empty bytes. With `keep` false the
// shared cache is neither asked nor filled, though the slot tables are still tried first.
StorageResult<std::vector<SharedBytes>> PagedEdgeReader::read_sections_pages(
    std::span<const PageRead> reads, bool keep) const {
  using namespace edge_text;
  if (verified_pages_) {
    if (auto served = read_pages_from_slots(reads)) return std::move(*served);
  }
  struct Plan {
    const PageChecksumSection* entry = nullptr;
    uint64_t first = 0, last = 0, aligned_start = 0, aligned_end = 0;
    bool empty = true;
  };
  std::vector<Plan> plans(reads.size());
  std::vector<ByteRange> spans;
  const PageChecksumDirectory* dir = nullptr;
  for (size_t i = 0; i < reads.size(); ++i) {
    const SectionRecord& rec = *reads[i].record;
    const uint64_t s = reads[i].start, e = reads[i].end, L = rec.length;
    if (e < s || e > L) {
      return std::unexpected(corrupted(fill(kRRelativeRange, {dec(s), dec(e), rec.name, dec(L)})));
    }
    // An empty read needs no directory, so it succeeds even where none is installed; its plan
    // stays marked empty and the later loops skip it.
    if (s == e) continue;
    dir = page_checksums_.get();
    if (!dir) return std::unexpected(corrupted(std::string(kRNoChecksums)));
    Plan& p = plans[i];
    // Looked up by exact offset and length, so the hashes found belong to this very section.
    p.entry = dir->find(rec.offset, L);
    if (!p.entry) {
      return std::unexpected(corrupted(fill(kRNotCovered, {rec.name, hex_digits(rec.kind, 4)})));
    }
    const uint64_t P = dir->page_size;
    if (e == 0) return std::unexpected(corrupted(std::string(kRUnderflow)));
    p.first = s / P;
    p.last = (e - 1) / P;
    if (p.first > kU64Max / P) return std::unexpected(corrupted(std::string(kRAlignedStart)));
    // A hash covers a full page, so the fetch is widened to page borders. Reading [70000, 70100)
    // of a 100000-byte section with 65536-byte pages gives page 1 and the range [65536, 100000),
    // cut off at the section's end.
    p.aligned_start = p.first * P;
    if (p.last + 1 == 0 || p.last + 1 > kU64Max / P) {
      return std::unexpected(corrupted(std::string(kRAlignedEnd)));
    }
    p.aligned_end = std::min(L, (p.last + 1) * P);
    if (p.aligned_start > kU64Max - rec.offset) {
      return std::unexpected(corrupted(std::string(kRPageStart)));
    }
    if (p.aligned_end > kU64Max - rec.offset) {
      return std::unexpected(corrupted(std::string(kRPageEnd)));
    }
    p.empty = false;
  }
  // Reads whose every page was verified before are served from those pages.
  std::vector<SharedBytes> out(reads.size());
  std::vector<bool> served(reads.size(), false);
  // Held for the rest of the call, so the cache cannot go away between lookup and insert. It is
  // null if the cache is gone or if every read was empty.
  const std::shared_ptr<SharedCache> cache = dir ? pages_.lock() : nullptr;
  for (size_t i = 0; i < reads.size(); ++i) {
    const Plan& p = plans[i];
    if (p.empty) continue;
    const SectionRecord& rec = *reads[i].record;
    if (cache && keep) {
      // Kept in units of kept_unit_ bytes (a divisor of the page).
      const uint64_t U = kept_unit_;
      const uint64_t s = reads[i].start, e = reads[i].end;
      const uint64_t first = s / U, last = (e - 1) / U;
      std::vector<SharedBytes> pages;
      for (uint64_t g = first; g <= last; ++g) {
        // Stops at the first missing unit: a read served in part would still need its pages
        // fetched and hashed. Units found so far go back into the slot table, which speeds up
        // later reads even if this one is fetched.
        auto hit = cache->get_as<CachedVerifiedPage>(CacheKind::EdgeStream, label_,
                                                     kVerifiedPageOrdinal | (rec.offset + g * U));
        if (!hit) break;
        if (const uint64_t slot = verified_slot(rec, g); slot != UINT64_MAX)
          verified_pages_->set(slot, hit);
        pages.push_back(hit->bytes());
      }
      if (pages.size() == last - first + 1) {
        if (pages.size() == 1) {
          if (pages[0].size() < e - first * U) {
            return std::unexpected(corrupted(std::string(kRPageTruncated)));
          }
          out[i] = pages[0].slice(s - first * U, e - first * U);
        } else {
          std::vector<uint8_t> joined(e - s);
          for (size_t k = 0; k < pages.size(); ++k) {
            const uint64_t page_start = (first + k) * U;
            const uint64_t from = std::max(s, page_start);
            const uint64_t to = std::min(e, page_start + pages[k].size());
            if (from < to)
              std::memcpy(joined.data() + (from - s), pages[k].data() + (from - page_start),
                          to - from);
          }
          out[i] = SharedBytes::from_vector(std::move(joined));
        }
        served[i] = true;
        continue;
      }
    }
    // Offsets become absolute here. Exactly the reads that are neither empty nor served add a
    // span, in read order.
    spans.push_back(ByteRange{rec.offset + p.aligned_start, rec.offset + p.aligned_end});
  }
  std::vector<SharedBytes> fetched;
  if (!spans.empty()) {
    for (const auto& sp : spans) {
      if (sp.end < sp.start || sp.end > object_size_) {
        return std::unexpected(
            corrupted(fill(kRRangeOutside, {dec(sp.start), dec(sp.end), dec(object_size_)})));
      }
    }
    // As the source reads small ranges cheapest: a local file exactly
    // these pages on this thread, where a trip through the range cache
    // would copy a whole cache page per page wanted.
    TRY_ASSIGN(fetched, source_->read_scattered(spans));
    if (fetched.size() != spans.size()) {
      return std::unexpected(corrupted(
          fill(kRRangeLength, {dec(uint64_t{fetched.size()}), dec(uint64_t{spans.size()})})));
    }
    for (size_t i = 0; i < spans.size(); ++i) {
      if (fetched[i].size() != spans[i].end - spans[i].start) {
        return std::unexpected(
            corrupted(fill(kRRangeLength, {dec(uint64_t{fetched[i].size()}),
                                           dec(spans[i].end - spans[i].start)})));
      }
    }
  }
  // Walks `fetched` in step with the reads. The skip test below must match the one that decided
  // which spans were added, or bytes would be paired with the wrong read.
  size_t next = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    const Plan& p = plans[i];
    if (p.empty || served[i]) continue;
    const SectionRecord& rec = *reads[i].record;
    const SharedBytes& bytes = fetched[next++];
    const uint64_t P = dir->page_size;
    for (uint64_t g = p.first; g <= p.last; ++g) {
      if (g >= p.entry->checksums.size()) {
        return std::unexpected(
            corrupted(fill(kRChecksumMissing, {dec(g), hex_digits(rec.kind, 4)})));
      }
      if (g > kU64Max / P) return std::unexpected(corrupted(std::string(kRPageOffset)));
      const uint64_t page_start = g * P;
      if (page_start > kU64Max - P) return std::unexpected(corrupted(std::string(kRPageEnd)));
      const uint64_t page_end = std::min(rec.length, page_start + P);
      // Confirms that the page lies inside the fetched bytes before a pointer to it is formed.
      if (page_start < p.aligned_start || page_end - p.aligned_start > bytes.size() ||
          page_end < page_start) {
        return std::unexpected(corrupted(std::string(kRPageTruncated)));
      }
      const ByteView page(bytes.data() + (page_start - p.aligned_start), page_end - page_start);
      // Hashes the complete page even when the read wants a few bytes of it. A mismatch fails the
      // whole call, and no unit of this page is kept.
      if (xxh3_64(page) != p.entry->checksums[g]) {
        return std::unexpected(
            corrupted(fill(kRPageXxhash, {rec.name, hex_digits(rec.kind, 4), dec(g)})));
      }
      if (cache && keep) {
        // Only the units the read asked for: a key's few bytes keep 4 KiB,
        // not the whole 64 KiB page, so the budget holds 16 times the keys.
        const uint64_t U = kept_unit_;
        // Limits the kept units to the part of the read inside this page. Reading [70000, 70100)
        // with 4096-byte units keeps just unit 17, section bytes [69632, 73728).
        const uint64_t from = std::max(reads[i].start, page_start) / U;
        const uint64_t to = (std::min(reads[i].end, page_end) - 1) / U;
        for (uint64_t u = from; u <= to; ++u) {
          const uint64_t unit_start = u * U, unit_end = std::min(page_end, unit_start + U);
          const uint8_t* at = page.data() + (unit_start - page_start);
          // The unit is copied into its own buffer, so the cached value does not hold on to the
          // larger fetched span.
          auto value = std::make_shared<const CachedVerifiedPage>(
              SharedBytes::from_vector(std::vector<uint8_t>(at, at + (unit_end - unit_start))));
          // The slot is set only if the cache accepted the value, since it is the cache that keeps
          // the value alive between reads.
          if (cache->insert(CacheKind::EdgeStream, label_, value,
                            kVerifiedPageOrdinal | (rec.offset + unit_start))) {
            if (const uint64_t slot = verified_slot(rec, u); slot != UINT64_MAX)
              verified_pages_->set(slot, value);
          }
        }
      }
    }
    out[i] = bytes.slice(reads[i].start - p.aligned_start, reads[i].end - p.aligned_start);
  }
  return out;
}

// Loads and decodes the object once, however many threads ask at the same time. The first caller
// registers a future and loads; the others wait on it and get the same outcome, including an
// error. A success is kept for the life of the reader, while a failure is not, so a later call
// tries again.
StorageResult<std::shared_ptr<const EdgeSst>> PagedEdgeReader::fetch_full_edge_sst() const {
  std::promise<FullDecode> outcome;
  {
    std::unique_lock lock(full_decode_mutex_);
    if (full_decode_) return full_decode_;
    if (full_decode_loading_) {
      std::shared_future<FullDecode> loading = *full_decode_loading_;
      // The lock is released before waiting because the loading thread needs the same mutex to
      // publish its outcome; holding it here would deadlock.
      lock.unlock();
      return loading.get();
    }
    full_decode_loading_ = outcome.get_future().share();
  }
  // Publishes the outcome however the load ends, so no waiter is left behind.
  struct Publish {
    const PagedEdgeReader& reader;
    std::promise<FullDecode>& outcome;
    // The value that waiters receive if the load leaves by an exception before a result was
    // assigned.
    FullDecode result =
        std::unexpected(StorageError::invariant("whole edge SST load was abandoned"));
    ~Publish() {
      {
        // Storing the result and clearing the loading future happen under one lock, so a new
        // caller finds the finished object, or after a failure neither, and does not start a
        // second load next to a finished one. Waiters are woken after the lock is released.
        std::lock_guard lock(reader.full_decode_mutex_);
        if (result) reader.full_decode_ = *result;
        reader.full_decode_loading_.reset();
      }
      outcome.set_value(result);
    }
  } publish{*this, outcome};
  publish.result = [&]() -> FullDecode {
    TRY_ASSIGN(SharedBytes bytes, read_range(0, object_size_));
    TRY_ASSIGN(EdgeSst sst, relabel(EdgeSst::decode(std::move(bytes))));
    return std::make_shared<const EdgeSst>(std::move(sst));
  }();
  // Returns a copy on purpose: the destructor of `publish` runs after the return value is made and
  // still needs the result for the waiters.
  return publish.result;
}

// Finds a key's row number by whichever index open() loaded. The key array answers from memory, a
// fence needs one window read, and without either each probe is a page read of its own.
StorageResult<std::optional<uint64_t>> PagedEdgeReader::find_key_index(const Id16& key) const {
  using namespace edge_text;
  using Found = std::optional<uint64_t>;
  const uint64_t K = footer_.key_count;
  if (const auto* arr = std::get_if<SharedBytes>(&key_index_)) {
    return relabel(search_key_ids(arr->span(), key));
  }
  TRY_ASSIGN(const SectionRecord* ids,
             relabel(unique_section(footer_.sections, SectionKind::KeyIds)));
  if (const auto* fence = std::get_if<FenceIndex>(&key_index_)) {
    const FenceIndex::Window w = FenceIndex::locate(fence->entries, key, K);
    // An empty window means the fence alone rules the key out, so nothing is read.
    if (w.start >= w.end) return Found();
    if (w.start >= k2p60) return invariant(kRWindowStart);
    if (w.end >= k2p60) return invariant(kRWindowEnd);
    TRY_ASSIGN(SharedBytes window, read_section_pages(*ids, w.start * 16, w.end * 16));
    // A window's bytes are pinned by their page checksums, so one passing
    // check answers for every later read of it; a failing one is not kept.
    const uint64_t f = w.start / fence->stride;
    // Window 70 is bit 6 of word 1. Relaxed order is enough because the bit publishes no other
    // data: at worst two threads both check the same window.
    std::atomic<uint64_t>& word = checked_windows_[f / 64];
    const uint64_t bit = uint64_t{1} << (f % 64);
    if (!(word.load(std::memory_order_relaxed) & bit)) {
      TRY(relabel(validate_key_window(window.span(), w.start, w.end, *fence)));
      word.fetch_or(bit, std::memory_order_relaxed);
    }
    TRY_ASSIGN(Found hit, relabel(search_key_ids(window.span(), key)));
    if (!hit) return Found();
    // The hit is relative to the window; a window starting at row 8 with a hit at 2 means row 10.
    return Found(w.start + *hit);
  }
  // Plain binary search over [lo, hi). For a million keys that is about 20 probes, and each may
  // fetch and verify a page for its 16 bytes.
  uint64_t lo = 0, hi = K;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (mid >= k2p60) return invariant(kRProbeOverflow);
    TRY_ASSIGN(SharedBytes probe, read_section_pages(*ids, mid * 16, mid * 16 + 16));
    const int c = compare_id16(probe.data(), key.data());
    if (c > 0) {
      hi = mid;
    } else if (c < 0) {
      lo = mid + 1;
    } else {
      return Found(mid);
    }
  }
  return Found();
}

// Turns a key into its row, the byte range of its partner block, and the ordinals of its edges.
// The later lookups depend on the checks made here: the partner range is not empty and ends within
// the section, and the degree is at least 1 with all ordinals below the edge count.
StorageResult<std::optional<KeyLocation>> PagedEdgeReader::locate_key(const Id16& key) const {
  using namespace edge_text;
  using Found = std::optional<KeyLocation>;
  if (!has_page_checksums_) return invariant(kRNeedsChecksums);
  const uint64_t K = footer_.key_count;
  if (K == 0) return Found();
  // The footer's bounds settle keys outside the object without any read.
  if (compare_id16(key, footer_.min_key_id) < 0 || compare_id16(key, footer_.max_key_id) > 0) {
    return Found();
  }
  TRY_ASSIGN(std::optional<uint64_t> index, find_key_index(key));
  if (!index) return Found();
  const uint64_t i = *index;
  const uint64_t W = offsets_width_;
  TRY_ASSIGN(const SectionRecord* offsets,
             relabel(unique_section(footer_.sections, SectionKind::Offsets)));
  TRY_ASSIGN(const SectionRecord* ordinals,
             relabel(unique_section(footer_.sections, SectionKind::EdgeOrdinals)));
  if (i > kU64Max / W) return invariant(kROffsetRowStart);
  if (i * W > kU64Max - 2 * W) return invariant(kROffsetRowEnd);
  if (i > kU64Max / 8) return invariant(kROrdinalRowStart);
  if (i * 8 > kU64Max - 16) return invariant(kROrdinalRowEnd);
  // Each read spans entry i and the one after it, because a row ends where the next begins. For i
  // = 7 and W = 4 these are offset bytes [28, 36) and ordinal bytes [56, 72). The closing entry K
  // makes this work for the last key too.
  const PageRead reads[2] = {{offsets, i * W, i * W + 2 * W}, {ordinals, i * 8, i * 8 + 16}};
  TRY_ASSIGN(std::vector<SharedBytes> rows, read_sections_pages(reads));
  KeyLocation loc;
  loc.key_index = i;
  loc.partner_start = load_le_width(rows[0].data(), W);
  loc.partner_end = load_le_width(rows[0].data() + W, W);
  if (loc.partner_start >= loc.partner_end) {
    return std::unexpected(
        corrupted(fill(kRPartnerRange, {dec(i), dec(loc.partner_start), dec(loc.partner_end)})));
  }
  TRY_ASSIGN(const SectionRecord* partners,
             relabel(unique_section(footer_.sections, SectionKind::Partners)));
  if (loc.partner_end > partners->length) {
    return std::unexpected(
        corrupted(fill(kRPartnerEnd, {dec(loc.partner_end), dec(partners->length)})));
  }
  const uint64_t first = load_le<uint64_t>(rows[1].data());
  const uint64_t next = load_le<uint64_t>(rows[1].data() + 8);
  if (first >= next || next > footer_.edge_count) {
    return std::unexpected(corrupted(fill(kROrdinalRange, {dec(i), dec(first), dec(next)})));
  }
  loc.first_ordinal = first;
  // The degree is not stored by itself here: ordinals 40 and 52 mean 12 edges. The partner block
  // repeats the count, and the callers compare the two or decode by this one.
  loc.degree = next - first;
  return Found(loc);
}

// Binary search for a partner in a dense block, where ids are stored as plain 16-byte values after
// the head. It reads just the pages the probes land on, so a very large block does not have to be
// fetched or fit the decode cap. The result is the partner's index within the block.
StorageResult<std::optional<uint64_t>> PagedEdgeReader::dense_probe(const KeyLocation& loc,
                                                                    uint64_t head_len,
                                                                    const Id16& partner) const {
  using namespace edge_text;
  using Found = std::optional<uint64_t>;
  const uint64_t d = loc.degree;
  if (head_len > kU64Max - loc.partner_start) return invariant(kRDenseStart);
  const uint64_t payload_start = loc.partner_start + head_len;
  if (d >= k2p60) return invariant(kRDenseLength);
  if (d * 16 > kU64Max - payload_start) return invariant(kRDenseEnd);
  const uint64_t payload_end = payload_start + d * 16;
  // A dense block's size follows from its degree. With the block at 500, a 2-byte head and 100
  // partners, the ids fill [502, 2102) and the block must end at 2102.
  if (payload_end != loc.partner_end) {
    return std::unexpected(
        corrupted(fill(kRDenseEndsAt, {dec(payload_end), dec(loc.partner_end)})));
  }
  const PageChecksumDirectory* dir = page_checksums_.get();
  if (!dir) return std::unexpected(corrupted(std::string(kRDirNotInstalled)));
  const uint64_t P = dir->page_size;
  TRY_ASSIGN(const SectionRecord* partners,
             relabel(unique_section(footer_.sections, SectionKind::Partners)));
  const uint64_t L = partners->length;
  // Keeps this search's pages, since late probes tend to fall into the same page. Map nodes do not
  // move on insertion, so the pointers handed out by `page` stay valid while more pages are added.
  std::map<uint64_t, SharedBytes> cache;
  auto page = [&](uint64_t g) -> StorageResult<const SharedBytes*> {
    auto it = cache.find(g);
    if (it != cache.end()) return &it->second;
    if (g > kU64Max / P) return invariant(kRDensePageStart);
    const uint64_t start = g * P;
    if (start > kU64Max - P) return invariant(kRDensePageEnd);
    TRY_ASSIGN(SharedBytes b, read_section_pages(*partners, start, std::min(L, start + P)));
    return &cache.emplace(g, std::move(b)).first->second;
  };
  uint64_t lo = 0, hi = d;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (mid >= k2p60) return invariant(kRProbe);
    if (mid * 16 > kU64Max - payload_start) return invariant(kRProbeStart);
    const uint64_t q = payload_start + mid * 16;
    const uint64_t g = q / P;
    TRY_ASSIGN(const SharedBytes* bytes, page(g));
    // Pages are counted from the start of the section, not of the block, because the checksums are
    // laid out that way.
    const uint64_t local = q - g * P;
    if (local > kU64Max - 16) return invariant(kRLocalEnd);
    if (local > bytes->size()) return std::unexpected(corrupted(std::string(kRProbeOutside)));
    uint8_t probe[16];
    const uint64_t have = bytes->size() - local;
    if (have >= 16) {
      std::memcpy(probe, bytes->data() + local, 16);
    } else {
      // The ids are not aligned to pages. With 4096-byte pages an id at 4090 has 6 bytes at the
      // end of page 0 and its other 10 at the start of page 1.
      std::memcpy(probe, bytes->data() + local, have);
      if (g == kU64Max) return invariant(kRPageIndex);
      if (g + 1 > kU64Max / P) return invariant(kRNextPage);
      if ((g + 1) * P > kU64Max - P) return invariant(kRNextPageEnd);
      TRY_ASSIGN(const SharedBytes* next, page(g + 1));
      // The following page may be the short last one of the section, so its size is checked before
      // the rest of the id is copied.
      if (next->size() < 16 - have) {
        return std::unexpected(corrupted(std::string(kRProbeAcross)));
      }
      std::memcpy(probe + have, next->data(), 16 - have);
    }
    const int c = compare_id16(probe, partner.data());
    if (c > 0) {
      hi = mid;
    } else if (c < 0) {
      lo = mid + 1;
    } else {
      return Found(mid);
    }
  }
  return Found();
}

// The same lookup on the fully decoded object, for objects without page checksums. The edge's
// ordinal comes from the decoded cumulative counts instead of an ordinals section.
StorageResult<std::optional<EdgePointHit>> PagedEdgeReader::edge_point_decoded(
    const Id16& key, const Id16& partner) const {
  using namespace edge_text;
  using Found = std::optional<EdgePointHit>;
  TRY_ASSIGN(std::shared_ptr<const EdgeSst> sst, fetch_full_edge_sst());
  TRY_ASSIGN(std::optional<uint64_t> index, sst->find_key(key));
  if (!index) return Found();
  const uint64_t i = *index;
  TRY_ASSIGN(ByteView offsets, sst->section_bytes(SectionKind::Offsets));
  TRY_ASSIGN(const uint64_t start, read_offset_entry(offsets, i, sst->offsets_width()));
  TRY_ASSIGN(const uint64_t end, read_offset_entry(offsets, i + 1, sst->offsets_width()));
  TRY_ASSIGN(ByteView partners, sst->section_bytes(SectionKind::Partners));
  if (end < start || end > partners.size()) {
    return bad(fill(kBlockBounds, {dec(start), dec(end), dec(uint64_t{partners.size()})}));
  }
  TRY_ASSIGN(std::optional<uint64_t> j,
             find_partner_in_block(partners.subview(start, end - start), partner));
  if (!j) return Found();
  const uint64_t base = sst->cumulative()[i];
  if (*j > kU64Max - base) return invariant(kRPointOffsetOverflow);
  // The cumulative count is the ordinal of the key's first edge, so a key starting at 40 with the
  // partner at index 3 gives edge 43.
  const uint64_t o = base + *j;
  const uint64_t E = sst->edge_count();
  if (o >= E) return bad(fill(kRPointOffset, {dec(o), dec(E)}));
  TRY_ASSIGN(ByteView lsns, sst->section_bytes(SectionKind::PerEdgeLsn));
  if (o >= k2p61) return invariant(kRLsnOffset);
  if (lsns.size() < o * 8 + 8) return bad(fill(kLsnRow, {dec(o), dec(uint64_t{lsns.size()})}));
  EdgePointHit hit;
  hit.lsn = load_le<uint64_t>(lsns.data() + o * 8);
  hit.ordinal = o;
  for (const auto& r : sst->footer().sections) {
    if (r.kind != k(SectionKind::Tombstones)) continue;
    TRY_ASSIGN(ByteView bits, sst->section_bytes(SectionKind::Tombstones));
    if (bits.size() < o / 8 + 1) {
      return bad(fill(kTombstoneRow, {dec(o), dec(uint64_t{bits.size()})}));
    }
    hit.tombstone = (bits[o / 8] >> (o % 8)) & 1;
    break;
  }
  return Found(hit);
}

// Looks up one edge with a handful of page reads. The block's head tells how the partners are
// stored: a split block is read in full and searched, a dense one is probed page by page. The
// index found, added to the key's first ordinal, then selects the LSN and the tombstone bit. An
// absent key or partner gives an empty result, not an error.
StorageResult<std::optional<EdgePointHit>> PagedEdgeReader::edge_point(const Id16& key,
                                                                       const Id16& partner) const {
  using namespace edge_text;
  using Found = std::optional<EdgePointHit>;
  if (!has_page_checksums_) return edge_point_decoded(key, partner);
  TRY_ASSIGN(std::optional<KeyLocation> found, locate_key(key));
  if (!found) return Found();
  const KeyLocation& loc = *found;
  TRY_ASSIGN(const SectionRecord* partners,
             relabel(unique_section(footer_.sections, SectionKind::Partners)));
  const uint64_t n = loc.partner_end - loc.partner_start;
  // The head read is cut to the block's length, so a short block does not pull in bytes of the
  // next key.
  TRY_ASSIGN(SharedBytes head,
             read_section_pages(*partners, loc.partner_start,
                                loc.partner_start + std::min<uint64_t>(n, kMaxPartnerBlockHead)));
  TRY_ASSIGN(Varint d, relabel(read_varint(head.span(), 0)));
  // The degree exists twice, in the block and as a difference of ordinals. If the two differ, the
  // index found in the block could select another key's LSN.
  if (d.value != loc.degree) {
    return std::unexpected(corrupted(fill(kRDegreeMismatch, {dec(d.value), dec(loc.degree)})));
  }
  if (d.length >= head.size()) return std::unexpected(corrupted(std::string(kRMissingTag)));
  const uint8_t tag = head[d.length];
  std::optional<uint64_t> j;
  if (tag == kSplitBlockTag) {
    // A split block is materialised for the search, so its size is bounded before it is fetched.
    // The dense path reads page by page and does not apply this cap.
    TRY(relabel(check_partner_block_bounds(loc.degree, n)));
    TRY_ASSIGN(SharedBytes block,
               read_section_pages(*partners, loc.partner_start, loc.partner_end));
    TRY_ASSIGN(j, relabel(find_partner_in_block(block.span(), partner)));
  } else if (tag == kDenseBlockTag) {
    TRY_ASSIGN(j, dense_probe(loc, d.length + 1, partner));
  } else {
    return std::unexpected(corrupted(fill(kUnknownBlockTag, {hex_digits(tag, 2)})));
  }
  if (!j) return Found();
  if (*j >= loc.degree) return std::unexpected(corrupted(std::string(kRSearchIndex)));
  if (*j > kU64Max - loc.first_ordinal) return invariant(kROrdinalOverflow);
  const uint64_t o = loc.first_ordinal + *j;
  if (o >= footer_.edge_count) return std::unexpected(corrupted(std::string(kROrdinalExceeds)));
  TRY_ASSIGN(const SectionRecord* lsns,
             relabel(unique_section(footer_.sections, SectionKind::PerEdgeLsn)));
  if (o >= k2p61) return invariant(kRLsnRowStart);
  if (o * 8 > kU64Max - 8) return invariant(kRLsnRowEnd);
  // LSNs and tombstone bits are indexed by the edge's ordinal. Edge 43 has its LSN at bytes [344,
  // 352), and its tombstone is bit 3 of byte 5.
  TRY_ASSIGN(SharedBytes lsn, read_section_pages(*lsns, o * 8, o * 8 + 8));
  EdgePointHit hit;
  hit.lsn = load_le<uint64_t>(lsn.data());
  hit.ordinal = o;
  for (const auto& r : footer_.sections) {
    if (r.kind != k(SectionKind::Tombstones)) continue;
    TRY_ASSIGN(SharedBytes byte, read_section_pages(r, o / 8, o / 8 + 1));
    hit.tombstone = (byte[0] >> (o % 8)) & 1;
    break;
  }
  return Found(hit);
}

// Returns all partners, LSNs and tombstone flags of a key as parallel arrays, in stored order.
// Everything is held in memory, so the decode cap applies here, unlike in stream_key_edges_impl().
StorageResult<std::optional<EdgeMetadata>> PagedEdgeReader::edges_for_key(const Id16& key) const {
  using namespace edge_text;
  using Found = std::optional<EdgeMetadata>;
  EdgeMetadata meta;
  // shared_from_this() needs the reader to be owned by a shared_ptr, which open() sees to. The
  // result in turn keeps the reader alive.
  meta.reader = shared_from_this();
  if (!has_page_checksums_) {
    TRY_ASSIGN(std::shared_ptr<const EdgeSst> sst, fetch_full_edge_sst());
    TRY_ASSIGN(std::optional<KeyEdges> edges, sst->edges_for_key(key));
    if (!edges) return Found();
    meta.partners = std::move(edges->partners);
    meta.lsns = std::move(edges->lsns);
    meta.tombstones = std::move(edges->tombstones);
    meta.first_ordinal = edges->first_ordinal;
    return Found(std::move(meta));
  }
  TRY_ASSIGN(std::optional<KeyLocation> found, locate_key(key));
  if (!found) return Found();
  const KeyLocation& loc = *found;
  const uint64_t n = loc.partner_end - loc.partner_start;
  if (loc.degree >= k2p60) return invariant(kBlockSizeOverflow);
  // Read once and passed to both the check and the decoder, so the two cannot work with different
  // limits.
  TRY_ASSIGN(const uint64_t cap, relabel(edge_decode_max_bytes()));
  TRY(relabel(check_partner_block_bounds(loc.degree, n, cap)));
  TRY_ASSIGN(const SectionRecord* partners,
             relabel(unique_section(footer_.sections, SectionKind::Partners)));
  TRY_ASSIGN(SharedBytes block, read_section_pages(*partners, loc.partner_start, loc.partner_end));
  TRY_ASSIGN(const uint64_t consumed,
             relabel(decode_partner_block_into(block.span(), 0, loc.degree, cap, meta.partners)));
  // Decoding the expected number of partners has to use up the block exactly; bytes left over mean
  // the degree and the block disagree.
  if (consumed != n) {
    return std::unexpected(corrupted(fill(kRBlockConsumed, {dec(consumed), dec(n)})));
  }
  const uint64_t f = loc.first_ordinal, d = loc.degree;
  if (d > kU64Max - f) return invariant(kRMetaOverflow);
  TRY_ASSIGN(const SectionRecord* lsns,
             relabel(unique_section(footer_.sections, SectionKind::PerEdgeLsn)));
  if (f >= k2p61) return invariant(kRLsnByteStart);
  if (f + d >= k2p61) return invariant(kRLsnByteEnd);
  const SectionRecord* tomb = nullptr;
  for (const auto& r : footer_.sections) {
    if (r.kind == k(SectionKind::Tombstones)) {
      tomb = &r;
      break;
    }
  }
  std::vector<SharedBytes> got;
  if (tomb) {
    if (f + d > kU64Max - 7) return invariant(kRTombstoneEnd);
    // The bit range is widened to whole bytes. For f = 13 and d = 6 the LSNs are bytes [104, 152)
    // and the bits are bytes [1, 3). Both go into one call so that they can share a request.
    const PageRead reads[2] = {{lsns, f * 8, (f + d) * 8}, {tomb, f / 8, (f + d + 7) / 8}};
    TRY_ASSIGN(got, read_sections_pages(reads));
  } else {
    const PageRead reads[1] = {{lsns, f * 8, (f + d) * 8}};
    TRY_ASSIGN(got, read_sections_pages(reads));
  }
  if (got[0].size() / 8 != d || got[0].size() % 8 != 0) {
    return std::unexpected(corrupted(fill(kRLsnCount, {dec(uint64_t{got[0].size() / 8}), dec(d)})));
  }
  meta.lsns.resize(d);
  for (uint64_t i = 0; i < d; ++i) meta.lsns[i] = load_le<uint64_t>(got[0].data() + i * 8);
  // An object without a tombstone section has no deleted edges, so the zeros stand as the answer.
  meta.tombstones.assign(d, 0);
  if (tomb) {
    const uint64_t base = f / 8;
    for (uint64_t i = 0; i < d; ++i) {
      const uint64_t n_i = f + i;
      // `got[1]` starts at byte `base` of the bitmap, not at byte 0. With f = 13, row 16 is bit 0
      // of byte 2, which is index 1 here.
      meta.tombstones[i] = (got[1][n_i / 8 - base] >> (n_i % 8)) & 1;
    }
  }
  meta.first_ordinal = f;
  return Found(std::move(meta));
}

// Copies the cells out of the view, so the result does not pin cached pages.
StorageResult<std::optional<PropertyRows>> PagedEdgeReader::read_property_rows(
    std::string_view name, uint64_t lo, uint64_t hi) const {
  TRY_ASSIGN(std::optional<PropertyRowView> view, read_property_row_view(name, lo, hi));
  if (!view) return std::optional<PropertyRows>();
  return std::optional<PropertyRows>(view->copy());
}

// Reads rows [lo, hi) of a named property stream as a view on decoded pages. The stream's page
// directory is found in the slot table, then the cache, then by reading it, and each needed page
// goes through the same three steps. An unknown stream name gives an empty optional, while an
// empty row range of a known stream gives an empty view. The view holds its pages, so it outlives
// their eviction from the cache.
StorageResult<std::optional<PropertyRowView>> PagedEdgeReader::read_property_row_view(
    std::string_view name, uint64_t lo, uint64_t hi) const {
  using namespace edge_text;
  using Found = std::optional<PropertyRowView>;
  const uint64_t E = footer_.edge_count;
  if (hi < lo || hi > E) {
    return std::unexpected(corrupted(fill(kRRowRange, {dec(lo), dec(hi), dec(E)})));
  }
  const SectionRecord* stream = nullptr;
  for (const auto& r : footer_.sections) {
    if (r.kind == k(SectionKind::PropertyStream) && r.name == name) {
      stream = &r;
      break;
    }
  }
  if (!stream) return Found();
  const bool paged = stream->codec == static_cast<uint8_t>(PropertyStreamCodec::Paged) ||
                     stream->codec == static_cast<uint8_t>(PropertyStreamCodec::ZstdPaged);
  // A stream without pages can only be decoded as a whole, and page reads need checksums; either
  // case falls back to the full object and copies the requested rows.
  if (!paged || !has_page_checksums_) {
    TRY_ASSIGN(std::shared_ptr<const EdgeSst> sst, fetch_full_edge_sst());
    TRY_ASSIGN(std::optional<PropertyRows> rows, sst->property_stream(name));
    if (!rows) return Found();
    return Found(PropertyRowView(PropertyRows(rows->begin() + lo, rows->begin() + hi)));
  }
  PropertyRowView out;
  if (lo == hi) return Found(std::move(out));
  // Cache entries of this stream: ordinal (section position << 32) for the
  // directory, that plus 1 + the page's index for a page (a directory holds
  // fewer than 2^31 pages).
  const uint64_t section = static_cast<uint64_t>(stream - footer_.sections.data());
  std::shared_ptr<SharedCache> decoded;
  const auto cache = [&]() -> const std::shared_ptr<SharedCache>& {
    // The limit keeps section << 32 below 2^63, away from the bit that marks verified pages. The
    // cache is locked on first use, so a read served entirely from slots does not touch it, apart
    // from the occasional recency refresh.
    if (!decoded && section < (uint64_t{1} << 31)) decoded = pages_.lock();
    return decoded;
  };
  // For section 2 the directory has ordinal 2 << 32, and page 5 has that plus 6.
  const uint64_t ordinal_base = section << 32;
  std::shared_ptr<const CachedPropertyDirectory> cached_dir;
  if (stream_directories_)
    cached_dir = stream_directories_->get_as<CachedPropertyDirectory>(section);
  if (!cached_dir && cache()) {
    cached_dir =
        cache()->get_as<CachedPropertyDirectory>(CacheKind::EdgeStream, label_, ordinal_base);
    if (cached_dir && stream_directories_) stream_directories_->set(section, cached_dir);
  }
  if (!cached_dir) {
    // The size of the directory is known only from the stream's header, hence two reads: the fixed
    // header first, then the prefix up to `dir_end`, which includes the header again for the
    // parser.
    const uint64_t head_len = std::min<uint64_t>(kPropertyPageHeaderSize, stream->length);
    TRY_ASSIGN(SharedBytes head, read_section_pages(*stream, 0, head_len));
    TRY_ASSIGN(const uint64_t dir_end,
               relabel(EdgePropertyPageHeader::decode(head.span(), stream->length)));
    TRY_ASSIGN(SharedBytes prefix, read_section_pages(*stream, 0, dir_end));
    TRY_ASSIGN(EdgePropertyPageDirectory dir,
               relabel(parse_edge_property_page_directory(prefix.span(), stream->length)));
    // The row range was checked against the edge count, so the stream must have exactly one row
    // per edge. This runs before the directory is cached, so one that fails is not kept.
    if (dir.row_count != E) {
      return std::unexpected(
          corrupted(fill(kRStreamRows, {std::string(name), dec(dir.row_count), dec(E)})));
    }
    cached_dir = std::make_shared<const CachedPropertyDirectory>(std::move(dir));
    if (cache() && cache()->insert(CacheKind::EdgeStream, label_, cached_dir, ordinal_base) &&
        stream_directories_) {
      stream_directories_->set(section, cached_dir);
    }
  }
  const EdgePropertyPageDirectory& dir = cached_dir->directory();
  const bool compressed = stream->codec == static_cast<uint8_t>(PropertyStreamCodec::ZstdPaged);
  // Capped, so that a very wide range does not allocate for all its rows before a single page has
  // been read.
  out.cells_.reserve(std::min<uint64_t>(hi - lo, 65536));
  // The directory's pages are contiguous and in row order (checked when it
  // was parsed): start at the first page that ends past `lo`.
  const auto first_page =
      std::partition_point(dir.entries.begin(), dir.entries.end(), [lo](const auto& e) {
        // An entry whose row end would wrap counts as not yet past, so the loop below reaches it
        // and reports it. With 100-row pages and lo = 150, page 0 ends at 100 and is skipped, and
        // reading starts at page 1.
        return e.row_count <= kU64Max - e.first_row && e.first_row + e.row_count <= lo;
      });
  bool refreshed = false;
  for (size_t page = static_cast<size_t>(first_page - dir.entries.begin());
       page < dir.entries.size(); ++page) {
    const auto& e = dir.entries[page];
    if (e.row_count > kU64Max - e.first_row)
      return std::unexpected(corrupted(std::string(kRRowEnd)));
    const uint64_t row_end = e.first_row + e.row_count;
    if (e.first_row >= hi) break;
    if (row_end <= lo) continue;
    if (e.stored_len > kU64Max - e.payload_offset) {
      return std::unexpected(corrupted(std::string(kRByteEnd)));
    }
    const uint64_t ordinal = ordinal_base + 1 + page;
    std::shared_ptr<const CachedPropertyPage> cached =
        cached_dir->pages().get_as<CachedPropertyPage>(page);
    // The order of these tests matters: the counter moves on slot hits only, and the cache is
    // locked only when a refresh is due.
    if (cached && !refreshed && refresh_recency_now() && cache()) {
      refreshed = true;
      cache()->get(CacheKind::EdgeStream, label_, ordinal);
    }
    if (!cached && cache()) {
      cached = cache()->get_as<CachedPropertyPage>(CacheKind::EdgeStream, label_, ordinal);
      if (cached) cached_dir->pages().set(page, cached);
    }
    if (!cached) {
      // Kept in units, only the decoded page is kept, not its stored bytes.
      const PageChecksumDirectory* checks = page_checksums_.get();
      // With units smaller than a page the budget goes to the decoded cells alone. When the unit
      // is the full page, the stored bytes are kept as well.
      const bool keep_stored = checks && kept_unit_ == checks->page_size;
      const PageRead payload_read[1] = {
          {stream, e.payload_offset, e.payload_offset + e.stored_len}};
      TRY_ASSIGN(std::vector<SharedBytes> payload_pages,
                 read_sections_pages(payload_read, keep_stored));
      const SharedBytes& payload = payload_pages[0];
      TRY_ASSIGN(PropertyPageCells cells,
                 relabel(decode_edge_property_page_cells(payload.span(), e, compressed)));
      cached = std::make_shared<const CachedPropertyPage>(std::move(cells));
      // A page the cache declines is still used for this read and pinned by the view; it is just
      // not found again by the next one.
      if (cache() && cache()->insert(CacheKind::EdgeStream, label_, cached, ordinal))
        cached_dir->pages().set(page, cached);
    }
    const PropertyPageCells& rows = cached->cells();
    // Row numbers become relative to the page. For rows [150, 230) in 100-row pages, page 1 gives
    // its rows 50 to 99 and page 2 its rows 0 to 29.
    const uint64_t from = std::max(lo, e.first_row) - e.first_row;
    const uint64_t to = std::min(hi, row_end) - e.first_row;
    if (to > rows.size()) return std::unexpected(corrupted(std::string(kRNotCoveredRows)));
    for (uint64_t i = from; i < to; ++i) out.cells_.push_back(rows[i]);
    // The cells refer to memory of the cached page, so the page is pinned before the local pointer
    // goes out of scope.
    out.pins_.push_back(std::move(cached));
  }
  // Catches gaps that the checks per page cannot see, such as a directory that ends before `hi`.
  if (out.size() != hi - lo) return std::unexpected(corrupted(std::string(kRNotCoveredRows)));
  return Found(std::move(out));
}

// Passes a key's edges to the visitor one at a time, holding only chunks of them in memory. The
// result tells whether the key exists, so it is also true when the visitor returns false to stop
// early. Edges already visited are not taken back if a later chunk turns out to be corrupt, so the
// visitor has to allow for an error after calls have been made.
StorageResult<bool> PagedEdgeReader::stream_key_edges_impl(const Id16& key,
                                                           EdgeVisitor visit) const {
  using namespace edge_text;
  if (!has_page_checksums_) {
    TRY_ASSIGN(std::shared_ptr<const EdgeSst> sst, fetch_full_edge_sst());
    TRY_ASSIGN(std::optional<uint64_t> index, sst->find_key(key));
    if (!index) return false;
    const uint64_t i = *index;
    TRY_ASSIGN(ByteView offsets, sst->section_bytes(SectionKind::Offsets));
    TRY_ASSIGN(const uint64_t start, read_offset_entry(offsets, i, sst->offsets_width()));
    TRY_ASSIGN(const uint64_t end, read_offset_entry(offsets, i + 1, sst->offsets_width()));
    TRY_ASSIGN(ByteView partners, sst->section_bytes(SectionKind::Partners));
    TRY_ASSIGN(ByteView lsns, sst->section_bytes(SectionKind::PerEdgeLsn));
    ByteView bits;
    bool has_bits = false;
    for (const auto& r : sst->footer().sections) {
      if (r.kind == k(SectionKind::Tombstones)) {
        TRY_ASSIGN(bits, sst->section_bytes(SectionKind::Tombstones));
        has_bits = true;
        break;
      }
    }
    if (end < start || end > partners.size()) {
      return bad(fill(kBlockBounds, {dec(start), dec(end), dec(uint64_t{partners.size()})}));
    }
    const uint64_t f = sst->cumulative()[i];
    // The cursor gets the number of edges from the cumulative counts, and the view ends where the
    // block ends, so it cannot run on into the next key's block.
    TRY_ASSIGN(PartnerBlockCursor c, PartnerBlockCursor::open(partners.subview(0, end), start,
                                                              sst->cumulative()[i + 1] - f));
    for (uint64_t j = 0; !c.done(); ++j) {
      Id16 p;
      TRY(c.next(p));
      const uint64_t o = f + j;
      const bool t = has_bits && ((bits[o / 8] >> (o % 8)) & 1);
      if (!visit.call(visit.ctx, p, load_le<uint64_t>(lsns.data() + o * 8), t)) return true;
    }
    if (c.consumed() != end - start) {
      return bad(fill(kBlockConsumed, {dec(start), dec(c.consumed()), dec(end - start)}));
    }
    return true;
  }
  TRY_ASSIGN(std::optional<KeyLocation> found, locate_key(key));
  if (!found) return false;
  const KeyLocation loc = *found;
  const auto& table = footer_.sections;
  TRY_ASSIGN(const SectionRecord* partners, relabel(unique_section(table, SectionKind::Partners)));
  TRY_ASSIGN(const SectionRecord* lsns, relabel(unique_section(table, SectionKind::PerEdgeLsn)));
  const SectionRecord* tomb = nullptr;
  for (const auto& r : table) {
    if (r.kind == k(SectionKind::Tombstones)) {
      tomb = &r;
      break;
    }
  }
  const uint64_t n = loc.partner_end - loc.partner_start;
  // The legal wire length, but not the decode cap: nothing is materialised.
  if (loc.degree >= k2p60) return invariant(kBlockSizeOverflow);
  // 10 + 1 bytes of head and 10 + 8 per partner is the most a block can take; degree 3 allows 65
  // bytes. The 2^60 bound above keeps the product from wrapping.
  if (n > loc.degree * 18 + 11) {
    return std::unexpected(
        corrupted(fill(kRBlockTooLong, {dec(n), dec(loc.degree * 18 + 11), dec(loc.degree)})));
  }
  if (loc.degree > kU64Max - loc.first_ordinal || loc.first_ordinal + loc.degree >= k2p61) {
    return invariant(kRMetaOverflow);
  }
  // Windows of the block, the LSNs and the tombstone bits, refilled a chunk
  // at a time; a partner entry may straddle two block chunks.
  constexpr uint64_t kChunk = 64 * 1024;
  std::vector<uint8_t> carry;              // unread block bytes
  uint64_t block_pos = loc.partner_start;  // next block byte to fetch
  // Makes sure `carry` holds `bytes` bytes in total, counted from its start and not from `at`. At
  // the end of the block it may hold fewer without an error, so callers check what is there before
  // they read it.
  auto need = [&](size_t bytes) -> StorageResult<void> {
    while (carry.size() < bytes && block_pos < loc.partner_end) {
      const uint64_t end = std::min(loc.partner_end, block_pos + kChunk);
      TRY_ASSIGN(SharedBytes b, read_section_pages(*partners, block_pos, end));
      carry.insert(carry.end(), b.data(), b.data() + b.size());
      block_pos = end;
    }
    return {};
  };
  size_t at = 0;  // cursor in carry
  auto compact = [&] {
    // Drops consumed bytes only after more than a chunk of them has built up, since each erase
    // moves the unread rest. Without it `carry` would grow to the size of the block. Moving the
    // bytes changes positions, so `at` is reset along with it.
    if (at > kChunk) {
      carry.erase(carry.begin(), carry.begin() + at);
      at = 0;
    }
  };
  TRY(need(kMaxPartnerBlockHead));
  TRY_ASSIGN(Varint d, relabel(read_varint(ByteView(carry), 0)));
  if (d.value != loc.degree) {
    return std::unexpected(corrupted(fill(kRDegreeMismatch, {dec(d.value), dec(loc.degree)})));
  }
  if (d.length >= carry.size()) return std::unexpected(corrupted(std::string(kRMissingTag)));
  const uint8_t tag = carry[d.length];
  if (tag != kSplitBlockTag && tag != kDenseBlockTag) {
    return std::unexpected(corrupted(fill(kUnknownBlockTag, {hex_digits(tag, 2)})));
  }
  // The partner entries start right behind the degree varint and the tag byte.
  at = d.length + 1;
  SharedBytes lsn_chunk, tomb_chunk;
  uint64_t lsn_from = 0, tomb_from = 0;  // first ordinal held by each chunk
  uint64_t hi = 0;
  const uint64_t f = loc.first_ordinal;
  for (uint64_t j = 0; j < loc.degree; ++j) {
    Id16 p;
    compact();
    // Asks for the longest possible entry: 16 raw bytes when dense, or a 10-byte varint plus 8
    // bytes when split. Near the end of the block a split entry may be shorter, which is why the
    // actual sizes are checked below.
    TRY(need(at + (tag == kDenseBlockTag ? 16 : 18)));
    if (tag == kDenseBlockTag) {
      if (carry.size() - at < 16) {
        return std::unexpected(
            corrupted(fill(kDenseTruncated, {"16", dec(uint64_t{carry.size() - at})})));
      }
      std::memcpy(p.data(), carry.data() + at, 16);
      at += 16;
    } else {
      TRY_ASSIGN(Varint v, relabel(read_varint(ByteView(carry), at)));
      // Split blocks store the first half of each id as the difference from the previous
      // partner's, so `hi` carries over between rounds. Differences 5, 0 and 2 give the values 5,
      // 5 and 7.
      hi += v.value;
      at += v.length;
      if (carry.size() - at < 8) {
        return std::unexpected(corrupted(fill(kSplitTruncatedAt, {dec(j)})));
      }
      // The first eight bytes of the id are this value in little-endian order: 0x0102 gives p[0] =
      // 0x02 and p[1] = 0x01.
      for (int b = 0; b < 8; ++b) p[b] = static_cast<uint8_t>(hi >> (8 * b));
      std::memcpy(p.data() + 8, carry.data() + at, 8);
      at += 8;
    }
    const uint64_t o = f + j;
    // Ordinals rise by one per round, so a chunk that starts at the current edge serves the
    // following ones. A chunk holds up to 65536 / 8 = 8192 LSNs and stops at the key's last edge.
    if (lsn_chunk.empty() || o >= lsn_from + lsn_chunk.size() / 8) {
      const uint64_t end = std::min(f + loc.degree, o + kChunk / 8);
      TRY_ASSIGN(lsn_chunk, read_section_pages(*lsns, o * 8, end * 8));
      lsn_from = o;
    }
    bool t = false;
    if (tomb) {
      if (tomb_chunk.empty() || o / 8 >= tomb_from + tomb_chunk.size()) {
        // The end is rounded up to a full byte. A chunk of 65536 bitmap bytes covers 524288 edges,
        // so the bits are refilled far less often than the LSNs.
        const uint64_t end = std::min((f + loc.degree + 7) / 8, o / 8 + kChunk);
        TRY_ASSIGN(tomb_chunk, read_section_pages(*tomb, o / 8, end));
        tomb_from = o / 8;
      }
      // `tomb_from` is a byte position in the bitmap, while `lsn_from` is an edge ordinal.
      t = (tomb_chunk[o / 8 - tomb_from] >> (o % 8)) & 1;
    }
    if (!visit.call(visit.ctx, p, load_le<uint64_t>(lsn_chunk.data() + (o - lsn_from) * 8), t))
      return true;
  }
  // Bytes fetched minus bytes still unread: with 1000 fetched, 900 left in `carry` and the cursor
  // at 895, 5 are unread and 995 were consumed. This check is reached only if the visitor did not
  // stop early.
  const uint64_t consumed = (block_pos - loc.partner_start) - (carry.size() - at);
  if (consumed != n)
    return std::unexpected(corrupted(fill(kRBlockConsumed, {dec(consumed), dec(n)})));
  return true;
}

}  // namespace tavrin
