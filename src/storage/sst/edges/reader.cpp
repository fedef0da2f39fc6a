/*
 * Opens an edge SST from its complete bytes and answers reads from it. decode() ties the section
 * lengths to the footer's counts, checks the checksums and builds the running edge counts, and the
 * read methods lean on those checks instead of repeating them all. A key's index selects its id,
 * its pair of offsets and its pair of running counts; the offsets bound its partner block, while
 * the counts give its degree and the ordinal of its first edge. That ordinal then addresses the
 * LSN and the tombstone bit. Sections are viewed in place, so the views borrow the object's bytes.
 */
#include "storage/sst/edges/reader.h"

#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "storage/sst/edges/edge_errors.h"
#include "storage/sst/edges/identity_binding.h"

namespace tavrin {

namespace {

// Limits for byte arithmetic in u64: 2^60 ids of 16 bytes, or 2^61 LSNs of 8 bytes, make exactly
// 2^64. A count strictly below its limit can therefore be multiplied without wrapping.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t k2p60 = uint64_t{1} << 60;
constexpr uint64_t k2p61 = uint64_t{1} << 61;

// Used where stored bytes contradict each other; invariant() below mostly reports arithmetic
// limits and reads outside a section.
std::unexpected<StorageError> bad(std::string m) {
  return std::unexpected(edge_corrupted(std::move(m)));
}
std::unexpected<StorageError> invariant(std::string_view m) {
  return std::unexpected(StorageError::invariant(m));
}

uint16_t k(SectionKind kind) { return static_cast<uint16_t>(kind); }

// Stops at the first match and does not notice duplicates. For a decoded SST that is enough for
// the topology and tombstone sections, because decode() refuses a second record of those kinds.
const SectionRecord* first_of(const std::vector<SectionRecord>& records, SectionKind kind) {
  for (const auto& r : records) {
    if (r.kind == k(kind)) return &r;
  }
  return nullptr;
}

std::unexpected<StorageError> missing_named(SectionKind kind, std::string_view name = {}) {
  return bad(fill(edge_text::kMissingSectionNamed, {hex_digits(k(kind), 4), name}));
}

}  // namespace

// The two overflow tests come first so that the bounds test works on a sum that has not wrapped.
// With width 4, entry 2 has cursor 8 and reads bytes 8..12, so the section must hold at least 12
// bytes. The width must not be zero, as it is a divisor.
StorageResult<uint64_t> read_offset_entry(ByteView offsets, uint64_t j, size_t width) {
  using namespace edge_text;
  if (j > kU64Max / width) return invariant(kOffsetReadOverflow);
  const uint64_t cursor = j * width;
  if (cursor > kU64Max - width) return invariant(kOffsetReadOverflow);
  if (cursor + width > offsets.size()) {
    return invariant(fill(kOffsetReadBounds,
                          {dec(cursor), dec(uint64_t{width}), dec(uint64_t{offsets.size()})}));
  }
  return load_le_width(offsets.data() + cursor, width);
}

// Reads only the degree varint at the start of each partner block, not the partners behind it.
// Degrees 2, 3 and 1 give 0, 2, 5, 6: key 1 owns ordinals 2..5 (end excluded), and the last entry
// is the edge count.
StorageResult<std::vector<uint64_t>> cumulative_degrees(const EdgeSstFooter& footer,
                                                        ByteView object, uint8_t width_code) {
  using namespace edge_text;
  std::vector<uint64_t> cum;
  // Without keys the result is still one entry, 0, so the sequence has key_count + 1 entries in
  // this case too.
  if (footer.key_count == 0) {
    if (footer.edge_count != 0) return bad(fill(kZeroKeysEdges, {dec(footer.edge_count)}));
    cum.push_back(0);
    return cum;
  }
  const SectionRecord* off_rec = first_of(footer.sections, SectionKind::Offsets);
  if (!off_rec) return missing_named(SectionKind::Offsets);
  const SectionRecord* part_rec = first_of(footer.sections, SectionKind::Partners);
  if (!part_rec) return missing_named(SectionKind::Partners);
  TRY_ASSIGN(ByteView offsets, edge_section_slice(object, *off_rec));
  TRY_ASSIGN(ByteView partners, edge_section_slice(object, *part_rec));
  const size_t width = width_code + 3u;
  // One entry per key plus one; the offsets section holds them all, which
  // bounds the allocation by bytes actually present.
  if (footer.key_count > offsets.size() / width) {
    return invariant(fill(kOffsetReadBounds, {dec(footer.key_count * width), dec(uint64_t{width}),
                                              dec(uint64_t{offsets.size()})}));
  }
  cum.reserve(footer.key_count + 1);
  cum.push_back(0);
  uint64_t total = 0;
  for (uint64_t i = 0; i < footer.key_count; ++i) {
    TRY_ASSIGN(const uint64_t start, read_offset_entry(offsets, i, width));
    if (start > partners.size()) return invariant(kVarintTruncated);
    TRY_ASSIGN(Varint d, read_varint(partners, static_cast<size_t>(start)));
    // Compared by subtraction, since total + d.value could wrap before a test of the sum saw it.
    if (d.value > kU64Max - total) return invariant(kCumulativeOverflow);
    total += d.value;
    cum.push_back(total);
  }
  // Sums that never wrap cannot decrease, so with the last one equal to edge_count, each ordinal
  // taken from this sequence is below edge_count. The unchecked LSN and tombstone reads in
  // all_edges() and Cursor::next() depend on it.
  if (total != footer.edge_count) {
    return bad(fill(kCumulativeMismatch, {dec(total), dec(footer.edge_count)}));
  }
  return cum;
}

// Leaves the duplicate test to optional_section() and turns its null into an error, so a returned
// pointer is never null. The pointer refers into `records` and is valid only while that vector is
// unchanged.
StorageResult<const SectionRecord*> EdgeSst::required_section(
    const std::vector<SectionRecord>& records, SectionKind kind) {
  TRY_ASSIGN(const SectionRecord* r, optional_section(records, kind));
  if (!r) return bad(fill(edge_text::kMissingMandatory, {hex_digits(k(kind), 4)}));
  return r;
}

// Scans to the end even after a match, because stopping there would let a second record of the
// kind go unnoticed.
StorageResult<const SectionRecord*> EdgeSst::optional_section(
    const std::vector<SectionRecord>& records, SectionKind kind) {
  const SectionRecord* found = nullptr;
  for (const auto& r : records) {
    if (r.kind != k(kind)) continue;
    if (found) return bad(fill(edge_text::kDuplicateSection, {hex_digits(k(kind), 4)}));
    found = &r;
  }
  return found;
}

// The order matters: the trailer gives the footer's length, the footer gives the counts and the
// section table, and lengths and checksums are settled before the contents of the directory,
// binding, fence and partner blocks are interpreted. Any failure returns before `sst` is handed
// out.
StorageResult<EdgeSst> EdgeSst::decode(SharedBytes object_bytes) {
  using namespace edge_text;
  EdgeSst sst;
  sst.object_ = std::move(object_bytes);
  const ByteView object(sst.object_.data(), sst.object_.size());
  const uint64_t size = object.size();

  TRY_ASSIGN(sst.header_, EdgeSstHeader::decode(object));
  TRY_ASSIGN(const uint32_t footer_len, decode_footer_trailer(object));
  // Must precede the subtraction below, which would wrap. An object of 1000 bytes with a 200-byte
  // footer has it at 800..1000.
  if (footer_len > size) return bad(fill(kFooterExceedsFile, {dec(footer_len), dec(size)}));
  TRY_ASSIGN(sst.footer_,
             EdgeSstFooter::decode(size, object.subview(size - footer_len, footer_len)));
  TRY_ASSIGN(sst.width_code_, offsets_width_code(sst.footer_.offsets_bits));
  const auto& table = sst.footer_.sections;
  const uint64_t K = sst.footer_.key_count;
  const uint64_t E = sst.footer_.edge_count;

  TRY_ASSIGN(const SectionRecord* key_ids, required_section(table, SectionKind::KeyIds));
  TRY_ASSIGN(const SectionRecord* offsets, required_section(table, SectionKind::Offsets));
  TRY_ASSIGN(const SectionRecord* partners, required_section(table, SectionKind::Partners));
  TRY_ASSIGN(const SectionRecord* lsns, required_section(table, SectionKind::PerEdgeLsn));
  // Readers index straight into these sections as stored bytes, which works only without a codec.
  for (const SectionRecord* r : {key_ids, offsets, partners, lsns}) {
    if (r->codec != 0) return bad(fill(kTopologyCodec, {hex_digits(r->kind, 4)}));
  }
  // Has to come before K * 16 is computed; it also keeps the (K + 1) * 8 of the ordinal section in
  // range.
  if (K >= k2p60) return invariant(kKeyIdsOverflow);
  if (key_ids->length != K * 16) {
    return bad(fill(kKeyIdsLength, {dec(key_ids->length), dec(K * 16)}));
  }
  const uint64_t width = sst.width_code_ + 3u;
  // K < 2^60 and width <= 6, so (K + 1) * width fits.
  if (offsets->length != (K + 1) * width) {
    return bad(fill(kOffsetsLength, {dec(offsets->length), dec(width), dec((K + 1) * width)}));
  }
  // Guards E * 8 here and also the rounding in (E + 7) / 8 further down.
  if (E >= k2p61) return invariant(kLsnOverflow);
  if (lsns->length != E * 8) return bad(fill(kLsnLength, {dec(lsns->length), dec(E * 8)}));
  // With 3 keys and 2 edges at least one key would have no edge, so the counts alone are enough to
  // refuse the object.
  if (K > E) return bad(fill(kKeyCountExceeds, {dec(K), dec(E)}));

  // Only minor version 2 demands this section; in other versions it may be absent, but if present
  // it must have the right shape.
  TRY_ASSIGN(const SectionRecord* ordinals, optional_section(table, SectionKind::EdgeOrdinals));
  if (!ordinals && sst.header_.format_minor == 2) return bad(std::string(kMissingOrdinals));
  if (ordinals) {
    if (ordinals->codec != 0) return bad(std::string(kOrdinalCodec));
    if (ordinals->length != (K + 1) * 8) {
      return bad(fill(kOrdinalLength, {dec(ordinals->length), dec((K + 1) * 8)}));
    }
  }
  TRY_ASSIGN(const SectionRecord* tombstones, optional_section(table, SectionKind::Tombstones));
  // Disagreement is refused both ways: a flag without the section would lose deletions, and a
  // section without the flag would contradict the header.
  if ((tombstones != nullptr) != ((sst.header_.flags & kHasTombstones) != 0)) {
    return bad(std::string(kTombstoneFlag));
  }
  if (tombstones) {
    if (tombstones->codec != 0) return bad(std::string(kTombstoneCodec));
    // One bit per edge, rounded up to whole bytes: 8 edges take 1 byte and 9 take 2.
    if (tombstones->length != (E + 7) / 8) {
      return bad(fill(kTombstoneLength, {dec(tombstones->length), dec((E + 7) / 8)}));
    }
  }
  TRY_ASSIGN(const SectionRecord* fence, optional_section(table, SectionKind::Fence));
  if (fence && fence->codec != 0) return bad(std::string(kFenceCodec));

  // Property streams are left out here and hashed when read, so opening does not pay for them. The
  // later steps can take plain slices because the sections they use have passed this loop.
  for (const auto& r : table) {
    if (r.kind == k(SectionKind::PropertyStream)) continue;
    TRY(edge_verified_section(object, r));
  }

  const SectionRecord* directory = nullptr;
  for (const auto& r : table) {
    if (r.kind != k(SectionKind::PageChecksums)) continue;
    if (directory) return bad(std::string(kDuplicateDirectory));
    directory = &r;
  }
  if (!directory && sst.header_.format_minor == 2) return bad(std::string(kMissingDirectory));
  if (directory) {
    if (!directory->name.empty() || directory->codec != 0) {
      return bad(std::string(kDirectoryShape));
    }
    // Tested before decoding, so an oversized directory is refused without being parsed.
    if (directory->length > kPageChecksumDirectoryMaxBytes) {
      return bad(fill(kDirLength, {dec(directory->length), dec(kPageChecksumDirectoryMaxBytes)}));
    }
    TRY_ASSIGN(ByteView bytes, edge_section_slice(object, *directory));
    TRY_ASSIGN(sst.page_checksums_, PageChecksumDirectory::decode(bytes, table));
  }

  // The binding is optional in every format version. When present, it is checked against the
  // header bytes and the section table of this same object.
  const SectionRecord* binding = nullptr;
  for (const auto& r : table) {
    if (r.kind != k(SectionKind::Binding)) continue;
    if (binding) return bad(std::string(kDuplicateBinding));
    binding = &r;
  }
  if (binding) {
    if (!binding->name.empty() || binding->codec != 0) return bad(std::string(kBindingShape));
    TRY_ASSIGN(ByteView bytes, edge_section_slice(object, *binding));
    TRY_ASSIGN(IdentityBinding b, IdentityBinding::decode(bytes));
    TRY(IdentityBinding::verify(b, object.subview(0, kEdgeHeaderSize), table, std::nullopt));
  }

  // Without a fence fence_ stays empty, and find_key() searches all the keys instead of a window.
  if (fence) {
    TRY_ASSIGN(ByteView bytes, edge_section_slice(object, *fence));
    TRY_ASSIGN(sst.fence_, FenceIndex::decode(bytes));
  }
  // Runs last because it follows offsets into the partners section, whose lengths and checksums
  // must be settled first.
  TRY_ASSIGN(sst.cumulative_, cumulative_degrees(sst.footer_, object, sst.width_code_));
  return sst;
}

// A property stream is hashed on every call, so callers should keep the view rather than ask
// again. The view borrows object_ and must not outlive those bytes.
StorageResult<ByteView> EdgeSst::section_bytes(SectionKind kind, std::string_view name) const {
  const ByteView object(object_.data(), object_.size());
  for (const auto& r : footer_.sections) {
    if (r.kind != k(kind) || (!name.empty() && r.name != name)) continue;
    if (kind == SectionKind::PropertyStream) return edge_verified_section(object, r);
    return edge_section_slice(object, r);
  }
  return missing_named(kind, name);
}

StorageResult<EdgeSst::TopologyViews> EdgeSst::topology() const {
  TopologyViews v;
  TRY_ASSIGN(v.key_ids, section_bytes(SectionKind::KeyIds));
  TRY_ASSIGN(v.offsets, section_bytes(SectionKind::Offsets));
  TRY_ASSIGN(v.partners, section_bytes(SectionKind::Partners));
  TRY_ASSIGN(v.lsns, section_bytes(SectionKind::PerEdgeLsn));
  // Without the section the view stays empty and has_tombstones false; readers must test the flag
  // before they touch the bits.
  if (first_of(footer_.sections, SectionKind::Tombstones)) {
    TRY_ASSIGN(v.tombstones, section_bytes(SectionKind::Tombstones));
    v.has_tombstones = true;
  }
  return v;
}

// Walks keys in index order and joins each decoded partner with its LSN and tombstone bit by edge
// ordinal. It holds all edges in memory at once; Cursor is the streaming counterpart.
StorageResult<std::vector<EdgeRecord>> EdgeSst::all_edges() const {
  using namespace edge_text;
  TRY_ASSIGN(TopologyViews v, topology());
  TRY_ASSIGN(const uint64_t cap, edge_decode_max_bytes());
  const size_t width = offsets_width();
  std::vector<EdgeRecord> out;
  out.reserve(footer_.edge_count);
  std::vector<Id16> partners;
  for (uint64_t i = 0; i < footer_.key_count; ++i) {
    TRY_ASSIGN(const uint64_t start, read_offset_entry(v.offsets, i, width));
    // Entry i + 1 exists even for the last key, since decode() required key_count + 1 offsets.
    TRY_ASSIGN(const uint64_t end, read_offset_entry(v.offsets, i + 1, width));
    if (cumulative_[i + 1] < cumulative_[i]) return invariant(kDegreeFit);
    const uint64_t degree = cumulative_[i + 1] - cumulative_[i];
    if (end < start || end > v.partners.size()) {
      return bad(fill(kBlockBounds, {dec(start), dec(end), dec(uint64_t{v.partners.size()})}));
    }
    // The buffer is emptied but reused for the next key, which saves an allocation per key.
    partners.clear();
    TRY_ASSIGN(const uint64_t consumed,
               decode_partner_block_into(v.partners, start, degree, cap, partners));
    // The degree and the offsets describe the same block independently; a block that ends early or
    // late means that they disagree.
    if (consumed != end - start) {
      return bad(fill(kBlockConsumed, {dec(start), dec(consumed), dec(end - start)}));
    }
    Id16 key;
    std::memcpy(key.data(), v.key_ids.data() + i * 16, 16);
    for (uint64_t j = 0; j < degree; ++j) {
      // With running counts 0, 2, 5, 6, partner 2 of key 1 is edge 4: its LSN starts at byte 32
      // and its tombstone is bit 4 of byte 0, lowest bit first.
      const uint64_t n = cumulative_[i] + j;
      EdgeRecord rec;
      rec.key = key;
      rec.partner = partners[j];
      rec.lsn = load_le<uint64_t>(v.lsns.data() + n * 8);
      rec.tombstone = v.has_tombstones && ((v.tombstones[n / 8] >> (n % 8)) & 1);
      out.push_back(rec);
    }
  }
  return out;
}

// Narrows in steps: the footer's key range rejects outside keys without touching key_ids, the
// fence, if there is one, picks a window, and only that window is searched.
StorageResult<std::optional<uint64_t>> EdgeSst::find_key(const Id16& key) const {
  using namespace edge_text;
  if (footer_.key_count == 0) return std::optional<uint64_t>();
  if (compare_id16(key, footer_.min_key_id) < 0 || compare_id16(key, footer_.max_key_id) > 0) {
    return std::optional<uint64_t>();
  }
  const SectionRecord* rec = first_of(footer_.sections, SectionKind::KeyIds);
  if (!rec) return missing_named(SectionKind::KeyIds);
  TRY_ASSIGN(ByteView ids, edge_section_slice(ByteView(object_.data(), object_.size()), *rec));
  FenceIndex::Window w{0, footer_.key_count};
  if (fence_) w = FenceIndex::locate(fence_->entries, key, footer_.key_count);
  // An empty window means that the key is absent, not that the index is damaged.
  if (w.start >= w.end) return std::optional<uint64_t>();
  // Keeps the multiplications by 16 below from wrapping; the bounds test after it then protects
  // the subview.
  if (w.end >= k2p60) return invariant(kKeyWindowOverflow);
  if (w.end * 16 > ids.size()) {
    return bad(
        fill(kKeyWindowBounds, {dec(w.start * 16), dec(w.end * 16), dec(uint64_t{ids.size()})}));
  }
  TRY_ASSIGN(std::optional<uint64_t> hit,
             search_key_ids(ids.subview(w.start * 16, (w.end - w.start) * 16), key));
  if (!hit) return std::optional<uint64_t>();
  // The hit is relative to the window: hit 5 in a window starting at 128 is key 133.
  return std::optional<uint64_t>(w.start + *hit);
}

// Needs key_ids in ascending order. For ids 10, 20, 30 and key 25, mid 1 moves lo to 2, mid 2
// moves hi to 2, and the answer is 2.
StorageResult<uint64_t> EdgeSst::key_lower_bound(const Id16& key) const {
  TRY_ASSIGN(ByteView ids, section_bytes(SectionKind::KeyIds));
  // decode() checked the section holds key_count() ids.
  uint64_t lo = 0, hi = footer_.key_count;
  // Ids before lo are less than the key, and ids from hi on are not; the loop ends when the two
  // meet.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (compare_id16(ids.data() + mid * 16, key.data()) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

StorageResult<Id16> EdgeSst::key_at(uint64_t index) const {
  TRY_ASSIGN(ByteView ids, section_bytes(SectionKind::KeyIds));
  if (index >= footer_.key_count) return invariant(edge_text::kKeyIndexRange);
  Id16 key;
  std::memcpy(key.data(), ids.data() + index * 16, 16);
  return key;
}

// Resolves the key to index c, decodes the one block between offsets c and c + 1, then collects
// the metadata rows from ordinal cumulative_[c] on. An absent key is a success with nullopt, not
// an error.
StorageResult<std::optional<KeyEdges>> EdgeSst::edges_for_key(const Id16& key) const {
  using namespace edge_text;
  TRY_ASSIGN(std::optional<uint64_t> found, find_key(key));
  if (!found) return std::optional<KeyEdges>();
  const uint64_t c = *found;
  TRY_ASSIGN(ByteView offsets, section_bytes(SectionKind::Offsets));
  TRY_ASSIGN(const uint64_t s, read_offset_entry(offsets, c, offsets_width()));
  TRY_ASSIGN(const uint64_t e, read_offset_entry(offsets, c + 1, offsets_width()));
  TRY_ASSIGN(ByteView partners, section_bytes(SectionKind::Partners));
  if (e < s || e > partners.size()) {
    return bad(fill(kBlockBounds, {dec(s), dec(e), dec(uint64_t{partners.size()})}));
  }
  if (cumulative_[c + 1] < cumulative_[c]) return invariant(kDegreeFit);
  const uint64_t degree = cumulative_[c + 1] - cumulative_[c];
  TRY_ASSIGN(DecodedPartnerBlock block, decode_partner_block_capped(partners, s, degree));
  if (block.consumed != e - s) {
    return bad(fill(kBlockConsumed, {dec(s), dec(block.consumed), dec(e - s)}));
  }
  const uint64_t f = cumulative_[c];
  const uint64_t d = block.partners.size();
  if (d > kU64Max - f) return invariant(kMetaRangeOverflow);
  TRY_ASSIGN(ByteView lsns, section_bytes(SectionKind::PerEdgeLsn));
  KeyEdges out;
  out.first_ordinal = f;
  out.lsns.reserve(d);
  // With running counts 0, 2, 5, 6 and c = 1, the rows are 2, 3 and 4, read from LSN bytes 16..40.
  for (uint64_t n = f; n < f + d; ++n) {
    if (n >= k2p61) return invariant(kLsnOffsetOverflow);
    if (n * 8 + 8 > lsns.size()) return bad(fill(kLsnRow, {dec(n), dec(uint64_t{lsns.size()})}));
    out.lsns.push_back(load_le<uint64_t>(lsns.data() + n * 8));
  }
  // Zeros are filled in first, so the edges count as live when there is no tombstone section.
  out.tombstones.assign(d, 0);
  if (first_of(footer_.sections, SectionKind::Tombstones)) {
    TRY_ASSIGN(ByteView bits, section_bytes(SectionKind::Tombstones));
    for (uint64_t n = f; n < f + d; ++n) {
      if (n / 8 >= bits.size()) {
        return bad(fill(kTombstoneRow, {dec(n), dec(uint64_t{bits.size()})}));
      }
      // The section is indexed by the ordinal in the whole SST, the output by position within this
      // key.
      out.tombstones[n - f] = (bits[n / 8] >> (n % 8)) & 1;
    }
  }
  out.partners = std::move(block.partners);
  return std::optional<KeyEdges>(std::move(out));
}

StorageResult<std::optional<PropertyRows>> EdgeSst::property_stream(std::string_view name) const {
  return decode_edge_property_streams(footer_.sections, ByteView(object_.data(), object_.size()),
                                      footer_.edge_count, name);
}

// Needs the views loaded by next() and key_ < end_key_. As end_key_ is at most key_count(), entry
// key_ + 1 exists in both the offsets and the running counts.
StorageResult<void> EdgeSst::Cursor::open_key() {
  using namespace edge_text;
  const size_t width = sst_->offsets_width();
  TRY_ASSIGN(block_start_, read_offset_entry(offsets_, key_, width));
  TRY_ASSIGN(block_end_, read_offset_entry(offsets_, key_ + 1, width));
  if (block_end_ < block_start_ || block_end_ > partners_.size()) {
    return bad(
        fill(kBlockBounds, {dec(block_start_), dec(block_end_), dec(uint64_t{partners_.size()})}));
  }
  const auto& cum = sst_->cumulative_;
  if (cum[key_ + 1] < cum[key_]) return invariant(kDegreeFit);
  // Only the block's own range is visible to it: a block cannot read into
  // its neighbour.
  TRY_ASSIGN(PartnerBlockCursor c,
             PartnerBlockCursor::open(partners_.subview(0, static_cast<size_t>(block_end_)),
                                      block_start_, cum[key_ + 1] - cum[key_]));
  block_.emplace(c);
  return {};
}

// The first call loads the views, so constructing a Cursor cannot fail on a section lookup. Each
// call then closes finished blocks, opens the next key if needed and emits one edge.
StorageResult<bool> EdgeSst::Cursor::next(EdgeRecord& out) {
  using namespace edge_text;
  if (!started_) {
    TRY_ASSIGN(TopologyViews v, sst_->topology());
    key_ids_ = v.key_ids;
    offsets_ = v.offsets;
    partners_ = v.partners;
    lsns_ = v.lsns;
    tombstones_ = v.tombstones;
    has_tombstones_ = v.has_tombstones;
    started_ = true;
    if (key_ >= end_key_) return false;
    // A cursor that starts at a later key must also start at that key's first ordinal, or it would
    // pair partners with the metadata of other edges.
    ordinal_ = sst_->cumulative_[key_];
    TRY(open_key());
  }
  // A loop, not a single test, so that keys of degree 0 are passed over. A finished block is
  // checked only on the call after its last edge, so a caller must go on until false to have the
  // last block checked too.
  while (block_ && block_->done()) {
    if (block_->consumed() != block_end_ - block_start_) {
      return bad(fill(kBlockConsumed, {dec(block_start_), dec(block_->consumed()),
                                       dec(block_end_ - block_start_)}));
    }
    // Cleared before moving on, so that after the last key block_ is empty and further calls keep
    // returning false.
    block_.reset();
    if (++key_ >= end_key_) return false;
    TRY(open_key());
  }
  if (!block_) return false;
  TRY(block_->next(out.partner));
  std::memcpy(out.key.data(), key_ids_.data() + key_ * 16, 16);
  out.lsn = load_le<uint64_t>(lsns_.data() + ordinal_ * 8);
  out.tombstone = has_tombstones_ && ((tombstones_[ordinal_ / 8] >> (ordinal_ % 8)) & 1);
  // Never reset between keys, as ordinals run on through the whole SST.
  ++ordinal_;
  return true;
}

}  // namespace tavrin
