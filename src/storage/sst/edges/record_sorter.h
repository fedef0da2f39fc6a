// EdgeRecordSorter: external sort of EdgeSstRecords by (key, partner), both
// as unsigned 16-byte strings, within a byte budget. The flush feeds it the
// inverse records while it writes the forward SST, and the inverse writer
// drains it: memory stays at the budget (plus one read buffer per run)
// however many edges a type has, and each edge's record is decoded once for
// both directions.
//
// Records gather in memory; when half the budget would be passed the
// buffer is sorted and spilled as one run to an anonymous spool file (record
// after record, nothing else) on the worker pool, while a second buffer of
// the other half fills; at most one spill runs at a time. finish() merges
// every run. Keys must be distinct
// (one edge per (key, partner)); equal keys come out in push order within a
// run, in run order across runs. edge-point payloads are not carried.
//
// Run record (little-endian): key 16, partner 16, lsn u64, flags u8 (1
// tombstone, 2 overflow present), overflow length u32 and bytes when
// present, then per declared property a tag u8 (0 absent, 1 present) and,
// when present, length u32 and bytes. Lengths read back are checked against
// what remains of the run ("edge sort run record is damaged").
//
// One sorter belongs to one build thread; the cursor too.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/worker_pool.h"
#include "storage/sst/edges/spool.h"
#include "storage/sst/edges/writer.h"
#include "storage/storage_error.h"

namespace tavrin {

// The flush's budget for its inverse sorts, shared by the edge types it
// builds at once.
inline constexpr uint64_t kEdgeSortBudgetBytes = 64ull << 20;
// Bytes charged per buffered record beside its serialized form.
inline constexpr uint64_t kEdgeSortEntryBytes = 48;
// Read buffer of each run while merging.
inline constexpr size_t kEdgeSortReadBytes = 64 * 1024;

namespace edge_text {
inline constexpr std::string_view kSortRunDamaged = "edge sort run record is damaged";
inline constexpr std::string_view kSortPropertyCount =
    "edge sort record carries {} declared properties; sorter expects {}";
inline constexpr std::string_view kSortValueU32 = "edge sort value exceeds u32 bytes";
inline constexpr std::string_view kSortLostRecords = "edge sort merge lost records";
}  // namespace edge_text

// The merged stream of a finished sorter; drained once.
class EdgeRecordCursor {
 public:
  EdgeRecordCursor(EdgeRecordCursor&&) noexcept;
  EdgeRecordCursor& operator=(EdgeRecordCursor&&) noexcept;
  ~EdgeRecordCursor();

  // The next record in (key, partner) order, or nullopt after the last.
  StorageResult<std::optional<EdgeSstRecord>> next();
  // The same into `out` (every field set; false after the last, `out` then
  // unspecified). A caller that passes the records it is done with keeps
  // the merge from allocating per record.
  StorageResult<bool> next_into(EdgeSstRecord& out);

 private:
  friend class EdgeRecordSorter;
  struct State;
  explicit EdgeRecordCursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Where one buffered record sits in a sorter's memory, with its order.
struct EdgeSortEntry {
  std::array<uint64_t, 4> order;  // key and partner as big-endian words
  uint64_t offset = 0;            // of the record in its buffer
  uint64_t length = 0;
};

// Records in the run record form, encoded away from the sorter's thread
// (EdgeRecordSorter::encode_chunk) and added to it at once (push_chunk).
struct EdgeSortChunk {
  size_t properties = 0;  // declared properties of every record
  std::vector<uint8_t> bytes;
  std::vector<EdgeSortEntry> entries;  // offsets into `bytes`, in push order
};

class EdgeRecordSorter {
 public:
  // `properties`: the number of declared properties every record carries.
  EdgeRecordSorter(size_t properties, uint64_t budget_bytes = kEdgeSortBudgetBytes);
  EdgeRecordSorter(EdgeRecordSorter&&) noexcept = default;
  EdgeRecordSorter& operator=(EdgeRecordSorter&&) noexcept = default;

  // Adds one record (its point_payload is dropped), with key and partner
  // exchanged when `exchange_ends` (a forward record kept for the inverse
  // SST). Invariant for a record of the wrong shape or a value of 4 GiB or
  // more; Io for spool failures.
  StorageResult<void> push(const EdgeSstRecord& record, bool exchange_ends = false);
  // The records pushed one by one would give; the encoding (and its errors)
  // is encode_chunk's, which any thread may run for a sorter of
  // `properties`. A chunk is buffered whole: the budget may be passed by
  // one chunk before it spills.
  static StorageResult<EdgeSortChunk> encode_chunk(size_t properties,
                                                   std::span<const EdgeSstRecord> records,
                                                   bool exchange_ends = false);
  // The same into `out`, replacing what it held but keeping its buffers.
  static StorageResult<void> encode_chunk_into(size_t properties,
                                               std::span<const EdgeSstRecord> records,
                                               bool exchange_ends, EdgeSortChunk& out);
  // Copies the chunk's records in (the caller may encode into it again).
  // Invariant for a chunk encoded for another number of properties; Io for
  // spool failures.
  StorageResult<void> push_chunk(const EdgeSortChunk& chunk);
  // Sorts what is buffered and returns the merged stream over every run.
  StorageResult<EdgeRecordCursor> finish() &&;

  uint64_t count() const { return count_; }
  // Runs spilled so far (the last one possibly still being written).
  size_t run_count() const { return run_counts_.size(); }

 private:
  using Entry = EdgeSortEntry;
  // A buffer sorted and written as a run, and the buffer back for reuse.
  struct SpilledRun {
    SpoolPart part;
    std::vector<uint8_t> arena;
    std::vector<EdgeSortEntry> entries;
  };
  // Starts writing the buffer as a run (after the previous spill ended).
  StorageResult<void> spill();
  // Waits for the spill in flight, if any, and keeps its run.
  StorageResult<void> end_spill();
  // Whether `bytes` more of records and `entries` more entries pass the
  // buffer's half of the budget.
  bool over_budget(uint64_t bytes, uint64_t entries) const;
  void sort_buffer();

  size_t properties_;
  uint64_t budget_;
  std::vector<uint8_t> arena_;
  std::vector<Entry> entries_;
  std::vector<SpoolPart> runs_;
  std::vector<uint64_t> run_counts_;  // one per spill started
  std::optional<TaskFuture<StorageResult<SpilledRun>>> spilling_;
  // The buffers of the last finished spill, empty, to fill next.
  std::vector<uint8_t> spare_arena_;
  std::vector<EdgeSortEntry> spare_entries_;
  uint64_t count_ = 0;
};

}  // namespace tavrin
