/*
 * Builds, verifies and queries the object that records which nodes of an SST carry which label.
 * Building drains a sorted posting stream into a paged index, seals the pages in place on the
 * scratch file and appends a footer. Reading starts with open, which ties header and footer to the
 * caller's counts and SST id; its footer is then needed to verify pages. batch_contains descends
 * level by level for many ids at once, while scan_leaf_chain descends once and follows the leaf
 * links. Builder and readers share the key encoding, the counts checksum and the seal, so changing
 * one of these changes the stored format.
 */
#include "storage/sst/nodes/label_index.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/object_store/paths.h"
#include "storage/sst/paged_index_builder.h"
#include "storage/sst/paged_index_reader.h"

namespace tavrin {

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }
// Used for a tree of the wrong shape, namely a descent that is too deep or a child not numbered
// below its parent. The readers get a RangeSource and no path, so the error carries a fixed text
// where an object name would go.
StorageError structure(std::string detail) {
  return StorageError::corrupted("<label-index>", std::move(detail));
}
// The test subtracts instead of adding because an unsigned sum would wrap: for b = 3, any a above
// UINT64_MAX - 3 yields UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
ByteView view(const SharedBytes& b) { return ByteView(b.data(), b.size()); }

// Needs four readable bytes at `p`, so callers check the key width first. Each byte is widened
// before the shift, since a byte promoted to int and shifted by 24 could leave the range of int.
uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Called when a page arrives and before it is verified, so open.stats in scan_leaf_chain also
// counts a page that then fails its check.
void add_page_stats(LabelIndexStats& s, uint64_t bytes) {
  s.pages_read = sat_add(s.pages_read, 1);
  s.bytes_read = sat_add(s.bytes_read, bytes);
}

}  // namespace

// The label goes in big-endian so that byte order equals numeric order: 1 is 00 00 00 01 and 256
// is 00 00 01 00. Little-endian would sort 256 before 1 and break the order that the scan relies
// on to stop at the first larger label.
std::array<uint8_t, kLabelIndexKeyBytes> label_membership_key(uint32_t label, const NodeId& node) {
  std::array<uint8_t, kLabelIndexKeyBytes> k;
  k[0] = static_cast<uint8_t>(label >> 24);
  k[1] = static_cast<uint8_t>(label >> 16);
  k[2] = static_cast<uint8_t>(label >> 8);
  k[3] = static_cast<uint8_t>(label);
  std::memcpy(k.data() + 4, node.bytes().data(), 16);
  return k;
}

// The CRC depends on the order of the pairs, so builder and open must both pass them in ascending
// label order. The pair (1, 2) feeds the bytes 00 00 00 01, then 02 and seven zeros.
uint32_t label_counts_checksum(std::span<const LabelCount> counts) {
  Crc32 c;
  for (const auto& [label, count] : counts) {
    uint8_t b[12];
    b[0] = static_cast<uint8_t>(label >> 24);
    b[1] = static_cast<uint8_t>(label >> 16);
    b[2] = static_cast<uint8_t>(label >> 8);
    b[3] = static_cast<uint8_t>(label);
    for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<uint8_t>(count >> (8 * i));
    c.update(ByteView(b, 12));
  }
  return c.value();
}

// Compares before adding, so the sum cannot wrap: a total of UINT64_MAX - 1 accepts a count of 1
// and refuses 2. The builder and open both sum the per-label counts through it.
StorageResult<uint64_t> checked_label_posting_count(uint64_t total, uint64_t count) {
  if (total > UINT64_MAX - count) return std::unexpected(invariant(label_msg::kPostingOverflow));
  return total + count;
}

