// Cells of the node property pages builder: each as a small record pointing
// into its canonical value spool. Cells are held per property name; when
// they pass the budget, each name's held cells are spilled to one anonymous
// scratch file as a segment of records, in push order (which is key order
// within a name), so reading a name's segments in spill order and then its
// held cells gives the name's cells in key order with no sort or merge.
//
// Spill record (little-endian, 52 bytes and the name, back to back):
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
// Records are verified as they are read back; a damaged record fails the
// build (Corrupted at "<node-property-pages>"). Everything here belongs to
// one build thread.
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

// A cell as held in memory: its record without the name.
struct NodePropertyCell {
  NodeId node;
  uint64_t ordinal = 0;
  uint64_t value_offset = 0;
  uint32_t value_len = 0;
  uint32_t value_crc = 0;
  bool has_value = false;
};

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

// Appends one record. Invariant kNameU32 for a name of 2^32 bytes or more.
StorageResult<void> write_property_scratch_record(ScratchFile& file,
                                                  const NodePropertyScratchRecord& record);

// The record of `cell` under `name`, appended to `out`.
StorageResult<void> encode_property_scratch_record(std::vector<uint8_t>& out, std::string_view name,
                                                   const NodePropertyCell& cell);

// Writes records to a spill file in large appends; flush() before the file
// is read.
class PropertyRunWriter {
 public:
  explicit PropertyRunWriter(ScratchFile& file) : file_(file) {}
  StorageResult<void> add(std::string_view name, const NodePropertyCell& cell);
  StorageResult<void> flush();

 private:
  static constexpr size_t kChunkBytes = 64 * 1024;
  ScratchFile& file_;
  std::vector<uint8_t> buffer_;
};

// Reads the next record at the file's sequential position into `out`. A
// short file is Io; invalid flags or lengths Corrupted kScratchFlags; a
// checksum mismatch Corrupted kScratchCrc.
StorageResult<void> read_property_scratch_record(ScratchFile& file, NodePropertyScratchRecord& out);

// Reads the records of one spilled segment, [offset, offset + bytes) of
// `file`, through a 64 KiB window; each record is checked as
// read_property_scratch_record checks it. A segment that ends inside a record
// is Corrupted kScratchFlags.
class PropertySegmentReader {
 public:
  PropertySegmentReader(ScratchFile& file, uint64_t offset, uint64_t bytes)
      : file_(file), at_(offset), end_(offset + bytes) {}

  // The next record's cell and name, or false at the segment's end. `name`
  // views the reader's window, valid until the next call.
  StorageResult<bool> next(NodePropertyCell& cell, std::string_view& name);

 private:
  // The next n bytes, from the window (refilled at the position if they
  // are not all in it).
  StorageResult<const uint8_t*> peek(size_t n);

  ScratchFile& file_;
  uint64_t at_ = 0, end_ = 0;
  std::vector<uint8_t> window_;
  uint64_t window_offset_ = 0;
};

}  // namespace tavrin
