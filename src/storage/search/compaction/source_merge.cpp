/*
 * Merges several version tables into one stream holding the winning version of each node. A
 * min-heap keeps the NodeId of the current record of every source that still has records, and each
 * cursor holds one decoded page. next_batch takes the smallest key, has take() collect all its
 * records and refill the heap, and lets choose_search_version_winner pick one. Call open first,
 * then next_batch until it returns an empty batch. Grouping relies on each source yielding its
 * records in ascending NodeId order.
 */
#include "storage/search/compaction/source_merge.h"

#include <algorithm>
#include <functional>

#include "core/text_format.h"

namespace tavrin {

namespace {

namespace m = delta_run_msg;

StorageError inv(std::string_view text) { return StorageError::invariant(text); }

StorageError at_label(std::string_view label, std::string_view detail) {
  return StorageError::corrupted(std::string(label), std::string(detail));
}

// A winner-choice fault: the invariant's display text, at the tables' label.
StorageError winner_fault(std::string_view text) {
  return at_label(m::kVersionTablesLabel, inv(text).to_string());
}

}  // namespace

// Two lower-case hex digits per byte, high half first: bytes 10 and 255 print as "[0a, ff]".
std::string compaction_node_id_text(const NodeId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < id.bytes().size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back(kHex[id.bytes()[i] >> 4]);
    out.push_back(kHex[id.bytes()[i] & 0xF]);
  }
  out.push_back(']');
  return out;
}

// The highest LSN wins. Records tied at that LSN are accepted as duplicates if fingerprint and
// operation kind agree, and the first one stays: LSNs 5, 9, 9 give the first 9. A tie that
// disagrees is reported as corruption, since nothing could decide between the two.
StorageResult<SearchVersionRecord> choose_search_version_winner(
    std::span<const SearchVersionRecord> group) {
  // Checks the whole group before choosing, so a malformed record is reported even when a newer
  // version would have beaten it.
  for (const SearchVersionRecord& r : group) {
    if (r.lsn == 0) return std::unexpected(winner_fault(m::kReservedLsn));
    if (r.operation.is_live() && r.operation.ordinal == kSvSuppressOrdinal) {
      return std::unexpected(winner_fault(m::kLiveSentinel));
    }
  }
  // Must come before front(), which is undefined on an empty span.
  if (group.empty()) return std::unexpected(inv(m::kNoWinner));
  SearchVersionRecord winner = group.front();
  for (const SearchVersionRecord& r : group.subspan(1)) {
    if (r.node_id != winner.node_id) return std::unexpected(winner_fault(m::kDifferentNodes));
    if (r.lsn > winner.lsn) {
      winner = r;
    } else if (r.lsn == winner.lsn && (r.payload_fingerprint != winner.payload_fingerprint ||
                                       r.operation.kind != winner.operation.kind)) {
      return std::unexpected(winner_fault(
          fill(m::kConflict, {compaction_node_id_text(r.node_id), dec(uint64_t{r.lsn})})));
    }
  }
  return winner;
}

// Keeps the pointers, not copies of the tables, so the tables must outlive the merge. The record
// total is summed before any page is read.
StorageResult<DeltaRunMerge> DeltaRunMerge::open(std::vector<const SearchVersionTable*> sources) {
  if (sources.size() < 2) return std::unexpected(inv(m::kTooFewSources));
  DeltaRunMerge merge;
  for (const SearchVersionTable* t : sources) {
    if (__builtin_add_overflow(merge.total_source_records_, t->ref.record_count,
                               &merge.total_source_records_)) {
      return std::unexpected(inv(m::kRecordCountOverflow));
    }
  }
  merge.sources_ = std::move(sources);
  merge.cursors_.resize(merge.sources_.size());
  for (size_t s = 0; s < merge.sources_.size(); ++s) {
    // A table without pages or with an empty first page is corruption, not an exhausted source; it
    // also means every source starts with one heap entry.
    if (merge.sources_[s]->pages.empty()) {
      return std::unexpected(at_label(m::kVersionTableLabel, m::kNoPages));
    }
    TRY_ASSIGN(merge.cursors_[s].records, read_version_page(*merge.sources_[s], 0));
    if (merge.cursors_[s].records.empty()) {
      return std::unexpected(at_label(m::kVersionTableLabel, m::kEmptyFirstPage));
    }
    merge.push(merge.cursors_[s].records.front().node_id, s);
  }
  return merge;
}

