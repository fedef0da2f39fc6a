// NodePropertyPagesBuilder: turns the rows of one node SST, pushed in NodeId
// order with their property maps, into its node property pages object
// (format.h). Each value is encoded once into an anonymous canonical value
// spool; only a small record per cell stays in memory, held per property
// name. Rows come in key order, so each name's cells are already in
// (NodeId, ordinal) order: when the records pass the budget derived from
// sort_memory_bytes, every name's held cells are spilled as one segment of a
// scratch file (scratch_runs.h) by a pool task while the rows go on (one
// spill at a time, so the cells in memory are at most twice the budget; a
// spill's failure comes back from the next spill, the next data-limit skip
// or finish()), and finish() takes the names in name order,
// each as its segments then its held cells, with no sort or merge, and
// assembles the object (assembly.h): as one sealed spool file, since the
// cells' lengths, counted as they come, tell where the payload starts.
//
// The object is optional for readers (they fall back to the node SST), so a
// row that a limit cannot store never fails the build: the first data limit
// reached (name length, value depth, elements or size, the retained size of
// one cell, the number of properties, the size of a page or of the catalog)
// makes the builder skip the object. It drops its spools, keeps checking the
// row order and counting rows, and finish() reports no object together with
// the limit's error, for the caller to record the object as absent.
//
// One builder belongs to one build thread; it holds no locks. finish() reads
// the spilled segments back and builds the pages on the worker pool and
// waits for them (safe from a pool task).
// After an error it must not be used again (its temp files close with it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/uuid.h"
#include "core/value.h"
#include "core/worker_pool.h"
#include "storage/sst/nodes/property_pages/limits.h"
#include "storage/sst/nodes/property_pages/scratch_runs.h"
#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr uint64_t kNodePropertyCopyBufferBytes = 65'536;
inline constexpr uint64_t kNodePropertySortReserveBytes = 16'384;
inline constexpr uint64_t kNodePropertyCellOverheadBytes = 96;

// The finished object. Upload `parts` in order as one object: the whole
// object in one file, or its five sections.
struct NodePropertyPagesOutput {
  // Each synced, its size checked against its tracked length, and rewound.
  std::vector<ScratchFile> parts;
  uint64_t object_len = 0;
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint64_t canonical_value_bytes = 0;
  uint64_t sort_memory_high_water = 0;
  uint64_t copy_buffer_bytes = kNodePropertyCopyBufferBytes;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  Uuid object_uuid;
  uint64_t header_digest = 0;  // the manifest's content_xxh3
};

// The values of some rows encoded ahead of push_encoded, on any thread
// (encoding is most of a push's cost): per row its cells in map order, each
// an encoding in `bytes` or the error encoding it met; a value past the
// small-value size is left to push_encoded, which streams it.
struct NodePropertyEncodedRows {
  struct Cell {
    uint64_t offset = 0;  // in `bytes`
    uint32_t len = 0;
    uint32_t crc = 0;
    bool encoded = false;  // false: null, or left to push_encoded
    std::optional<StorageError> error;
  };
  std::vector<uint8_t> bytes;
  std::vector<Cell> cells;
  std::vector<size_t> row_ends;  // each row's end in `cells`

  void clear() {
    bytes.clear();
    cells.clear();
    row_ends.clear();
  }
  // Appends the row of `properties` (the same map later given to
  // push_encoded).
  void add_row(const ValueMap& properties, const NodePropertyLimits& limits);
};

// What finish() gives: the object, or why there is none.
struct NodePropertyPagesBuild {
  std::optional<NodePropertyPagesOutput> object;
  // Set exactly when `object` is absent: the limit that made the builder
  // skip (a Precondition error).
  std::optional<StorageError> skipped;
  uint64_t node_count = 0;
};

class NodePropertyPagesBuilder {
 public:
  // Validates `limits` (their Precondition error) and returns an empty
  // builder for the SST `object_uuid`.
  static StorageResult<NodePropertyPagesBuilder> create(const NodePropertyLimits& limits,
                                                        const Uuid& object_uuid);

  NodePropertyPagesBuilder(NodePropertyPagesBuilder&&) noexcept = default;
  NodePropertyPagesBuilder& operator=(NodePropertyPagesBuilder&&) noexcept = default;

