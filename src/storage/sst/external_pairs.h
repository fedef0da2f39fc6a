// External sort of (group, key, node id) records for the secondary-index
// side files of a node SST (unique, equality and composite indexes, the label
// index). Records collect in memory within a byte budget, spill as sorted
// runs to anonymous scratch files, merge 32 at a time into the next level
// while records arrive, and come out as one sorted stream.
//
// Order: group ascending, then key bytewise (a proper prefix first), then node
// id as an unsigned 16-byte string.
//
// Run file (records back to back, nothing else; little-endian):
//
//   offset  size  field
//   0       4     group
//   4       4     key length K
//   8       16    node id
//   24      4     CRC-32 of the group's 4 bytes, the node id and the key
//   28      K     key
//
// Runs are verified record by record as they are read back; a damaged run
// (checksum, oversized key, trailing bytes, missing records) fails the build.
// The records still buffered at finish() are never written: they join the
// merge from memory, so a sorter that never passed its budget opens no file.
// Buffered keys live in one arena, so a push allocates nothing per record.
// A sorter belongs to one build thread. The query interruption check runs
// before every record a cursor yields, so merges inside a query stop when it
// is cancelled or times out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/env.h"
#include "core/node_id.h"
#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::string_view kEnvSidecarSortMemoryBytes = "TAVRIN_SIDECAR_SORT_MEMORY_BYTES";
inline constexpr uint64_t kDefaultSidecarSortMemoryBytes = 8 * 1024 * 1024;
inline constexpr uint64_t kMinSidecarSortMemoryBytes = 65536;
inline constexpr size_t kSortRecordOverheadBytes = 64;  // charged per record besides its key
inline constexpr size_t kSortMergeFanIn = 32;
inline constexpr size_t kSortRunHeaderBytes = 28;

namespace sort_msg {
// Precondition (the budget setting).
inline constexpr std::string_view kNotUtf8 = "TAVRIN_SIDECAR_SORT_MEMORY_BYTES is not valid UTF-8";
inline constexpr std::string_view kInvalid = "invalid TAVRIN_SIDECAR_SORT_MEMORY_BYTES={}: {}";
inline constexpr std::string_view kTooSmall = "external pair sort memory must be at least {} bytes";
// Invariant.
inline constexpr std::string_view kKeyTooLong = "secondary-index key exceeds paged wire limit";
inline constexpr std::string_view kBufferOverflow = "secondary-index sort buffer exceeds usize";
inline constexpr std::string_view kScratchKeyTooLong = "secondary-index scratch key exceeds u32";
inline constexpr std::string_view kRunCountOverflow = "secondary-index run count exceeds u64";
inline constexpr std::string_view kMergeLost = "secondary-index merge lost scratch records";
inline constexpr std::string_view kRunKeyTooLong =
    "secondary-index scratch key exceeds paged wire limit";
inline constexpr std::string_view kRunChecksum = "secondary-index scratch checksum mismatch";
inline constexpr std::string_view kRunTrailing = "secondary-index scratch run has trailing bytes";
}  // namespace sort_msg

struct SortRecord {
  std::string key;  // index key bytes; empty for label postings
  NodeId node;
  uint32_t group = 0;

  bool operator==(const SortRecord&) const = default;
};

// Record order as above: negative, zero or positive.
int compare_sort_records(const SortRecord& a, const SortRecord& b);

// One sorted run on disk.
struct SortRun {
  ScratchFile file;  // positioned at its first record
  uint64_t count = 0;
};

// Sorted records held in memory: an arena of key bytes and one entry per
// record, in sorted order.
struct SortedBuffer {
  struct Entry {
    uint64_t key_at = 0;  // offset into keys
    uint32_t key_len = 0;
    uint32_t group = 0;
    NodeId node;
  };
  std::vector<Entry> entries;
  std::vector<uint8_t> keys;
};