void DeltaRunMerge::push(const NodeId& id, size_t source) {
  // std::greater turns the standard max-heap into a min-heap. Equal NodeIds are ordered by source
  // index, so among identical duplicates the record of the earliest source is kept.
  heap_.emplace_back(id, source);
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

DeltaRunMerge::HeapEntry DeltaRunMerge::pop() {
  // pop_heap only moves the smallest entry to the back, where it is then removed. The heap must
  // not be empty.
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  HeapEntry top = std::move(heap_.back());
  heap_.pop_back();
  return top;
}

// Moves the current record of `source` into `group` and advances its
// cursor, reading the next page when this one is used up.
StorageResult<void> DeltaRunMerge::take(size_t source, const NodeId& key,
                                        std::vector<SearchVersionRecord>& group) {
  if (source >= cursors_.size()) return std::unexpected(inv(m::kHeapOutOfBounds));
  Cursor& c = cursors_[source];
  if (c.position >= c.records.size()) return std::unexpected(inv(m::kExhaustedCursor));
  // The heap entry and the cursor must name the same node; a mismatch would put a record into
  // another node's group.
  if (c.records[c.position].node_id != key) return std::unexpected(inv(m::kHeapKeyDisagrees));
  group.push_back(c.records[c.position]);
  if (__builtin_add_overflow(c.position, uint64_t{1}, &c.position)) {
    return std::unexpected(inv(m::kOffsetOverflow));
  }
  if (c.position < c.records.size()) {
    // If the same node follows again in this source, its entry goes back into the heap and the
    // loop in next_batch adds it to the same group, even across a page boundary.
    push(c.records[c.position].node_id, source);
    return {};
  }
  if (__builtin_add_overflow(c.page, uint64_t{1}, &c.page)) {
    return std::unexpected(inv(m::kOrdinalOverflow));
  }
  c.position = 0;
  // A finished source gets no new heap entry, which takes it out of the merge; its page buffer is
  // given up early.
  if (c.page == sources_[source]->pages.size()) {
    c.records.clear();
    c.records.shrink_to_fit();
    return {};
  }
  TRY_ASSIGN(c.records, read_version_page(*sources_[source], c.page));
  if (c.records.empty()) return std::unexpected(at_label(m::kVersionTableLabel, m::kEmptyPage));
  push(c.records.front().node_id, source);
  return {};
}

// `limit` counts nodes, not source records. With node A at LSN 3 and node B at LSN 4 in one table
// and A at LSN 7 in another, three records give two winners, A at 7 and B at 4, and touched_rows_
// grows by 2.
StorageResult<std::vector<SearchVersionRecord>> DeltaRunMerge::next_batch(uint64_t limit) {
  if (limit == 0) return std::unexpected(StorageError::precondition(std::string(m::kZeroLimit)));
  if (failed_)
    return std::unexpected(StorageError::precondition(std::string(m::kUsedAfterFailure)));
  auto run = [&]() -> StorageResult<std::vector<SearchVersionRecord>> {
    std::vector<SearchVersionRecord> batch;
    std::vector<SearchVersionRecord> group;
    while (batch.size() < limit && !heap_.empty()) {
      // Copied, because take() changes the heap while the group is being collected.
      const NodeId key = heap_.front().first;
      group.clear();
      while (!heap_.empty() && heap_.front().first == key) {
        TRY(take(pop().second, key, group));
      }
      TRY_ASSIGN(SearchVersionRecord winner, choose_search_version_winner(group));
      batch.push_back(winner);
      if (__builtin_add_overflow(touched_rows_, uint64_t{1}, &touched_rows_)) {
        return std::unexpected(inv(m::kTouchedOverflow));
      }
    }
    return batch;
  };
  auto out = run();
  // Records taken by a failed batch are lost to the cursors, so carrying on could skip versions;
  // the flag makes later calls fail instead. A zero limit is refused earlier and does not set it.
  if (!out) failed_ = true;
  return out;
}

}  // namespace tavrin
