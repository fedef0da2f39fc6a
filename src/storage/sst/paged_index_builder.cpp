/*
 * Builds a tree of fixed-size pages over keys pushed in strictly ascending order, with values
 * stored either in the leaves or in a separate value region that leaf entries point into. Entries
 * fill a leaf until the next one does not fit; the full leaf is then encoded as a page and leaves
 * behind a separator, its largest key plus its page number. Finishing packs those separators into
 * internal pages, level by level, until a single one is left, whose page is the root, and writes
 * the header last. One builder keeps pages, separators and values in scratch files, the other
 * keeps pages and separators in memory. Both expect all pushes first and then one finishing call,
 * which consumes the builder.
 */
#include "storage/sst/paged_index_builder.h"

#include <algorithm>
#include <cstring>

#include "core/binary.h"
#include "core/crc32.h"

namespace tavrin {

namespace m = paged_build_msg;

namespace {

StorageError invariant(std::string_view msg) { return StorageError::invariant(msg); }

void put_u16(std::vector<uint8_t>& out, uint16_t v) { ByteVectorWriter(out).u16(v); }
void put_u32(std::vector<uint8_t>& out, uint32_t v) { ByteVectorWriter(out).u32(v); }
void put_u64(std::vector<uint8_t>& out, uint64_t v) { ByteVectorWriter(out).u64(v); }
void put_bytes(std::vector<uint8_t>& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Appends the leaf entry of a key and its inline value (at most
// kPagedIndexMaxKeyBytes each).
void put_inline_entry(std::vector<uint8_t>& leaf, ByteView key, ByteView value) {
  put_u16(leaf, static_cast<uint16_t>(key.size()));
  put_bytes(leaf, key);
  put_u16(leaf, static_cast<uint16_t>(value.size()));
  put_bytes(leaf, value);
}

// Appends the leaf entry of a key whose value lies at `offset` of the value
// region; returns where its CRC field starts, for a CRC known only later.
size_t put_external_entry(std::vector<uint8_t>& leaf, ByteView key, uint64_t offset,
                          uint32_t length, uint32_t crc) {
  put_u16(leaf, static_cast<uint16_t>(key.size()));
  put_bytes(leaf, key);
  put_u64(leaf, offset);
  put_u32(leaf, length);
  const size_t crc_at = leaf.size();
  put_u32(leaf, crc);
  return crc_at;
}

// Covers the child number as four little-endian bytes and then the key, so a damaged child is
// caught as well as a damaged key. For an empty key only the four child bytes count. Writer and
// reader of run records share this function and so agree on the order.
uint32_t separator_crc(uint32_t child, ByteView key) {
  uint8_t le[4];
  store_le(le, child);
  Crc32 c;
  c.update(ByteView(le, 4));
  c.update(key);
  return c.value();
}

// Internal page being packed: payload, entry count, its largest key.
struct InternalPage {
  std::vector<uint8_t> payload;
  uint32_t entries = 0;
  std::vector<uint8_t> last_key;

  // Called once the page is encoded and its separator has been recorded, because last_key is the
  // source of that separator.
  void clear() {
    payload.clear();
    entries = 0;
    last_key.clear();
  }
};

// Checks and appends one separator to `page`, after `flush` has emptied a
// page that cannot take it.
template <class Flush>
StorageResult<void> pack_separator(InternalPage& page, ByteView key, uint32_t child,
                                   Flush&& flush) {
  if (key.size() > kPagedIndexMaxKeyBytes) return std::unexpected(invariant(m::kSeparatorTooLong));
  if (key.size() > kPagedIndexMaxSeparatorKeyBytes)
    return std::unexpected(invariant(m::kSeparatorNoFit));
  const size_t size = key.size() + kPagedIndexSeparatorOverhead;
  // An empty page is never flushed, since the flush callbacks treat zero entries as an error.
  // After the flush the same page object is empty again, and the separator below becomes its first
  // entry.
  if (page.entries > 0 && page.payload.size() + size > kPagedIndexPayloadBytes) TRY(flush());
  if (page.entries == UINT32_MAX) return std::unexpected(invariant(m::kInternalEntryOverflow));
  put_u16(page.payload, static_cast<uint16_t>(key.size()));
  put_bytes(page.payload, key);
  put_u32(page.payload, child);
  ++page.entries;
  // Keys arrive in ascending order, so the latest one is the largest in the page and becomes the
  // page's own separator one level up.
  page.last_key.assign(key.begin(), key.end());
  return {};
}

// Demands that two separators of the longest size fit one page. A page is flushed only when the
// next separator does not fit, so every page but the last of a level then holds at least two, and
// n separators shrink to at most n/2 rounded up: 5 become at most 3, then 2, then 1. Without this
// a level could be as long as the one below and the loop would not end.
StorageResult<void> check_fanout(uint64_t longest) {
  if (longest > SIZE_MAX - kPagedIndexSeparatorOverhead)
    return std::unexpected(invariant(m::kSeparatorSizeOverflow));
  if (2 * (longest + kPagedIndexSeparatorOverhead) > kPagedIndexPayloadBytes)
    return std::unexpected(invariant(m::kFanoutBelowTwo));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// SpooledPagedIndexBuilder

SpooledPagedIndexBuilder::SpooledPagedIndexBuilder(PagedIndexKind kind, bool v2)
    : kind_(kind), v2_(v2) {
  leaf_.reserve(kPagedIndexPayloadBytes);
}

// Does the checks and bookkeeping for one entry, but leaves writing its bytes to the caller, who
// must append them right after a true result. False means the entry is larger than a page payload:
// nothing is counted, last_key_ stays as it was, and the key has still passed the length and order
// checks.
StorageResult<bool> SpooledPagedIndexBuilder::admit(ByteView key, size_t entry_size) {
  if (key.size() > kPagedIndexMaxKeyBytes) return std::unexpected(invariant(m::kKeyTooLong));
  // Equal keys are refused along with descending ones. The comparison also spans leaf boundaries,
  // because rolling a leaf does not reset last_key_.
  if (last_key_ && compare_paged_keys(key, *last_key_) <= 0)
    return std::unexpected(invariant(m::kNotAscending));
  if (entry_size > kPagedIndexPayloadBytes) {
    unsupported_ = true;
    return false;
  }
  // Must run before last_key_ is replaced below: roll_leaf uses last_key_ as the largest key of
  // the leaf being closed, and the new key belongs to the next leaf.
  if (leaf_entries_ > 0 && leaf_.size() + entry_size > kPagedIndexPayloadBytes) TRY(roll_leaf());
  if (leaf_entries_ == UINT32_MAX) return std::unexpected(invariant(m::kLeafEntryOverflow));
  if (entry_count_ == UINT64_MAX) return std::unexpected(invariant(m::kEntryOverflow));
  ++leaf_entries_;
  ++entry_count_;
  // assign keeps the buffer: no allocation per entry.
  if (last_key_) {
    last_key_->assign(key.begin(), key.end());
  } else {
    last_key_.emplace(key.begin(), key.end());
  }
  return true;
}

// Returns false, not an error, when the entry cannot fit a page; unsupported_ then records it.
// Only kinds that keep values in the leaf are accepted.
StorageResult<bool> SpooledPagedIndexBuilder::push_inline(ByteView key, ByteView value) {
  if (paged_index_kind_external(kind_)) return std::unexpected(invariant(m::kInlineToExternal));
  const size_t size = key.size() + value.size() + kPagedIndexInlineOverhead;
  // Keeps the value within the length that put_inline_entry can store in its 16-bit field. Passing
  // SIZE_MAX sends the entry down admit's oversize branch, after the key has been checked as
  // usual.
  if (value.size() > kPagedIndexMaxKeyBytes) {
    // Cannot fit a page whatever the key; same outcome as any oversize entry.
    TRY_ASSIGN(bool admitted, admit(key, SIZE_MAX));
    return admitted;
  }
  TRY_ASSIGN(const bool admitted, admit(key, size));
  if (!admitted) return false;
  put_inline_entry(leaf_, key, value);
  return true;
}

StorageResult<bool> SpooledPagedIndexBuilder::push_external(ByteView key, ByteView value) {
  return push_external(key, value, crc32(value));
}

// Stores value_crc in the leaf as given, without computing it from the value, so the caller must
// pass the same CRC the shorter overload would compute.
StorageResult<bool> SpooledPagedIndexBuilder::push_external(ByteView key, ByteView value,
                                                            uint32_t value_crc) {
  if (!paged_index_kind_external(kind_)) return std::unexpected(invariant(m::kExternalToInline));
  if (value.size() > UINT32_MAX) return std::unexpected(invariant(m::kValueTooLarge));
  TRY_ASSIGN(const bool admitted, admit(key, key.size() + kPagedIndexExternalOverhead));
  if (!admitted) return false;
  if (value_region_length_ > UINT64_MAX - value.size())
    return std::unexpected(invariant(m::kValueRegionOverflow));
  // The offset is the length of the region before this value. Values of 10, 0 and 5 bytes get
  // offsets 0, 10 and 10, and the region ends at 15. Offsets do not include value_lead_, the zero
  // bytes that may stand at the front of the scratch file.
  put_external_entry(leaf_, key, value_region_length_, static_cast<uint32_t>(value.size()),
                     value_crc);
  // An empty value gets a leaf entry but no file, so an index with only empty values finishes with
  // values_ unset.
  if (!value.empty()) {
    TRY(open_values());
    TRY(values_->append(value));
  }
  value_region_length_ += value.size();
  return true;
}

// Streams the value from the source's current position instead of holding it in memory. The leaf
// entry is written before the copy with a CRC of 0, and the real CRC is patched in once the bytes
// have passed through.
StorageResult<bool> SpooledPagedIndexBuilder::push_external_copy(ByteView key, ScratchFile& source,
                                                                 uint64_t length) {
  if (!paged_index_kind_external(kind_)) return std::unexpected(invariant(m::kExternalToInline));
  if (length > UINT32_MAX) return std::unexpected(invariant(m::kValueTooLarge));
  TRY_ASSIGN(const bool admitted, admit(key, key.size() + kPagedIndexExternalOverhead));
  if (!admitted) return false;
  if (value_region_length_ > UINT64_MAX - length)
    return std::unexpected(invariant(m::kValueRegionOverflow));
  // This position stays valid until the patch because nothing in between rolls or clears the leaf;
  // only the next admit or finish can do that.
  const size_t crc_at =
      put_external_entry(leaf_, key, value_region_length_, static_cast<uint32_t>(length), 0);
  if (length > 0) TRY(open_values());
  Crc32 crc;
  // At most 64 KiB are held at a time. With full reads, 150000 bytes take three rounds of 65536,
  // 65536 and 18928; a short read just adds rounds. A zero length gives an empty buffer and skips
  // the loop.
  std::vector<uint8_t> chunk(std::min<uint64_t>(length, 64 * 1024));
  uint64_t copied = 0;
  while (copied < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), length - copied));
    TRY_ASSIGN(const size_t got, source.read_some(chunk.data(), want));
    // The source ended before `length` bytes were read. The leaf entry already states that length,
    // so the build fails instead of describing bytes that are not there.
    if (got == 0) return std::unexpected(invariant(m::kCopyLengthChanged));
    crc.update(ByteView(chunk.data(), got));
    TRY(values_->append(ByteView(chunk.data(), got)));
    copied += got;
  }
  ByteVectorWriter(leaf_).patch_u32(crc_at, crc.value());
  value_region_length_ += length;
  return true;
}

// Creates the value file on the first non-empty value. If a lead is wanted and the file reports
// that it can insert at the front, that many zero bytes go first and value_lead_ records them. The
// lead is decided here once, so a wanted_lead_ set after the file exists has no effect.
StorageResult<void> SpooledPagedIndexBuilder::open_values() {
  if (values_) return {};
  TRY_ASSIGN(ScratchFile f, ScratchFile::create());
  if (wanted_lead_ > 0) {
    TRY_ASSIGN(const bool can, f.can_insert_front());
    if (can) {
      const std::vector<uint8_t> zeros(wanted_lead_, 0);
      TRY(f.append(zeros));
      value_lead_ = wanted_lead_;
    }
  }
  // Stored only after the lead is written, so a failure above leaves values_ unset.
  values_.emplace(std::move(f));
  return {};
}

// Appends a page and returns its number, worked out from the file length: with the header and
// three pages present, the new page is number 3. Leaves and internal pages share this numbering.
StorageResult<uint32_t> SpooledPagedIndexBuilder::append_page(const PagedIndexPage& page) {
  if (!pages_) {
    TRY_ASSIGN(auto f, ScratchFile::create());
    pages_.emplace(std::move(f));
    // Reserves room for the header, whose root, counts and size are known only in finish, which
    // overwrites these zeros.
    const uint8_t placeholder[kPagedIndexHeaderBytes] = {};
    TRY(pages_->append(ByteView(placeholder, sizeof placeholder)));
  }
  const uint64_t before = pages_->length();
  if (before < kPagedIndexHeaderBytes) return std::unexpected(invariant(m::kHeaderMissing));
  if ((before - kPagedIndexHeaderBytes) % kPagedIndexPageBytes != 0)
    return std::unexpected(invariant(m::kNotPageSized));
  const uint64_t number = (before - kPagedIndexHeaderBytes) / kPagedIndexPageBytes;
  // Keeps UINT32_MAX from being handed out as a page number; the last leaf carries four 0xFF bytes
  // where the others have a link.
  if (number >= UINT32_MAX) return std::unexpected(invariant(m::kPageCountOverflow));
  TRY(pages_->append(ByteView(page.data(), page.size())));
  return static_cast<uint32_t>(number);
}

// Writes one record as key length, child, CRC and key, the layout read_run_record expects. The
// counters are members and not tied to `run`, so only one run may be written at a time, and finish
// saves and zeroes them before starting the next level.
StorageResult<void> SpooledPagedIndexBuilder::append_separator(ScratchFile& run, ByteView key,
                                                               uint32_t child) {
  if (key.size() > UINT32_MAX) return std::unexpected(invariant(m::kScratchSeparatorTooLong));
  if (run_records_ == UINT64_MAX) return std::unexpected(invariant(m::kSeparatorCountOverflow));
  std::vector<uint8_t> rec;
  rec.reserve(12 + key.size());
  put_u32(rec, static_cast<uint32_t>(key.size()));
  put_u32(rec, child);
  put_u32(rec, separator_crc(child, key));
  put_bytes(rec, key);
  TRY(run.append(rec));
  ++run_records_;
  run_longest_ = std::max<uint64_t>(run_longest_, key.size());
  return {};
}

// Closes the current leaf, if it has entries: encodes it, appends it and records its separator.
// last_key_ survives for the order check on the next push.
StorageResult<void> SpooledPagedIndexBuilder::roll_leaf() {
  if (leaf_entries_ == 0) return {};
  if (leaves_written_ == UINT32_MAX) return std::unexpected(invariant(m::kLeafCountOverflow));
  // The link to the next leaf is written before that leaf exists, on the assumption that leaves
  // are numbered 0, 1, 2 without gaps. This is why internal pages may only be added after the last
  // leaf; finish corrects the link of the last one.
  TRY_ASSIGN(const auto page, encode_paged_index_page(v2_, kPagedIndexLeafPage, leaf_entries_,
                                                      leaves_written_ + 1, leaf_));
  TRY_ASSIGN(const uint32_t number, append_page(page));
  // Confirms the number assumed by the link of the leaf before and by this leaf's own link.
  if (number != leaves_written_) return std::unexpected(invariant(m::kLeafIdsNotContiguous));
  if (!last_key_) return std::unexpected(invariant(m::kLeafWithoutMax));
  if (!run_) {
    TRY_ASSIGN(auto f, ScratchFile::create());
    run_.emplace(std::move(f));
  }
  TRY(append_separator(*run_, *last_key_, number));
  leaf_.clear();
  leaf_entries_ = 0;
  ++leaves_written_;
  return {};
}

namespace {

// One separator record read back from a run file.
struct RunRecord {
  std::vector<uint8_t> key;
  uint32_t child = 0;
};

// Reads the 12-byte head, then the key, and verifies both against the stored CRC. The three reads
// from the head can be dereferenced unchecked because read_exact has filled exactly three 32-bit
// fields.
StorageResult<RunRecord> read_run_record(ScratchFile& run) {
  uint8_t head[12];
  TRY(run.read_exact(head, sizeof head));
  BinaryReader r(ByteView(head, sizeof head));
  const uint32_t len = *r.u32();
  RunRecord rec;
  rec.child = *r.u32();
  const uint32_t crc = *r.u32();
  // Checked before the resize, so a damaged length cannot cause a huge allocation.
  if (len > kPagedIndexMaxKeyBytes)
    return std::unexpected(invariant(m::kScratchSeparatorWireLimit));
  rec.key.resize(len);
  TRY(run.read_exact(rec.key.data(), len));
  if (separator_crc(rec.child, rec.key) != crc)
    return std::unexpected(invariant(m::kSeparatorChecksum));
  return rec;
}

// Tries to read one byte more; getting any means the run holds more than the counted records.
StorageResult<void> expect_run_end(ScratchFile& run) {
  uint8_t extra;
  TRY_ASSIGN(const size_t got, run.read_some(&extra, 1));
  if (got != 0) return std::unexpected(invariant(m::kSeparatorTrailing));
  return {};
}

}  // namespace

// Closes the last leaf, builds the internal levels from the separator run, then fills in the
// header and checks the files against the counted sizes. Returned files are synced and rewound,
// ready to be read from the start.
StorageResult<SpooledPagedIndex> SpooledPagedIndexBuilder::finish() && {
  TRY(roll_leaf());
  if (leaves_written_ > 0) {
    if (!pages_) return std::unexpected(invariant(m::kNoPageFile));
    // Position of the last leaf: leaves are numbered from 0 and come first, so with three leaves
    // it is the header plus two pages.
    const uint64_t at =
        kPagedIndexHeaderBytes + uint64_t{kPagedIndexPageBytes} * (leaves_written_ - 1);
    PagedIndexPage last;
    TRY(pages_->read_at(at, last.data(), last.size()));
    // The last leaf was encoded with a link to a leaf that never came. Bytes 8 to 11 are
    // overwritten to mark the end of the chain, and the page is sealed afterwards so that the seal
    // is made over the final bytes.
    for (int i = 0; i < 4; ++i) last[8 + i] = 0xFF;
    seal_paged_index_page(last.data(), v2_);
    TRY(pages_->write_at(at, ByteView(last.data(), last.size())));
  } else {
    // With no entries the index still gets one empty leaf as page 0, plus a separator with an
    // empty key. The code below can then rely on having a root, and the leaf count is 1 while the
    // entry count stays 0.
    TRY_ASSIGN(const auto empty,
               encode_paged_index_page(v2_, kPagedIndexLeafPage, 0, kPagedIndexNoPage, {}));
    TRY_ASSIGN(const uint32_t number, append_page(empty));
    if (!run_) {
      TRY_ASSIGN(auto f, ScratchFile::create());
      run_.emplace(std::move(f));
    }
    TRY(append_separator(*run_, ByteView(), number));
    leaves_written_ = 1;
  }
  if (!run_) return std::unexpected(invariant(m::kNoSeparators));
  TRY(run_->sync());
  TRY(run_->rewind());

  // Each pass reads one level from run_ and writes the separators of its new pages to `next`,
  // which then becomes run_. A single leaf skips the loop and is itself the root.
  while (run_records_ >= 2) {
    TRY(check_fanout(run_longest_));
    TRY_ASSIGN(ScratchFile next, ScratchFile::create());
    // The count must be saved before the reset, since append_separator reuses the same members to
    // count the next level while this one is still being read.
    const uint64_t n = run_records_;
    run_records_ = 0;
    run_longest_ = 0;
    InternalPage page;
    // Writes the packed page and passes its largest key and number up to the next level. Used by
    // pack_separator when a page is full and once more below for the last page.
    auto flush = [&]() -> StorageResult<void> {
      if (page.entries == 0) return std::unexpected(invariant(m::kInternalWithoutMax));
      TRY_ASSIGN(const auto encoded,
                 encode_paged_index_page(v2_, kPagedIndexInternalPage, page.entries,
                                         kPagedIndexNoPage, page.payload));
      TRY_ASSIGN(const uint32_t number, append_page(encoded));
      TRY(append_separator(next, page.last_key, number));
      page.clear();
      return {};
    };
    std::vector<uint8_t> previous;
    for (uint64_t i = 0; i < n; ++i) {
      TRY_ASSIGN(RunRecord rec, read_run_record(*run_));
      // The run comes back from a file, so the strict order established by admit is checked again;
      // a repeated key fails too.
      if (i > 0 && compare_paged_keys(rec.key, previous) <= 0)
        return std::unexpected(invariant(m::kSeparatorNotAscending));
      TRY(pack_separator(page, rec.key, rec.child, flush));
      previous = std::move(rec.key);
    }
    // The page cannot be empty here: the loop ran at least twice, and pack_separator leaves the
    // separator it was given in the page.
    TRY(flush());
    TRY(expect_run_end(*run_));
    // A second guard on progress: each level must be shorter than the one it was built from, or
    // the loop could go on forever.
    if (run_records_ >= n) return std::unexpected(invariant(m::kFanoutBelowTwo));
    TRY(next.sync());
    TRY(next.rewind());
    run_.emplace(std::move(next));
  }

  // The one remaining record names the root page. Its key is not needed, only its child number.
  if (run_records_ != 1) return std::unexpected(invariant(m::kRootRunNotOne));
  TRY_ASSIGN(const RunRecord root, read_run_record(*run_));
  TRY(expect_run_end(*run_));

  const uint64_t end = pages_->length();
  if (end < kPagedIndexHeaderBytes) return std::unexpected(invariant(m::kRegionTruncated));
  if (end == kPagedIndexHeaderBytes || (end - kPagedIndexHeaderBytes) % kPagedIndexPageBytes != 0)
    return std::unexpected(invariant(m::kRegionNotAligned));
  const uint64_t page_count = (end - kPagedIndexHeaderBytes) / kPagedIndexPageBytes;
  if (page_count > UINT32_MAX - 1) return std::unexpected(invariant(m::kPageCountOverflow));
  // Written over the placeholder only now, when root, counts and total size are final. `end` was
  // taken before this write, and the checks after it confirm that the file did not grow and that
  // its size on disk agrees.
  const auto header =
      PagedIndexHeader::encode(kind_, v2_, root.child, static_cast<uint32_t>(page_count),
                               leaves_written_, entry_count_, end);
  TRY(pages_->write_at(0, ByteView(header.data(), header.size())));
  if (pages_->length() != end) return std::unexpected(invariant(m::kPageSpoolChanged));
  TRY(pages_->sync());
  TRY_ASSIGN(const uint64_t on_disk, pages_->file_size());
  if (on_disk != end) return std::unexpected(invariant(m::kPageSpoolChanged));
  TRY(pages_->rewind());

  if (values_) {
    TRY(values_->sync());
    TRY_ASSIGN(const uint64_t value_bytes, values_->file_size());
    // The file must hold exactly the lead plus the counted region, or the offsets stored in the
    // leaves would not match it.
    if (value_bytes != value_lead_ + value_region_length_)
      return std::unexpected(invariant(m::kValueSpoolChanged));
    TRY(values_->rewind());
  } else if (value_region_length_ != 0) {
    return std::unexpected(invariant(m::kValueSpoolChanged));
  }
  if (end > UINT64_MAX - value_region_length_)
    return std::unexpected(invariant(m::kSidecarSizeOverflow));

  // The total size is pages plus value region and leaves out the lead, which is reported
  // separately.
  SpooledPagedIndex out{std::move(*pages_),   end,
                        std::move(values_),   value_lead_,
                        value_region_length_, end + value_region_length_,
                        entry_count_};
  out.page_count = static_cast<uint32_t>(page_count);
  out.leaf_count = leaves_written_;
  out.root_page = root.child;
  run_.reset();
  return out;
}

// ---------------------------------------------------------------------------
// PagedIndexBuilder

PagedIndexBuilder::PagedIndexBuilder(PagedIndexKind kind)
    : kind_(kind), spooled_values_(kind == PagedIndexKind::NodeRecord) {
  pages_.reserve(kPagedIndexHeaderBytes + kPagedIndexPageBytes);
  // The header's space is reserved up front, so page k starts at the header size plus k page
  // sizes.
  pages_.resize(kPagedIndexHeaderBytes, 0);
  leaf_.reserve(kPagedIndexPayloadBytes);
}

// Works like the spooled builder's admit, except that an entry too large for a page is an error
// here and not a false result. The caller must append the entry's bytes right after success.
StorageResult<void> PagedIndexBuilder::admit(ByteView key, size_t entry_size) {
  if (key.size() > kPagedIndexMaxKeyBytes) return std::unexpected(invariant(m::kKeyTooLong));
  if (last_key_ && compare_paged_keys(key, *last_key_) <= 0)
    return std::unexpected(invariant(m::kNotAscending));
  if (entry_size > kPagedIndexPayloadBytes)
    return std::unexpected(invariant(paged_msg::kPageOverflow));
  if (leaf_entries_ > 0 && leaf_.size() + entry_size > kPagedIndexPayloadBytes) TRY(roll_leaf());
  if (leaf_entries_ == UINT32_MAX) return std::unexpected(invariant(m::kLeafEntryOverflow));
  if (entry_count_ == UINT64_MAX) return std::unexpected(invariant(m::kEntryOverflow));
  ++leaf_entries_;
  ++entry_count_;
  if (last_key_) {
    last_key_->assign(key.begin(), key.end());
  } else {
    last_key_.emplace(key.begin(), key.end());
  }
  return {};
}

StorageResult<void> PagedIndexBuilder::push_inline(ByteView key, ByteView value) {
  if (paged_index_kind_external(kind_)) return std::unexpected(invariant(m::kInlineToExternal));
  // Refuses an oversized value before its size enters the sum below. Unlike in the spooled
  // builder, this comes ahead of the key checks, so it is the error reported when both are wrong.
  if (value.size() > kPagedIndexPayloadBytes)
    return std::unexpected(invariant(paged_msg::kPageOverflow));
  TRY(admit(key, key.size() + value.size() + kPagedIndexInlineOverhead));
  put_inline_entry(leaf_, key, value);
  return {};
}

StorageResult<void> PagedIndexBuilder::push_external(ByteView key, ByteView value) {
  if (!paged_index_kind_external(kind_)) return std::unexpected(invariant(m::kExternalToInline));
  if (value.size() > UINT32_MAX) return std::unexpected(invariant(m::kValueTooLarge));
  TRY(admit(key, key.size() + kPagedIndexExternalOverhead));
  if (value_region_length_ > UINT64_MAX - value.size())
    return std::unexpected(invariant(m::kValueRegionOverflow));
  put_external_entry(leaf_, key, value_region_length_, static_cast<uint32_t>(value.size()),
                     crc32(value));
  // Both branches append in push order, so the offset just stored in the leaf holds for either
  // store. As in the spooled builder, the file is created only for a non-empty value.
  if (spooled_values_) {
    if (!value.empty()) {
      if (!spool_values_) {
        TRY_ASSIGN(auto f, ScratchFile::create());
        spool_values_.emplace(std::move(f));
      }
      TRY(spool_values_->append(value));
    }
  } else {
    put_bytes(memory_values_, value);
  }
  value_region_length_ += value.size();
  return {};
}

StorageResult<void> PagedIndexBuilder::roll_leaf() {
  if (leaf_entries_ == 0) return {};
  // There is one separator for each finished leaf, so their count is the number of the next leaf.
  // This holds only while no internal page has been added, which is left to assemble.
  const size_t number = separators_.size();
  if (number >= UINT32_MAX) return std::unexpected(invariant(m::kPageCountOverflow));
  TRY_ASSIGN(const auto page, encode_paged_index_page(true, kPagedIndexLeafPage, leaf_entries_,
                                                      static_cast<uint32_t>(number + 1), leaf_));
  pages_.insert(pages_.end(), page.begin(), page.end());
  if (!last_key_) return std::unexpected(invariant(m::kLeafWithoutMax));
  separators_.emplace_back(*last_key_, static_cast<uint32_t>(number));
  leaf_.clear();
  leaf_entries_ = 0;
  return {};
}

// Turns the collected leaves into the complete page region, header included. Both finishing
// methods call it before they move pages_ out.
StorageResult<void> PagedIndexBuilder::assemble() {
  TRY(roll_leaf());
  if (!separators_.empty()) {
    uint8_t* last = pages_.data() + kPagedIndexHeaderBytes +
                    size_t{kPagedIndexPageBytes} * (separators_.size() - 1);
    // Ends the leaf chain at the last leaf, whose link points one past it, and seals the page
    // again after the change.
    for (int i = 0; i < 4; ++i) last[8 + i] = 0xFF;
    seal_paged_index_page(last, true);
  } else {
    TRY_ASSIGN(const auto empty,
               encode_paged_index_page(true, kPagedIndexLeafPage, 0, kPagedIndexNoPage, {}));
    pages_.insert(pages_.end(), empty.begin(), empty.end());
    separators_.emplace_back(std::vector<uint8_t>{}, 0);
  }
  // Taken before separators_ is moved away on the next step, and after the empty-leaf case, so it
  // is at least 1.
  const auto leaf_count = static_cast<uint32_t>(separators_.size());

  auto level = std::move(separators_);
  // Same packing as the spooled builder's, with the level held in a vector. Since separators never
  // leave memory here, they need no checksum and their order is not checked again.
  while (level.size() >= 2) {
    uint64_t longest = 0;
    for (const auto& s : level) longest = std::max<uint64_t>(longest, s.first.size());
    TRY(check_fanout(longest));
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> next;
    InternalPage page;
    auto flush = [&]() -> StorageResult<void> {
      if (page.entries == 0) return std::unexpected(invariant(m::kInternalWithoutMax));
      const uint64_t number = (pages_.size() - kPagedIndexHeaderBytes) / kPagedIndexPageBytes;
      if (number >= UINT32_MAX) return std::unexpected(invariant(m::kPageCountOverflow));
      TRY_ASSIGN(const auto encoded,
                 encode_paged_index_page(true, kPagedIndexInternalPage, page.entries,
                                         kPagedIndexNoPage, page.payload));
      pages_.insert(pages_.end(), encoded.begin(), encoded.end());
      // Copies last_key, so clearing the page afterwards does not affect the new level.
      next.emplace_back(page.last_key, static_cast<uint32_t>(number));
      page.clear();
      return {};
    };
    for (const auto& [key, child] : level) TRY(pack_separator(page, key, child, flush));
    TRY(flush());
    // `level` must stay intact until this comparison is made; it is replaced only once the new
    // level has proved shorter.
    if (next.size() >= level.size()) return std::unexpected(invariant(m::kFanoutBelowTwo));
    level = std::move(next);
  }
  const uint64_t page_count = (pages_.size() - kPagedIndexHeaderBytes) / kPagedIndexPageBytes;
  const auto header =
      PagedIndexHeader::encode(kind_, true, level.front().second, static_cast<uint32_t>(page_count),
                               leaf_count, entry_count_, pages_.size());
  // Fills the zeros reserved by the constructor. The header is the last change to pages_, as it
  // records the root, the counts and the full size.
  std::memcpy(pages_.data(), header.data(), header.size());
  return {};
}

// For kinds whose values are held in memory; a builder that spools its values is refused before
// anything is assembled.
StorageResult<PagedIndexParts> PagedIndexBuilder::finish_parts() && {
  if (spooled_values_) return std::unexpected(invariant(m::kNeedsSpooledFinish));
  TRY(assemble());
  return PagedIndexParts{std::move(pages_), std::move(memory_values_), entry_count_};
}

// Counterpart for spooled values. The file size must equal the counted region, as this builder
// writes no lead, and a missing file is accepted only when all values were empty.
StorageResult<PagedIndexSpooledParts> PagedIndexBuilder::finish_spooled_parts() && {
  if (!spooled_values_) return std::unexpected(invariant(m::kNeedsMemoryFinish));
  TRY(assemble());
  if (spool_values_) {
    TRY(spool_values_->sync());
    TRY_ASSIGN(const uint64_t size, spool_values_->file_size());
    if (size != value_region_length_) return std::unexpected(invariant(m::kValueSpoolChanged));
    TRY(spool_values_->rewind());
  } else if (value_region_length_ != 0) {
    return std::unexpected(invariant(m::kValueSpoolChanged));
  }
  return PagedIndexSpooledParts{std::move(pages_), std::move(spool_values_), value_region_length_,
                                entry_count_};
}

}  // namespace tavrin
