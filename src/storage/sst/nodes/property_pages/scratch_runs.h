// Sorted runs of the node property pages builder: the cells it has taken in,
// as small records pointing into its canonical value spool, sorted by
// (property name bytewise with a proper prefix first, NodeId, row ordinal)
// and written to anonymous scratch files, then merged.
//
// Run file record (little-endian, 52 bytes and the name, back to back):
//
//   offset  size  field
//   0       4     name length (1 ..= 65,535 when read back)
//   4       16    NodeId
//   20      8     row ordinal
//   28      1     has value: 0 (the property is Null) or 1
//   29      3     zero
//   32      8     value offset in the canonical value spool
//   40      4     value length (0 without a value, else >= 1)
//   44      4     CRC-32 of the value's encoding (0 without a value)
//   48      4     CRC-32 of bytes 0..48 followed by the name
//   52      n     name
//
// Records are verified as they are read back; a damaged run fails the build
// (Corrupted at "<node-property-pages>"). Everything here belongs to one
// build thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kNodePropertyScratchHeaderBytes = 52;

struct NodePropertyScratchRecord {
  std::string name;
  NodeId node;
  uint64_t ordinal = 0;
  bool has_value = false;
  uint64_t value_offset = 0;
  uint32_t value_len = 0;
  uint32_t value_crc = 0;

  bool operator==(const NodePropertyScratchRecord&) const = default;
};

// Bytewise order of names, a proper prefix first: -1, 0 or 1.
int compare_property_names(std::string_view a, std::string_view b);

// The merge key order: -1, 0 or 1.
int compare_property_records(const NodePropertyScratchRecord& a,
                             const NodePropertyScratchRecord& b);

// Appends one record. `known_crc` is the record CRC when the caller has it
// from reading the unchanged record back (merges copy records between runs).
// Invariant kNameU32 for a name of 2^32 bytes or more.
StorageResult<void> write_property_scratch_record(ScratchFile& file,
                                                  const NodePropertyScratchRecord& record,
                                                  std::optional<uint32_t> known_crc = std::nullopt);

// The same record appended to `out`.
StorageResult<void> encode_property_scratch_record(
    std::vector<uint8_t>& out, const NodePropertyScratchRecord& record,
    std::optional<uint32_t> known_crc = std::nullopt);

// Writes records to a run file in large appends; flush() before the file
// is read.
class PropertyRunWriter {
 public:
  explicit PropertyRunWriter(ScratchFile& file) : file_(file) {}
  StorageResult<void> add(const NodePropertyScratchRecord& record,
                          std::optional<uint32_t> known_crc = std::nullopt);
  StorageResult<void> flush();

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;
  ScratchFile& file_;
  std::vector<uint8_t> buffer_;
};

// Reads the next record at the file's sequential position into `out` (and
// its verified record CRC into `crc`, when given). A short file is Io;
// invalid flags or lengths Corrupted kScratchFlags; a checksum mismatch
// Corrupted kScratchCrc.
StorageResult<void> read_property_scratch_record(ScratchFile& file, NodePropertyScratchRecord& out,
                                                 uint32_t* crc = nullptr);

// A sorted run: a synced, rewound file and its record count.
struct NodePropertyRun {
  ScratchFile file;
  uint64_t count = 0;
};

// The k-way merge over runs (ties go to the earlier run). Holds one record
// per run in memory.
class NodePropertyRunMerger {
 public:
  static StorageResult<NodePropertyRunMerger> open(std::vector<NodePropertyRun> runs);

  NodePropertyRunMerger(NodePropertyRunMerger&&) = default;
  NodePropertyRunMerger& operator=(NodePropertyRunMerger&&) = default;

  // The next record in merge order, or false at the end (`out` untouched);
  // `crc` receives its verified record CRC when given.
  StorageResult<bool> next(NodePropertyScratchRecord& out, uint32_t* crc = nullptr);

  size_t run_count() const { return sources_.size(); }

 private:
  struct Source {
    ScratchFile file;
    uint64_t remaining = 0;
    NodePropertyScratchRecord head;
    uint32_t head_crc = 0;
  };
  NodePropertyRunMerger() = default;
  // Reads the next record of source `i` into its head: false at its end.
  StorageResult<bool> read_head(size_t i);
  // Reads the next record of source `i` and puts it on the heap, if any.
  StorageResult<void> refill(size_t i);
  // Moves the top of the heap down to its place.
  void sift_down();
  bool after(size_t a, size_t b) const;

  std::vector<Source> sources_;
  std::vector<size_t> heap_;  // source indices, min-heap by (head, index)
};

// Merges `runs` into one new run (count = the sum, Invariant kRunCountU64 on
// overflow), synced and rewound; the inputs are closed.
StorageResult<NodePropertyRun> merge_property_runs(std::vector<NodePropertyRun> runs);

}  // namespace tavrin
