// SearchVersionTableWriter: streams one search version table (format in
// version_table.h) into the spool file of a delta-segment build. Memory is
// one page buffer (24,576 bytes, allocated up front), one directory entry
// per written page and, at finish, the serialised directory; the semantic
// checksum is kept running, so finish never rereads the pages.
//
// The builder pushes one version per NodeId in strictly ascending NodeId
// order and then finishes, which writes the directory, patches the header
// over the 160-byte placeholder and hands the file back, positioned (its
// length) right after the table, with the table's reference. After any
// failure the writer must not be used again; a failed `create` or `finish`
// closes the file. Messages are StorageError Invariant; file failures Io.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/xxh3.h"
#include "storage/sst/scratch_file.h"
#include "storage/sst/search_delta/version_table.h"

namespace tavrin {

class SearchVersionTableWriter {
 public:
  // The table starts at the file's current end (its length).
  static StorageResult<SearchVersionTableWriter> create(ScratchFile file);

  SearchVersionTableWriter(SearchVersionTableWriter&&) noexcept = default;
  SearchVersionTableWriter& operator=(SearchVersionTableWriter&&) noexcept = default;
  SearchVersionTableWriter(const SearchVersionTableWriter&) = delete;
  SearchVersionTableWriter& operator=(const SearchVersionTableWriter&) = delete;

  // Appends one version. Steps 1 to 3 (zero LSN, live ordinal equal to the
  // suppress sentinel, NodeId not above the last one) change nothing.
  StorageResult<void> push_record(const NodeId& node_id, uint64_t lsn, uint64_t payload_fingerprint,
                                  SearchVersionOperation operation);

  // Writes the last page, the directory and the header; returns the file and
  // the validated reference (offset = where the table starts). An empty
  // table is refused: an empty delta is recorded as proven empty instead.
  StorageResult<std::pair<ScratchFile, SearchVersionTableRef>> finish() &&;

  uint64_t record_count() const { return record_count_; }
  // The spool file. Whoever writes to it before finish makes finish fail.
  ScratchFile& file() { return file_; }

 private:
  explicit SearchVersionTableWriter(ScratchFile file, uint64_t start);
  StorageResult<void> flush_page();

  ScratchFile file_;
  uint64_t start_ = 0;
  Xxh3Hasher semantic_;
  std::vector<uint8_t> page_;  // encoded records of the current page
  uint32_t page_records_ = 0;
  NodeId page_first_, page_last_;
  uint64_t page_min_lsn_ = UINT64_MAX, page_max_lsn_ = 0;
  uint32_t page_live_ = 0, page_suppress_ = 0;
  uint64_t record_count_ = 0, live_count_ = 0, suppress_count_ = 0;
  uint64_t min_lsn_ = UINT64_MAX, max_lsn_ = 0;
  NodeId first_, last_;
  bool any_ = false;  // a record was accepted: first_/last_ hold NodeIds
  std::vector<SearchVersionPageEntry> directory_;
};

}  // namespace tavrin
