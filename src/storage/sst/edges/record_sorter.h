// EdgeRecordSorter: external sort of EdgeSstRecords by (key, partner), both
// as unsigned 16-byte strings, within a byte budget. The flush feeds it the
// inverse records while it writes the forward SST, and the inverse writer
// drains it: memory stays at the budget (plus one read buffer per run)
// however many edges a type has, and each edge's record is decoded once for
// both directions.
//
// Records gather in memory; when the budget would be passed the buffer is
// sorted and spilled as one run to an anonymous spool file (record after
// record, nothing else). finish() merges every run. Keys must be distinct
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
#include <vector>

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

 private:
  friend class EdgeRecordSorter;
  struct State;
  explicit EdgeRecordCursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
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
  // Sorts what is buffered and returns the merged stream over every run.
  StorageResult<EdgeRecordCursor> finish() &&;

  uint64_t count() const { return count_; }
  size_t run_count() const { return runs_.size(); }

 private:
  struct Entry {
    std::array<uint64_t, 4> order;  // key and partner as big-endian words
    uint64_t offset = 0;            // of the record in arena_
    uint64_t length = 0;
  };
  StorageResult<void> spill();
  void sort_buffer();

  size_t properties_;
  uint64_t budget_;
  std::vector<uint8_t> arena_;
  std::vector<Entry> entries_;
  std::vector<SpoolPart> runs_;
  std::vector<uint64_t> run_counts_;
  uint64_t count_ = 0;
};

}  // namespace tavrin