// The writes must keep the order in which decode reads them. They add up to 8 + 2 + 1 + 1 + 3 * 8
// + 3 * 4 + 16 + 4 = 68 bytes, plus 4 for the CRC.
std::array<uint8_t, kLabelIndexFooterBytes> LabelIndexFooter::encode() const {
  std::vector<uint8_t> b;
  b.reserve(kLabelIndexFooterBytes);
  ByteVectorWriter w(b);
  w.bytes(kLabelIndexFooterMagic);
  w.u16(kLabelIndexFooterVersion);
  w.u8(static_cast<uint8_t>(PagedIndexKind::LabelMembership));
  w.u8(0);
  w.u64(page_region_end);
  w.u64(entry_count);
  w.u64(label_count);
  w.u32(header_crc);
  w.u32(counts_crc);
  w.u32(page_region_crc);
  w.bytes(binding_id.bytes());
  w.u32(0);
  // The CRC is computed before its own four bytes are appended, so it covers exactly the 68 bytes
  // already in `b`. A field written after it would escape the checksum.
  w.u32(crc32(b));
  std::array<uint8_t, kLabelIndexFooterBytes> out;
  // Copies 72 bytes whatever the size of `b`, so removing a write above would make this read past
  // the vector's contents.
  std::memcpy(out.data(), b.data(), out.size());
  return out;
}

StorageResult<LabelIndexFooter> LabelIndexFooter::decode(ByteView bytes) {
  // The length is tested first because the magic comparison and the fixed offsets further down
  // assume all 72 bytes are there.
  if (bytes.size() != kLabelIndexFooterBytes ||
      std::memcmp(bytes.data(), kLabelIndexFooterMagic.data(), 8) != 0)
    return std::unexpected(invariant(label_msg::kInvalidFooter));
  BinaryReader r(bytes);
  (void)r.skip(8);
  // The reads are dereferenced unchecked because the length is already known: together with the
  // two skips they consume exactly 72 bytes.
  const uint16_t version = *r.u16();
  const uint8_t kind = *r.u8();
  const uint8_t zero = *r.u8();
  // Bytes 64 to 67 are tested on the input itself because the reader skips over them later. The
  // literal 6 must stay equal to PagedIndexKind::LabelMembership, which encode writes, or footers
  // would no longer round-trip.
  if (version != kLabelIndexFooterVersion || kind != 6 || zero != 0 || bytes[64] != 0 ||
      bytes[65] != 0 || bytes[66] != 0 || bytes[67] != 0)
    return std::unexpected(invariant(label_msg::kInvalidFooter));
  LabelIndexFooter f;
  f.page_region_end = *r.u64();
  f.entry_count = *r.u64();
  f.label_count = *r.u64();
  f.header_crc = *r.u32();
  f.counts_crc = *r.u32();
  f.page_region_crc = *r.u32();
  Uuid::Bytes id;
  std::memcpy(id.data(), r.bytes(16)->data(), 16);
  f.binding_id = Uuid(id);
  (void)r.skip(4);
  // After the skip the reader stands at offset 68, the stored CRC. As this check comes last, a
  // footer with a wrong magic or version is reported as invalid even if its checksum is wrong too.
  if (*r.u32() != crc32(bytes.subview(0, 68)))
    return std::unexpected(invariant(label_msg::kFooterChecksum));
  return f;
}

// Leaves out bytes 12 to 16, where the seal itself is stored, so the result is the same before and
// after sealing. Of the footer only page_region_crc and binding_id are used, which lets the
// builder call this before the other fields are set. The page must be 4096 bytes; that is not
// checked here.
uint32_t label_index_sealed_checksum(ByteView page, const LabelIndexFooter& footer,
                                     uint64_t page_number) {
  uint8_t tail[12];
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(footer.page_region_crc >> (8 * i));
  for (int i = 0; i < 8; ++i) tail[4 + i] = static_cast<uint8_t>(page_number >> (8 * i));
  Crc32 c;
  c.update(page.subview(0, 12));
  c.update(page.subview(16, kPagedIndexPageBytes - 16));
  c.update(footer.binding_id.bytes());
  c.update(ByteView(tail, sizeof tail));
  return c.value();
}

