/*
 * Streams a version table to the end of a scratch file, holding one page of records and the
 * directory in memory. Creation reserves room for the header, pushed records gather in a page
 * buffer that is appended when full, and finishing appends the directory and then goes back to
 * fill in the header. Records must arrive in strictly ascending NodeId order, and finishing
 * consumes the writer, giving back the file together with the reference that locates the table.
 */
#include "storage/sst/search_delta/version_table_writer.h"

#include "core/crc32.h"

namespace tavrin {

namespace {

StorageError inv(std::string_view message) { return StorageError::invariant(message); }

}  // namespace

SearchVersionTableWriter::SearchVersionTableWriter(ScratchFile file, uint64_t start)
    : file_(std::move(file)), start_(start) {
  page_.reserve(kSvPageBytes);
}

// The table starts wherever the file ends now, so earlier content such as the segment magic stays
// in front. Zeros hold the header's place because its counts and checksums are known only at the
// end.
StorageResult<SearchVersionTableWriter> SearchVersionTableWriter::create(ScratchFile file) {
  const uint64_t start = file.length();
  static constexpr uint8_t kPlaceholder[kSvHeaderLen] = {};
  TRY(file.append(ByteView(kPlaceholder, kSvHeaderLen)));
  return SearchVersionTableWriter(std::move(file), start);
}

// The LSN, ordinal and order checks run before any state changes, so a record they reject leaves
// no trace in the counts or the page.
StorageResult<void> SearchVersionTableWriter::push_record(const NodeId& node_id, uint64_t lsn,
                                                          uint64_t payload_fingerprint,
                                                          SearchVersionOperation operation) {
  if (lsn == 0) return std::unexpected(inv("search version record uses reserved LSN zero"));
  // The largest u64 is the stored ordinal of a suppress record, so a live record may not use it.
  if (operation.is_live() && operation.ordinal == kSvSuppressOrdinal)
    return std::unexpected(inv("search version live ordinal uses the suppress sentinel"));
  // Refuses duplicates as well as descending ids; the first record has no predecessor to compare
  // with.
  if (any_ && !(last_ < node_id))
    return std::unexpected(inv("search version records are not strictly sorted by NodeId"));
  // A full page is written when the next record arrives, before that record is counted. At the
  // 513th push record_count_ is still 512, which flush_page needs to work out first_record = 0.
  if (page_records_ == kSvRecordsPerPage) TRY(flush_page());

  const size_t at = page_.size();
  page_.resize(at + kSvRecordLen);
  SearchVersionRecord{node_id, lsn, payload_fingerprint, operation}.encode_to(page_.data() + at);

  if (page_records_ == 0) page_first_ = node_id;
  page_last_ = node_id;
  // LSNs need not rise along with the ids, so both bounds are tracked per record.
  page_min_lsn_ = std::min(page_min_lsn_, lsn);
  page_max_lsn_ = std::max(page_max_lsn_, lsn);
  ++page_records_;
  if (operation.is_live()) {
    if (__builtin_add_overflow(page_live_, 1u, &page_live_))
      return std::unexpected(inv("search version page live count overflows"));
    if (__builtin_add_overflow(live_count_, uint64_t{1}, &live_count_))
      return std::unexpected(inv("search version live count overflows"));
  } else {
    if (__builtin_add_overflow(page_suppress_, 1u, &page_suppress_))
      return std::unexpected(inv("search version page suppress count overflows"));
    if (__builtin_add_overflow(suppress_count_, uint64_t{1}, &suppress_count_))
      return std::unexpected(inv("search version suppress count overflows"));
  }
  if (__builtin_add_overflow(record_count_, uint64_t{1}, &record_count_))
    return std::unexpected(inv("search version record count overflows"));
  if (!any_) first_ = node_id;
  any_ = true;
  last_ = node_id;
  min_lsn_ = std::min(min_lsn_, lsn);
  max_lsn_ = std::max(max_lsn_, lsn);
  return {};
}

// Appends the buffered page, adds its directory entry and resets the page state. An empty page is
// a no-op.
StorageResult<void> SearchVersionTableWriter::flush_page() {
  if (page_records_ == 0) return {};
  if (directory_.size() >= kSvMaxPages)
    return std::unexpected(inv("search version table exceeds the bounded sparse directory"));
  // Guards the subtraction that yields first_record below.
  if (page_records_ > record_count_)
    return std::unexpected(inv("search version page accounting underflows"));
  const ByteView bytes(page_.data(), page_.size());
  TRY(file_.append(bytes));
  // The semantic checksum streams over the pages region: feeding whole pages
  // gives the same value as feeding the records one by one.
  semantic_.update(bytes);
  SearchVersionPageEntry e;
  e.first_node_id = page_first_;
  e.last_node_id = page_last_;
  // Counts the records in earlier pages: with 1000 in total, the last page holds 488 and starts at
  // record 512.
  e.first_record = record_count_ - page_records_;
  e.record_count = page_records_;
  e.live_count = page_live_;
  e.suppress_count = page_suppress_;
  e.page_crc32 = crc32(bytes);
  e.min_lsn = page_min_lsn_;
  e.max_lsn = page_max_lsn_;
  directory_.push_back(e);
  page_.clear();
  page_records_ = 0;
  page_first_ = page_last_ = NodeId();
  // Starting values that the first LSN of the next page replaces in both min and max.
  page_min_lsn_ = UINT64_MAX;
  page_max_lsn_ = 0;
  page_live_ = page_suppress_ = 0;
  return {};
}

StorageResult<std::pair<ScratchFile, SearchVersionTableRef>> SearchVersionTableWriter::finish() && {
  // Every return below drops *this, closing the file on failure.
  if (record_count_ == 0) {
    return std::unexpected(
        inv("empty search delta must use ProvenEmpty coverage, not a version table"));
  }
  // Writes the last page, which push_record leaves in the buffer even when it is exactly full.
  TRY(flush_page());
  uint64_t pages_end = 0;
  if (__builtin_mul_overflow(record_count_, kSvRecordLen, &pages_end) ||
      __builtin_add_overflow(pages_end, kSvHeaderLen, &pages_end) ||
      __builtin_add_overflow(pages_end, start_, &pages_end)) {
    return std::unexpected(inv("search version table offset overflows"));
  }
  // Catches bytes that went missing or were added by someone else. For 1000 records starting at 8,
  // the file must now end at 48,000 + 160 + 8 = 48,168.
  if (file_.length() != pages_end)
    return std::unexpected(inv("search version writer position disagrees with record count"));
  if (directory_.size() > kSvMaxPages)
    return std::unexpected(inv("search version directory exceeds the bounded resident limit"));
  if (directory_.size() > UINT32_MAX)
    return std::unexpected(inv("search version page count exceeds u32"));
  std::string dir;
  dir.reserve(directory_.size() * kSvEntryLen);
  for (const SearchVersionPageEntry& e : directory_) e.encode(dir);
  const ByteView dir_bytes(reinterpret_cast<const uint8_t*>(dir.data()), dir.size());
  TRY(file_.append(dir_bytes));
  const uint64_t end = file_.length();
  if (end < start_) return std::unexpected(inv("search version table end precedes its start"));

  SearchVersionTableHeader h;
  h.record_count = record_count_;
  h.live_count = live_count_;
  h.suppress_count = suppress_count_;
  h.page_count = static_cast<uint32_t>(directory_.size());
  h.directory_offset = kSvHeaderLen + kSvRecordLen * record_count_;
  h.directory_len = dir.size();
  h.min_lsn = min_lsn_;
  h.max_lsn = max_lsn_;
  h.first_node_id = first_;
  h.last_node_id = last_;
  // Covers the pages region only, not the header or directory; scrub_version_table recomputes the
  // same value from the stored pages.
  h.semantic_xxh3 = semantic_.nonzero_digest();
  h.directory_xxh3 = xxh3_nonzero(dir_bytes);
  TRY_ASSIGN(SearchVersionTableRef ref, h.table_ref(start_));
  // Takes the length from the real end of the file, and only then is the reference validated.
  ref.byte_len = end - start_;
  TRY(ref.validate());
  const auto header = h.encode();
  // Written last, over the placeholder, once all that it describes is in the file.
  TRY(file_.write_at(start_, ByteView(header.data(), header.size())));
  return std::pair<ScratchFile, SearchVersionTableRef>(std::move(file_), ref);
}

}  // namespace tavrin