// The merged stream over a set of runs; drained once.
class PairMergeCursor {
 public:
  // Opens the runs, reading each run's first record in run order.
  static StorageResult<PairMergeCursor> open(std::vector<SortRun> runs);
  // The same, with `memory` (already sorted) merged in after the runs.
  static StorageResult<PairMergeCursor> open(std::vector<SortRun> runs, SortedBuffer memory);

  PairMergeCursor(PairMergeCursor&&) = default;
  PairMergeCursor& operator=(PairMergeCursor&&) = default;

  // The next record, or nullopt at the end. Cancelled / Timeout from the
  // query interruption check; Invariant or Io for damaged runs.
  StorageResult<std::optional<SortRecord>> next();
  // The same without a copy: the record stays valid until the next call;
  // null at the end.
  StorageResult<const SortRecord*> next_ref();

 private:
  struct Source {
    ScratchFile file;
    uint64_t remaining = 0;
  };
  PairMergeCursor() = default;
  // Loads source `run`'s next record into heads_[run] and onto the heap.
  StorageResult<void> advance(size_t run);
  // Loads source `run`'s next record into heads_[run]: false at its end.
  StorageResult<bool> read_head(size_t run);
  // Moves the top of the heap down to its place.
  void sift_down();
  bool head_after(size_t a, size_t b) const;

  std::vector<Source> sources_;  // file runs; index sources_.size() is memory
  SortedBuffer memory_;
  size_t memory_at_ = 0;
  std::vector<SortRecord> heads_;  // one per source, memory last
  std::vector<size_t> heap_;       // source indexes, min-heap by (head, source)
  SortRecord current_;
};

class ExternalPairSorter {
 public:
  // Budget from TAVRIN_SIDECAR_SORT_MEMORY_BYTES (unset: 8 MiB); Precondition
  // errors for a value that is not UTF-8, not "+"? digits within 64 bits, or
  // below 65536.
  static StorageResult<ExternalPairSorter> from_env(const Env& env = process_env());
  // Precondition: budget >= kMinSidecarSortMemoryBytes.
  explicit ExternalPairSorter(uint64_t budget_bytes);

  ExternalPairSorter(ExternalPairSorter&&) = default;
  ExternalPairSorter& operator=(ExternalPairSorter&&) = default;

  // Adds one record; spills a run first when the buffer would pass the
  // budget (a single record larger than the budget still goes into an empty
  // buffer). Keys of 65536 bytes or more are refused.
  StorageResult<void> push(uint32_t group, ByteView key, const NodeId& node);
  // One empty-key record per distinct label ordinal, the ordinal as group.
  StorageResult<void> push_label_postings(const NodeId& node, std::span<const uint32_t> labels);

  // The stream over every run (level 0 first) and then the buffer.
  StorageResult<PairMergeCursor> finish() &&;

  uint64_t budget_bytes() const { return budget_; }
  uint64_t buffered_bytes() const { return buffered_bytes_; }
  size_t buffered_records() const { return buffer_.entries.size(); }
  // Number of runs at each level.
  std::vector<size_t> level_sizes() const;

 private:
  // The buffer in sorted order (consumed).
  SortedBuffer take_sorted();
  StorageResult<void> spill_run();
  StorageResult<void> add_run(size_t level, SortRun run);
  static StorageResult<SortRun> merge_runs(std::vector<SortRun> runs);

  uint64_t budget_;
  SortedBuffer buffer_;
  uint64_t buffered_bytes_ = 0;
  // Every push so far came with a node id no smaller than the one before:
  // then push order breaks ties between equal keys, as node order would.
  bool nodes_ascending_ = true;
  // Every push so far kept the buffer in record order: no sort needed.
  bool in_order_ = true;
  std::vector<std::vector<SortRun>> levels_;
};

// Appends one run-file record. Invariant kScratchKeyTooLong for keys of 2^32
// bytes or more.
StorageResult<void> write_scratch_record(ScratchFile& file, const SortRecord& record);

}  // namespace tavrin