std::string label_index_object_name(const Uuid& sst_id) {
  return fill("{}-{}.labelidx.pidx", {sst_id.to_string(), "nodes"});
}

// Takes the per-label counts from runs of equal group, which works because the stream is sorted by
// label. The finished pages are then read twice: once for the region CRC and once to write the
// seals that contain it.
StorageResult<std::optional<LabelIndexBuild>> build_label_index(PairMergeCursor& postings,
                                                                uint32_t level,
                                                                const Uuid& sst_id) {
  TRY_ASSIGN(std::optional<SortRecord> record, postings.next());
  if (!record) return std::optional<LabelIndexBuild>();

  SpooledPagedIndexBuilder builder(PagedIndexKind::LabelMembership, true);
  std::vector<LabelCount> counts;
  // Starting from the first record's label keeps the first comparison in the loop from emitting a
  // run of zero members, which open would reject.
  uint32_t run_label = record->group;
  uint64_t run_count = 0;
  uint64_t total = 0;
  while (record) {
    if (!record->key.empty()) return std::unexpected(invariant(label_msg::kRecordHasKey));
    const auto key = label_membership_key(record->group, record->node);
    // The key is pushed before it is counted, so a duplicate or out-of-order posting ends the
    // build before it can affect the counts.
    TRY(builder.push_inline(key, ByteView()));
    // A change of label closes the previous run: groups 3, 3, 7 emit (3, 2) here when 7 arrives,
    // and (7, 1) after the loop.
    if (record->group != run_label) {
      counts.emplace_back(run_label, run_count);
      run_label = record->group;
      run_count = 0;
    }
    // Both limits are tested before the increments, so neither counter can wrap; the highest value
    // either can reach is UINT64_MAX - 1.
    if (run_count >= UINT64_MAX - 1)
      return std::unexpected(invariant(label_msg::kPerLabelOverflow));
    if (total >= UINT64_MAX - 1) return std::unexpected(invariant(label_msg::kPostingOverflow));
    ++run_count;
    ++total;
    TRY_ASSIGN(record, postings.next());
  }
  // The last run has no following label to close it. An empty stream returned earlier, so its
  // count is at least 1.
  counts.emplace_back(run_label, run_count);

  TRY_ASSIGN(SpooledPagedIndex built, std::move(builder).finish());
  if (built.value_region_length != 0 || built.values)
    return std::unexpected(invariant(label_msg::kHasValues));
  // Cross-checks two independent tallies, the runs counted above and the entries the tree builder
  // reports, before the counts are handed out for the manifest.
  uint64_t sum = 0;
  for (const auto& [label, count] : counts) {
    TRY_ASSIGN(sum, checked_label_posting_count(sum, count));
  }
  if (sum != built.entry_count) return std::unexpected(invariant(label_msg::kTreeDisagrees));

  ScratchFile& file = built.pages;
  TRY(file.rewind());
  uint8_t header_bytes[kPagedIndexHeaderBytes];
  TRY(file.read_at(0, header_bytes, sizeof header_bytes));
  // The header is read back from the file because its stored CRC goes into the footer, where open
  // compares the two.
  TRY_ASSIGN(const PagedIndexHeader header,
             PagedIndexHeader::decode(ByteView(header_bytes, sizeof header_bytes),
                                      PagedIndexKind::LabelMembership));
  TRY(paged_index_v1_fallback_error(header.v2));

  const uint64_t region_end = built.page_region_end;
  // Ruling out a region shorter than the header keeps the subtractions below from wrapping. A
  // region end of 8256 then gives (8256 - 64) / 4096 = 2 pages.
  if (region_end < kPagedIndexHeaderBytes)
    return std::unexpected(invariant(label_msg::kRegionShort));
  if (region_end == kPagedIndexHeaderBytes ||
      (region_end - kPagedIndexHeaderBytes) % kPagedIndexPageBytes != 0)
    return std::unexpected(invariant(label_msg::kRegionNotAligned));
  const uint64_t pages = (region_end - kPagedIndexHeaderBytes) / kPagedIndexPageBytes;

  LabelIndexFooter footer;
  PagedIndexPage page;
  Crc32 region_crc;
  // This pass must finish before the first seal is written, because every seal includes the CRC of
  // the whole region. Sealing then changes bytes 12 to 16 of the pages, so page_region_crc
  // describes the pages as they were before it.
  for (uint64_t p = 0; p < pages; ++p) {
    TRY(file.read_at(kPagedIndexHeaderBytes + p * kPagedIndexPageBytes, page.data(), page.size()));
    region_crc.update(ByteView(page.data(), page.size()));
  }
  footer.page_region_crc = region_crc.value();
  footer.binding_id = sst_id;
  // Each page is read again and only its four seal bytes are overwritten, little-endian as
  // verify_label_index_page reads them. For page 0 they lie at file offset 64 + 12 = 76.
  for (uint64_t p = 0; p < pages; ++p) {
    const uint64_t at = kPagedIndexHeaderBytes + p * kPagedIndexPageBytes;
    TRY(file.read_at(at, page.data(), page.size()));
    const uint32_t sealed =
        label_index_sealed_checksum(ByteView(page.data(), page.size()), footer, p);
    uint8_t le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<uint8_t>(sealed >> (8 * i));
    TRY(file.write_at(at + 12, ByteView(le, 4)));
  }
  // These fields take no part in the seal, so they can be filled in after the pages have been
  // sealed.
  footer.page_region_end = region_end;
  footer.entry_count = built.entry_count;
  footer.label_count = counts.size();
  footer.header_crc = header.stored_crc;
  footer.counts_crc = label_counts_checksum(counts);
  const auto footer_bytes = footer.encode();
  TRY(file.append(ByteView(footer_bytes.data(), footer_bytes.size())));
  TRY(file.sync());
  TRY(file.rewind());
  if (region_end > UINT64_MAX - kLabelIndexFooterBytes)
    return std::unexpected(invariant(label_msg::kSizeOverflow));

  // Braced initialisers are evaluated left to right, so counts.size() is read before `counts` is
  // moved from in the last one. Reordering the members of LabelIndexBuild would need the same
  // care.
  LabelIndexBuild out{std::move(file),
                      label_index_object_name(sst_id),
                      "",
                      region_end + 72,
                      counts.size(),
                      built.entry_count,
                      std::move(counts)};
  out.relative_key = sst_level_key(level, out.name);
  return std::optional<LabelIndexBuild>(std::move(out));
}

