// Node locator object of a node SST ("{uuid}-nodes.nloc2"): two paged indexes
// over the NodeIds of the SST's rows, built in lockstep with the rows, so a
// node read can find a node's row ordinal and its winning write without
// opening the Parquet file.
//
// Object layout:
//
//   bytes            content
//   0 .. A           NodeLocator index (kind 3, V2): NodeId -> u64 LE row ordinal
//   A .. A + B       NodeRecord index (kind 5, V2), read at base offset A
//   A + B .. end     its value region: the exact records in row order
//
// A and B are the page-region ends of the two indexes. Entry k of each index
// belongs to row k, tombstones included.
//
// Exact node record (the NodeRecord value, little-endian):
//
//   offset  size  field
//   0       1     encoding: 0 tombstone, 1 raw, 2 zstd
//   1       8     LSN of the row's winning write
//   9       4     raw length of the record bytes (0 for a tombstone)
//   13      rest  body: nothing, the NodeWriteRecord JSON bytes, or their
//                 zstd frame (level 1), whichever of raw and zstd is smaller
//                 (equal sizes store raw)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/object_store/object_path.h"
#include "storage/object_store/paths.h"
#include "storage/sst/paged_index_builder.h"
#include "storage/sst/paged_index_reader.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kExactRecordHeaderBytes = 13;
inline constexpr uint8_t kExactRecordTombstone = 0;
inline constexpr uint8_t kExactRecordRaw = 1;
inline constexpr uint8_t kExactRecordZstd = 2;
inline constexpr int kExactRecordZstdLevel = 1;
// No zstd frame is shorter: magic (4), the frame header descriptor and at
// least one more header byte (a window descriptor or a content size) (2),
// a block header (3) and at least one block byte (1). A payload of at most
// this many bytes can never be smaller as a frame and is always raw.
inline constexpr size_t kExactRecordMinZstdFrame = 10;

namespace locator_msg {
inline constexpr std::string_view kRecordTooLarge = "exact node record exceeds 4 GiB";
inline constexpr std::string_view kZstdEncode = "exact node record zstd encode: {}";
inline constexpr std::string_view kTruncated = "truncated exact node record";
inline constexpr std::string_view kTombstonePayload =
    "tombstone exact node record carries a payload";
inline constexpr std::string_view kRawLength =
    "raw exact node record length does not match its header";
inline constexpr std::string_view kZstdDecode = "exact node record zstd decode: {}";
inline constexpr std::string_view kDecodedLength =
    "decoded exact node record length does not match its header";
inline constexpr std::string_view kUnknownEncoding = "unknown exact node record encoding {}";
inline constexpr std::string_view kRowOrdinalOverflow = "node locator exceeds u64 row ordinals";
inline constexpr std::string_view kMisaligned =
    "node locator and exact-record builders are misaligned";
inline constexpr std::string_view kSizeOverflow = "node locator sidecar size exceeds u64";
// Invariant: a locator entry whose key is not a node id or whose value is
// not a u64 ordinal; an exact-record entry whose key is not a node id.
inline constexpr std::string_view kInvalidLocatorEntry = "invalid node-locator entry";
inline constexpr std::string_view kRecordKeyWidth = "node-record paged-index key is not 16 bytes";
}  // namespace locator_msg

// A decoded exact record: the LSN and the write record bytes, nullopt for a
// tombstone.
struct ExactNodeRecord {
  uint64_t lsn = 0;
  std::optional<std::string> payload;

  bool operator==(const ExactNodeRecord&) const = default;
};

// Encodes a row's winning write: `payload` nullopt for a tombstone.
StorageResult<std::vector<uint8_t>> encode_exact_node_record(std::optional<ByteView> payload,
                                                             uint64_t lsn);
// The same into `out` (replaced), whose capacity is reused across rows.
StorageResult<void> encode_exact_node_record_into(std::optional<ByteView> payload, uint64_t lsn,
                                                  std::vector<uint8_t>& out);
// The same appended to `out` (left as it was on failure), for a caller that
// packs many records into one buffer.
StorageResult<void> append_exact_node_record(std::optional<ByteView> payload, uint64_t lsn,
                                             std::vector<uint8_t>& out);
