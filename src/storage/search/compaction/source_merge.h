// DeltaRun source merge: the version tables of the run's delta segments
// merged into one stream of winners, one per NodeId present in any source,
// in ascending NodeId order. Memory is one version page per source, one heap
// entry per source, one group and one batch.
//
// Winner rule (also the rule of every later winner proof): the highest LSN
// wins. At equal LSNs the versions must agree (same kind and payload
// fingerprint, ordinals aside) or the run is corrupt; when they agree, the
// version of the lower source index, the older segment in manifest order,
// is kept. A winning suppression stays in the stream.
//
// Errors: Invariant and Corrupted texts of kDeltaRunMergeTexts; the page
// reader's errors pass unchanged. After any error the merge refuses further
// use (Precondition), since a cursor may have lost its place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/search_delta/version_table_reader.h"
#include "storage/storage_error.h"

namespace tavrin {

namespace delta_run_msg {
inline constexpr std::string_view kTooFewSources =
    "DeltaRun physical merge requires at least two source runs";
inline constexpr std::string_view kRecordCountOverflow = "DeltaRun source record count overflows";
inline constexpr std::string_view kVersionTableLabel = "<search-delta-version-table>";
inline constexpr std::string_view kVersionTablesLabel = "<search-delta-version-tables>";
inline constexpr std::string_view kNoPages = "selected DeltaRun source has no version pages";
inline constexpr std::string_view kEmptyFirstPage =
    "selected DeltaRun source begins with an empty version page";
inline constexpr std::string_view kEmptyPage =
    "selected DeltaRun source contains an empty version page";
inline constexpr std::string_view kZeroLimit = "DeltaRun merge batch limit must be positive";
inline constexpr std::string_view kHeapOutOfBounds = "DeltaRun heap source is out of bounds";
inline constexpr std::string_view kExhaustedCursor = "DeltaRun heap points at an exhausted cursor";
inline constexpr std::string_view kHeapKeyDisagrees =
    "DeltaRun heap key disagrees with its version record";
inline constexpr std::string_view kOffsetOverflow = "DeltaRun page offset overflows";
inline constexpr std::string_view kOrdinalOverflow = "DeltaRun page ordinal overflows";
inline constexpr std::string_view kLostRecord = "DeltaRun cursor lost its current record";
inline constexpr std::string_view kNoWinner = "non-empty DeltaRun version group produced no winner";
inline constexpr std::string_view kTouchedOverflow = "DeltaRun touched row count overflows";
inline constexpr std::string_view kUsedAfterFailure = "DeltaRun merge is used after a failure";
// Winner choice, reported as Corrupted at kVersionTablesLabel.
inline constexpr std::string_view kReservedLsn = "search version record uses reserved LSN zero";
inline constexpr std::string_view kLiveSentinel =
    "search version live ordinal uses the suppress sentinel";
inline constexpr std::string_view kDifferentNodes =
    "cannot reconcile search versions for different NodeIds";
inline constexpr std::string_view kConflict =
    "conflicting search versions for NodeId {} at LSN {}";  // node text, lsn
}  // namespace delta_run_msg

// "[" + the 16 bytes as two-digit lower-case hexadecimal joined by ", " + "]",
// the NodeId form of the compaction's messages.
std::string compaction_node_id_text(const NodeId& id);

// The winner of one NodeId's versions, given in ascending source index
// (the rule in the file comment). Empty `group`: Invariant kNoWinner. A bad
// record or a conflict: Corrupted at kVersionTablesLabel whose detail is the
// invariant's display text.
StorageResult<SearchVersionRecord> choose_search_version_winner(
    std::span<const SearchVersionRecord> group);

class DeltaRunMerge {
 public:
  // `sources` in segment order; each table must outlive the merge. Reads the
  // first page of every source, in order.
  static StorageResult<DeltaRunMerge> open(std::vector<const SearchVersionTable*> sources);

  // Up to `limit` winners in ascending NodeId order; a batch shorter than
  // `limit` means the merge is drained and the next batch is empty.
  StorageResult<std::vector<SearchVersionRecord>> next_batch(uint64_t limit);

  uint64_t total_source_records() const { return total_source_records_; }
  uint64_t touched_rows() const { return touched_rows_; }

 private:
  struct Cursor {
    std::vector<SearchVersionRecord> records;  // the current page
    uint64_t page = 0;
    uint64_t position = 0;
  };
  using HeapEntry = std::pair<NodeId, size_t>;  // smallest on top

  DeltaRunMerge() = default;
  StorageResult<void> take(size_t source, const NodeId& key,
                           std::vector<SearchVersionRecord>& group);
  void push(const NodeId& id, size_t source);
  HeapEntry pop();

  std::vector<const SearchVersionTable*> sources_;
  std::vector<Cursor> cursors_;
  std::vector<HeapEntry> heap_;
  uint64_t total_source_records_ = 0;
  uint64_t touched_rows_ = 0;
  bool failed_ = false;
};

}  // namespace tavrin