// The size is checked first because the checksum takes fixed subviews of the page. `footer` has to
// come from the same object: an intact page from another SST, or from another position, does not
// match its seal.
StorageResult<void> verify_label_index_page(ByteView page, uint64_t page_number,
                                            const LabelIndexFooter& footer) {
  if (page.size() != kPagedIndexPageBytes) return std::unexpected(invariant(label_msg::kShortPage));
  BinaryReader r(page.subview(12, 4));
  if (*r.u32() != label_index_sealed_checksum(page, footer, page_number))
    return std::unexpected(invariant(label_msg::kSealMismatch));
  return {};
}

// Does not look at the page kind itself; scan_leaf_chain has already read byte 0 and calls this
// for internal pages only.
StorageResult<std::vector<PagedIndexSeparator>> read_label_index_page(
    ByteView page, uint64_t page_number, const LabelIndexFooter& footer) {
  TRY(verify_label_index_page(page, page_number, footer));
  return decode_paged_index_separators(page);
}

StorageResult<LabelIndexOpen> LabelIndexReader::open(RangeSource& source, uint64_t object_size,
                                                     std::span<const LabelCount> per_label_counts,
                                                     const Uuid& binding_id) {
  // Also keeps the subtraction in the second range from wrapping. An object of 8328 bytes is read
  // as [0, 64) and [8256, 8328).
  if (object_size < kLabelIndexFooterBytes)
    return std::unexpected(invariant(label_msg::kObjectTooShort));
  const ByteRange ranges[2] = {{0, kPagedIndexHeaderBytes},
                               {object_size - kLabelIndexFooterBytes, object_size}};
  TRY_ASSIGN(const std::vector<SharedBytes> parts, source.read_ranges(ranges));
  if (parts.size() != 2 || parts[0].size() != kPagedIndexHeaderBytes ||
      parts[1].size() != kLabelIndexFooterBytes)
    return std::unexpected(invariant(label_msg::kBindingTruncated));
  LabelIndexOpen out;
  TRY_ASSIGN(out.header, PagedIndexHeader::decode(view(parts[0]), PagedIndexKind::LabelMembership));
  TRY(paged_index_v1_fallback_error(out.header.v2));
  TRY_ASSIGN(out.footer, LabelIndexFooter::decode(view(parts[1])));

  uint64_t sum = 0;
  // Strictly ascending labels rule out duplicates and fix the one order in which the checksum can
  // match: (3, 2), (7, 1) passes with sum 3, while (3, 2), (3, 1) is refused.
  for (size_t i = 0; i < per_label_counts.size(); ++i) {
    if (per_label_counts[i].second == 0 ||
        (i > 0 && per_label_counts[i].first <= per_label_counts[i - 1].first))
      return std::unexpected(invariant(label_msg::kCountsNotOrdered));
    TRY_ASSIGN(sum, checked_label_posting_count(sum, per_label_counts[i].second));
  }
  const LabelIndexFooter& f = out.footer;
  // The limit on page_region_end stands before the addition so that a huge value cannot wrap round
  // to object_size. The counts checksum catches what the sum cannot: (3, 2), (7, 1) and (3, 1),
  // (7, 2) both add up to 3. Any single mismatch gives the same error.
  const bool bound =
      f.page_region_end == out.header.page_region_end &&
      f.page_region_end <= UINT64_MAX - kLabelIndexFooterBytes &&
      f.page_region_end + kLabelIndexFooterBytes == object_size &&
      f.entry_count == out.header.entry_count && f.entry_count == sum &&
      f.label_count == per_label_counts.size() && f.header_crc == out.header.stored_crc &&
      f.counts_crc == label_counts_checksum(per_label_counts) && f.binding_id == binding_id;
  if (!bound) return std::unexpected(invariant(label_msg::kBindingMismatch));
  // Only bytes are charged here; pages_read stays 0 because header and footer are not index pages.
  out.stats.bytes_read = kPagedIndexHeaderBytes + kLabelIndexFooterBytes;
  return out;
}