  // Takes one SST row: its NodeId and row ordinal must be strictly greater
  // than the previous row's (Precondition kRowsNotSorted /
  // kOrdinalsNotAscending, which fail the build); an empty map only counts
  // the row. Data limits skip the object (see above) and return success.
  // Invariant for counter overflows and broken bookkeeping; Io for spool
  // failures.
  StorageResult<void> push_node(const NodeId& node, uint64_t ordinal, const ValueMap& properties);
  // push_node with the values encoded ahead: `cells` are the row's cells
  // from NodePropertyEncodedRows::add_row(properties, the builder's limits),
  // `bytes` their encodings. The same outcome as push_node.
  StorageResult<void> push_encoded(const NodeId& node, uint64_t ordinal, const ValueMap& properties,
                                   std::span<const NodePropertyEncodedRows::Cell> cells,
                                   ByteView bytes);

  // Reads the cells back in key order and assembles. Errors: Invariant, Io, Corrupted (damaged temp
  // data), never a data limit (those give a build without object).
  StorageResult<NodePropertyPagesBuild> finish() &&;

  // The limit that made the builder skip, if it has.
  const std::optional<StorageError>& skipped() const { return skipped_; }
  uint64_t retained_budget() const { return retained_budget_; }
  uint64_t retained_bytes() const { return retained_bytes_; }
  size_t buffered_cells() const { return held_cells_; }
  // How many times the held cells were spilled.
  size_t spill_count() const { return spill_count_; }
  // For fault tests: the spool holding the encoded values.
  ScratchFile* canonical_value_spool_for_testing() { return spool_ ? &*spool_ : nullptr; }
  // For fault tests: the file of spilled cells, once the spill being
  // written has ended.
  ScratchFile* spill_file_for_testing() {
    (void)settle_spill();
    return spill_ ? &spill_->file : nullptr;
  }

 private:
  // One segment of the spill file: a name's cells of one spill.
  struct Segment {
    uint64_t offset = 0;
    uint64_t bytes = 0;
  };
  // The cells of one property name.
  struct Bucket {
    std::string name;
    std::vector<NodePropertyCell> held;
    std::vector<Segment> spilled;
    // The pages its cells will make, cut as the assembler cuts them (from
    // the lengths alone), and the bytes of the last one so far: finish()
    // forecasts where the payload starts from them.
    uint64_t pages = 0;
    uint64_t page_bytes = 0;
  };
  // The cells of one name taken by a spill.
  struct SpillRun {
    uint32_t bucket = 0;
    std::string name;
    std::vector<NodePropertyCell> cells;
  };
  using SpilledSegments = std::vector<std::pair<uint32_t, Segment>>;
  // Held on the heap: a spill task writes `file` while the builder may move.
  struct Spill {
    ScratchFile file;
    // The spill being written; declared after `file`, so it is waited for
    // before the file closes.
    std::optional<TaskFuture<StorageResult<SpilledSegments>>> writing;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  NodePropertyPagesBuilder(const NodePropertyLimits& limits, const Uuid& object_uuid);
  StorageResult<void> push_row(const NodeId& node, uint64_t ordinal, const ValueMap& properties,
                               std::span<const NodePropertyEncodedRows::Cell> cells,
                               ByteView bytes);
  StorageResult<void> push_cells(const NodeId& node, uint64_t ordinal, const ValueMap& properties,
                                 std::span<const NodePropertyEncodedRows::Cell> cells,
                                 ByteView bytes);
  // The bucket of the `slot`-th name of a row: the previous row's when the
  // name is the same (rows mostly share their names), else found or added.
  StorageResult<uint32_t> bucket_for(size_t slot, const std::string& name);
  // Waits for the spill being written and records its segments; its
  // failure stays the builder's.
  StorageResult<void> settle_spill();
  StorageResult<void> spill();
  void skip(StorageError why);

  NodePropertyLimits limits_;
  Uuid object_uuid_;
  uint64_t retained_budget_ = 0;
  std::vector<Bucket> buckets_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> bucket_of_;
  std::vector<uint32_t> row_buckets_;  // the previous row's buckets, by slot
  size_t held_cells_ = 0;
  std::unique_ptr<Spill> spill_;
  std::optional<StorageError> spill_error_;
  size_t spill_count_ = 0;
  uint64_t retained_bytes_ = 0;
  uint64_t peak_retained_bytes_ = 0;
  std::optional<ScratchFile> spool_;  // canonical value spool, created at the first value
  uint64_t node_count_ = 0;
  uint64_t cell_count_ = 0;
  std::optional<NodeId> last_node_;
  std::optional<uint64_t> last_ordinal_;
  std::optional<StorageError> skipped_;
  std::vector<uint8_t> value_buffer_;  // one small value's encoding, reused
};

// Concatenates the parts of `output` (for tests and small objects).
StorageResult<std::vector<uint8_t>> read_node_property_pages_object(
    NodePropertyPagesOutput& output);

}  // namespace tavrin