// Checks, in order: length >= 13, the encoding's body rule, the encoding
// byte. A zstd body is decompressed only into the raw length the header
// declares, and only when its frame declares that same length.
StorageResult<ExactNodeRecord> decode_exact_node_record(ByteView bytes);

// The finished object as ordered parts: upload locator_index, then
// record_index, then the record values.
struct NodeLocatorBuild {
  std::vector<uint8_t> locator_index;
  std::vector<uint8_t> record_index;
  std::optional<ScratchFile> record_values;  // synced, rewound; absent when empty
  uint64_t record_values_length = 0;
  uint64_t size = 0;
  uint64_t row_count = 0;
};

class NodeLocatorBuilder {
 public:
  NodeLocatorBuilder();

  // Appends the next SST row (NodeIds strictly ascending) with its encoded
  // exact record; its ordinal is the number of rows pushed before.
  StorageResult<void> push(const NodeId& node, ByteView encoded_record);
  StorageResult<NodeLocatorBuild> finish() &&;

 private:
  PagedIndexBuilder locator_;
  PagedIndexBuilder records_;
  uint64_t rows_ = 0;
};

// The same object built with bounded memory: both indexes keep only their
// current leaf in memory and spool their pages, so a build of any size
// holds a few pages. The exact records, most of the object, are spooled
// behind a lead that leaves them where they sit in the object modulo a
// block: where the file system can insert ranges, finish() makes room in
// front of them and writes the two page regions there, so the object is
// one file that a local store can link rather than copy. Elsewhere the
// parts stay three files (two without a record value).
struct SpooledNodeLocatorBuild {
  // Upload in order, `size` bytes in all: the bytes NodeLocatorBuilder
  // gives for the same rows. Each synced and rewound.
  std::vector<ScratchFile> parts;
  uint64_t size = 0;
  uint64_t row_count = 0;
};

class SpooledNodeLocatorBuilder {
 public:
  SpooledNodeLocatorBuilder();

  // As NodeLocatorBuilder::push.
  StorageResult<void> push(const NodeId& node, ByteView encoded_record);
  StorageResult<SpooledNodeLocatorBuild> finish() &&;

 private:
  SpooledPagedIndexBuilder locator_;
  SpooledPagedIndexBuilder records_;
  uint64_t rows_ = 0;
};

// "{uuid}-nodes.nloc2".
std::string node_locator_object_name(const Uuid& sst_id);

// Names and figures of a finished node locator for upload and the manifest.
struct NodeLocatorObject {
  std::string name;
  std::string relative_key;  // "sst/level{level}/{name}"
  ObjectPath path;
  uint64_t size = 0;
  uint64_t entry_count = 0;
};
NodeLocatorObject node_locator_object_key(const NamespaceLocation& ns, uint32_t level,
                                          const Uuid& sst_id, const NodeLocatorBuild& build);
NodeLocatorObject node_locator_object_key(const NamespaceLocation& ns, uint32_t level,
                                          const Uuid& sst_id, const SpooledNodeLocatorBuild& build);

// The node id an exact-record index key names (Invariant kRecordKeyWidth
// for a key that is not 16 bytes).
StorageResult<NodeId> node_record_id(std::string_view key);

// Row ordinals of `ids` found in the node locator object of `source`. An
// entry that is not a node id with a u64 ordinal is Invariant
// kInvalidLocatorEntry.
struct NodeOrdinals {
  std::map<NodeId, uint64_t> ordinals;
  PagedReadStats stats;
};
StorageResult<NodeOrdinals> node_locator_ordinals(RangeSource& source, std::span<const NodeId> ids);

// Exact records of `ids`: reads the first header for the record index's base
// offset, then one batched lookup; every record is decoded.
struct NodeExactRecords {
  std::map<NodeId, ExactNodeRecord> records;
  PagedReadStats stats;
};
StorageResult<NodeExactRecords> node_locator_exact_records(RangeSource& source,
                                                           std::span<const NodeId> ids);

}  // namespace tavrin