// Opens the index anew on each call, so even an empty `ids` costs the header and footer request
// and can fail on the binding. Callers save requests by passing many ids at once.
StorageResult<std::pair<std::vector<uint8_t>, LabelIndexStats>> LabelIndexReader::batch_contains(
    RangeSource& source, uint64_t object_size, std::span<const LabelCount> per_label_counts,
    const Uuid& binding_id, uint32_t label, std::span<const NodeId> ids) {
  TRY_ASSIGN(LabelIndexOpen opened, open(source, object_size, per_label_counts, binding_id));
  LabelIndexStats& stats = opened.stats;
  const PagedIndexHeader& header = opened.header;
  std::vector<uint8_t> answers;
  answers.reserve(ids.size());

  // With 1000 ids the chunks are [0, 512) and [512, 1000). Each one starts again from the root,
  // and pages are not kept between chunks.
  for (size_t chunk_start = 0; chunk_start < ids.size(); chunk_start += kLabelScanBatch) {
    const size_t chunk_end = std::min(ids.size(), chunk_start + kLabelScanBatch);
    std::vector<std::string> keys;
    for (size_t i = chunk_start; i < chunk_end; ++i) {
      const auto k = label_membership_key(label, ids[i]);
      keys.emplace_back(k.begin(), k.end());
    }
    // Sorted keys let the separator position below move only forward. Removing duplicates looks up
    // a repeated id once; the last loop still answers each of its positions.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    // The keys that must pass through one page, in ascending order, and the page that led there.
    // The root has no parent and keeps kPagedIndexNoPage.
    struct Routed {
      std::vector<std::string> keys;
      uint32_t parent = kPagedIndexNoPage;
    };
    // Grouping by page number means a page shared by many keys is fetched once per chunk.
    std::map<uint32_t, Routed> pending;
    pending[header.root_page].keys = std::move(keys);
    std::vector<std::string> found;
    uint64_t levels = 0;
    while (!pending.empty()) {
      TRY(check_query_limits());
      // No path through a tree can have more levels than the tree has pages, so this bounds the
      // descent whatever the page contents say.
      if (++levels > header.page_count)
        return std::unexpected(structure(std::string(paged_msg::kDescentTooDeep)));
      std::map<uint32_t, Routed> current;
      // Takes the level out of `pending`, so that the children found below collect into an empty
      // map while this level is iterated.
      current.swap(pending);
      std::vector<uint32_t> numbers;
      for (const auto& [p, routed] : current) {
        if (p >= header.page_count) return std::unexpected(invariant(label_msg::kChildOutside));
        // A child must have a lower number than its parent, so page 5 may only lead to pages 0 to
        // 4. Numbers fall at each step and the descent cannot loop.
        if (routed.parent != kPagedIndexNoPage && p >= routed.parent)
          return std::unexpected(
              structure(fill(kPagedChildNotBelowParent, {dec(p), dec(routed.parent)})));
        numbers.push_back(p);
      }
      std::vector<SharedBytes> buffers;
      // Forty pages go out as requests of 16, 16 and 8. The buffers are appended in map order,
      // which the loop after this one relies on to pair them with their pages by position.
      for (size_t at = 0; at < numbers.size(); at += 16) {
        std::vector<ByteRange> ranges;
        for (size_t i = at; i < std::min(numbers.size(), at + 16); ++i) {
          TRY_ASSIGN(const auto r, paged_index_page_range(0, numbers[i]));
          ranges.push_back(ByteRange{r.first, r.second});
        }
        TRY_ASSIGN(std::vector<SharedBytes> got, source.read_ranges(ranges));
        if (got.size() != ranges.size())
          return std::unexpected(invariant(label_msg::kWrongPageCount));
        for (auto& b : got) {
          add_page_stats(stats, b.size());
          buffers.push_back(std::move(b));
        }
      }
      std::optional<uint8_t> level_kind;
      size_t index = 0;
      for (auto& [p, routed] : current) {
        const SharedBytes& buffer = buffers[index++];
        if (buffer.empty()) return std::unexpected(invariant(label_msg::kShortPage));
        // The kind is read before the seal is verified, so a damaged first byte above 1 is
        // reported as an invalid kind and not as a seal mismatch.
        const uint8_t kind = buffer[0];
        if (kind > 1)
          return std::unexpected(
              invariant(fill(label_msg::kInvalidPageKind, {dec(uint32_t{kind})})));
        // Leaves must all lie at the same depth. Otherwise the clear after a leaf level would drop
        // keys still waiting below an internal page.
        if (level_kind && *level_kind != kind)
          return std::unexpected(invariant(label_msg::kMixedLevel));
        level_kind = kind;
        TRY(verify_label_index_page(view(buffer), p, opened.footer));
        if (kind == kPagedIndexInternalPage) {
          TRY_ASSIGN(const auto seps, decode_paged_index_separators(view(buffer)));
          if (seps.empty()) return std::unexpected(invariant(label_msg::kEmptyInternal));
          // Each key goes to the first child whose separator is not below it, or to the last child
          // if there is none. With separators 10, 20, 30, keys 15 and 20 take the second child and
          // 99 the third. `s` never moves back because the keys ascend.
          size_t s = 0;
          for (auto& key : routed.keys) {
            while (s + 1 < seps.size() && compare_paged_keys(seps[s].key, ByteView(key)) < 0) ++s;
            Routed& next = pending[seps[s].child];
            next.parent = p;
            next.keys.push_back(std::move(key));
          }
        } else {
          TRY_ASSIGN(const auto entries, decode_paged_index_entries(
                                             view(buffer), PagedIndexKind::LabelMembership, true));
          stats.entries_decoded = sat_add(stats.entries_decoded, entries.size());
          // A key that is not in the leaf is simply not recorded; its absence from `found` becomes
          // the answer 0.
          for (auto& key : routed.keys) {
            const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                             [](const PagedIndexEntry& e, const std::string& k) {
                                               return compare_paged_keys(e.key, ByteView(k)) < 0;
                                             });
            if (it == entries.end() || compare_paged_keys(it->key, ByteView(key)) != 0) continue;
            if (it->external || !it->inline_value.empty())
              return std::unexpected(invariant(label_msg::kNonEmptyValue));
            found.push_back(std::move(key));
          }
        }
      }
      if (level_kind == kPagedIndexLeafPage) pending.clear();
    }
    // `found` fills in page-number order, so it is sorted again for the binary search instead of
    // assuming that page numbers follow key order.
    std::sort(found.begin(), found.end());
    // Rebuilds the key for each input position, which restores the caller's order and gives
    // repeated ids equal answers.
    for (size_t i = chunk_start; i < chunk_end; ++i) {
      const auto k = label_membership_key(label, ids[i]);
      answers.push_back(
          std::binary_search(found.begin(), found.end(), std::string(k.begin(), k.end())) ? 1 : 0);
    }
  }
  return std::pair{std::move(answers), stats};
}

