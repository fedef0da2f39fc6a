/*
 * Walks an opened vector v6 segment through its footer: first the version table, then the row
 * pages, then the filter postings, stopping at the first error. A page's node ids are looked up as
 * one batch, so version records and rows line up by position. Pages and postings share one block
 * reader, which checks the stored bytes before a decoder sees them.
 */
#include "storage/search/compaction/verify_vector_v6.h"

#include <vector>

#include "storage/sst/search_delta/zstd_block.h"
#include "storage/sst/vector/v6/reader.h"

namespace tavrin {

namespace {

namespace m = verify_vector_msg;

StorageError inv(std::string_view text) { return StorageError::invariant(text); }

StorageResult<std::vector<uint8_t>> read_block(RangeSource& source, const SearchBlockRef& block,
                                               std::string_view label) {
  uint64_t end;
  // With offset 2^64 - 10 and a stored length of 20 the sum would wrap to 10, and the requested
  // range would end before it starts.
  if (__builtin_add_overflow(block.offset, uint64_t{block.stored_len}, &end)) {
    return std::unexpected(inv("vector v6 block range overflows"));
  }
  TRY_ASSIGN(const SharedBytes stored, source.read_range(block.offset, end));
  return read_checked_zstd_block(ByteView(stored.data(), stored.size()), block, label,
                                 kVectorV6BlockLimits);
}

}  // namespace

StorageResult<void> verify_vector_v6_source(const DeltaRunSource& src) {
  const VectorV6Footer& footer = *src.vector;
  TRY(scrub_version_table(src.version_table));
  std::vector<NodeId> ids;
  for (const VectorPageRef& page : footer.pages) {
    TRY_ASSIGN(const auto raw, read_block(*src.source, page.block, kVectorPageLabel));
    TRY_ASSIGN(const auto rows,
               decode_vector_v6_page(ByteView(raw.data(), raw.size()), page, footer.dimension));
    // The buffer is reused from page to page. Its order is the row order, which is what lets
    // versions[i] be compared with rows[i].
    ids.clear();
    for (const VectorV6Row& row : rows) ids.push_back(row.node_id);
    TRY_ASSIGN(const SearchVersionSlots versions, load_version_table(src.version_table, ids));
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!versions[i]) return std::unexpected(inv(m::kNoVersion));
      const SearchVersionRecord& v = *versions[i];
      const VectorV6Row& row = rows[i];
      // Rows in a page are live payloads, so a delete record for the node is a disagreement too.
      if (!v.operation.is_live() || v.node_id != row.node_id || v.lsn != row.lsn ||
          v.payload_fingerprint != row.fingerprint || v.operation.ordinal != row.ordinal) {
        return std::unexpected(inv(m::kDisagrees));
      }
    }
  }
  const uint64_t live_rows = footer.binding.segment.live_payload_count;
  for (const FilterDirectoryEntry& entry : footer.filters) {
    TRY(check_vector_v6_filter_directory(entry, live_rows));
    for (const FilterValueRef& v : entry.values) {
      TRY_ASSIGN(const auto raw, read_block(*src.source, v.block, kFilterPostingLabel));
      // The decoded posting is dropped; only the decoder's verdict matters.
      TRY(decode_vector_v6_filter_posting(ByteView(raw.data(), raw.size()), v.cardinality,
                                          v.encoding == FilterPostingEncoding::Dense, live_rows));
    }
  }
  return {};
}

}  // namespace tavrin