// `open` must come from a successful open of the same source, since its footer verifies the pages.
// Its counters are updated as pages arrive, so they also grow when the walk returns an error.
StorageResult<LabelWalk> LabelIndexReader::scan_leaf_chain(RangeSource& source,
                                                           LabelIndexOpen& open, uint32_t label,
                                                           std::optional<NodeId> cursor,
                                                           size_t limit) {
  const PagedIndexHeader& header = open.header;
  LabelIndexStats& stats = open.stats;
  const auto search = label_membership_key(label, cursor.value_or(NodeId()));
  const ByteView search_key(search.data(), search.size());

  uint32_t page = header.root_page;
  uint32_t parent = kPagedIndexNoPage;
  SharedBytes buffer;
  // Leaves the loop with the first leaf in `buffer` and its number in `page`. That leaf is not yet
  // verified; the walk below checks it together with the later ones.
  while (true) {
    TRY(check_query_limits());
    if (page >= header.page_count)
      return std::unexpected(invariant(paged_msg::kChildOutsideRegion));
    if (parent != kPagedIndexNoPage && page >= parent)
      return std::unexpected(structure(fill(kPagedChildNotBelowParent, {dec(page), dec(parent)})));
    TRY_ASSIGN(const auto range, paged_index_page_range(0, page));
    TRY_ASSIGN(buffer, source.read_range(range.first, range.second));
    add_page_stats(stats, buffer.size());
    if (buffer.empty()) return std::unexpected(invariant(paged_msg::kShortPage));
    const uint8_t kind = buffer[0];
    if (kind == kPagedIndexLeafPage) break;
    if (kind != kPagedIndexInternalPage)
      return std::unexpected(invariant(fill(paged_msg::kInvalidPageKind, {dec(uint32_t{kind})})));
    TRY_ASSIGN(const auto seps, read_label_index_page(view(buffer), page, open.footer));
    if (seps.empty()) return std::unexpected(invariant(paged_msg::kEmptyInternal));
    // Routes as batch_contains does. A search key above all separators takes the last child, where
    // the walk may then find nothing and return no ids.
    size_t s = 0;
    while (s + 1 < seps.size() && compare_paged_keys(seps[s].key, search_key) < 0) ++s;
    parent = page;
    page = seps[s].child;
  }

  LabelWalk walk;
  // One member more than asked for shows whether the label continues. With limit 2, members a, b,
  // c return a, b and cursor b; members a, b alone return no cursor.
  const size_t want = limit + 1;
  bool first_leaf = true;
  bool ended = false;
  while (!ended) {
    TRY(check_query_limits());
    // Leaves are numbered from 0 up to leaf_count, so this refuses a descent or a link that leads
    // to a page above them.
    if (page >= header.leaf_count) return std::unexpected(invariant(label_msg::kLinkOutside));
    // The first leaf was fetched and counted during the descent; fetching it again would charge it
    // twice.
    if (!first_leaf) {
      TRY_ASSIGN(const auto range, paged_index_page_range(0, page));
      TRY_ASSIGN(buffer, source.read_range(range.first, range.second));
      add_page_stats(stats, buffer.size());
    }
    TRY(verify_label_index_page(view(buffer), page, open.footer));
    TRY_ASSIGN(const auto entries,
               decode_paged_index_entries(view(buffer), PagedIndexKind::LabelMembership, true));
    stats.entries_decoded = sat_add(stats.entries_decoded, entries.size());
    size_t start = 0;
    if (first_leaf) {
      start = static_cast<size_t>(std::partition_point(entries.begin(), entries.end(),
                                                       [&](const PagedIndexEntry& e) {
                                                         const int c =
                                                             compare_paged_keys(e.key, search_key);
                                                         // With a cursor, an equal key is skipped, as it was
                                                         // returned before; without one it is kept. The
                                                         // cursor need not be a member itself, since the walk
                                                         // starts at the next larger key.
                                                         return cursor ? c <= 0 : c < 0;
                                                       }) -
                                  entries.begin());
    }
    for (size_t i = start; i < entries.size() && !ended; ++i) {
      const PagedIndexEntry& e = entries[i];
      // The width is checked before the label and the 16 id bytes are taken from fixed offsets in
      // the key.
      if (e.key.size() != kLabelIndexKeyBytes)
        return std::unexpected(invariant(label_msg::kKeyWidth));
      const uint32_t entry_label = load_be32(e.key.data());
      if (entry_label < label) continue;
      // Keys sort by label first, so the first larger label proves there are no more members, and
      // the rest of the chain is not read.
      if (entry_label > label) {
        ended = true;
        break;
      }
      if (e.external || !e.inline_value.empty())
        return std::unexpected(invariant(label_msg::kNonEmptyValue));
      walk.ids.push_back(*NodeId::from_bytes(e.key.subview(4, 16)));
      if (walk.ids.size() >= want) ended = true;
    }
    if (ended) break;
    // The link to the next leaf lies in bytes 8 to 12, which the seal covers, so it has been
    // verified by now.
    TRY_ASSIGN(const uint32_t next, read_u32_le_at(view(buffer), 8));
    if (next == kPagedIndexNoPage) {
      // The chain may end only at the last leaf. With three leaves, an end mark on page 1 is an
      // error, as stopping there would silently return too few members. The widening keeps page +
      // 1 from wrapping.
      if (uint64_t{page} + 1 == header.leaf_count) break;
      return std::unexpected(invariant(label_msg::kChainEndsEarly));
    }
    if (next != page + 1) return std::unexpected(invariant(label_msg::kChainNotContiguous));
    page = next;
    first_leaf = false;
  }
  // Drops the extra member and resumes from the last one kept, so the next walk finds the dropped
  // one again. This needs a limit of at least 1, because back() requires a non-empty vector.
  if (walk.ids.size() > limit) {
    walk.ids.resize(limit);
    walk.cursor = walk.ids.back();
  }
  return walk;
}

}  // namespace tavrin
