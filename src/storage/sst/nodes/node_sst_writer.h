// NodeSstWriter turns node rows, handed over in strictly ascending node-id
// order, into one node SST (node_sst_schema.h): a Parquet file built in an
// anonymous spool file and handed back as a read-only memory mapping. While
// the rows pass it fills the SST's bloom filter over node ids, one HyperLogLog
// sketch per declared scalar property, and the tallies of the SST's manifest
// descriptor; after closing the file it takes the per-property column
// statistics from the file's own footer.
//
// Parquet settings: zstd at the configured level on every column, data pages
// V2 of at most 1 MiB or 20,000 rows, dictionary encoding (1 MiB dictionary
// pages, plain fallback), chunk statistics on every column, page index,
// row groups of the configured row count, the Arrow schema stored under
// "ARROW:schema", no Parquet bloom filters.
//
// A writer belongs to one build thread. After any error the caller drops it;
// the spool file is anonymous and vanishes with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/schema.h"
#include "core/shared_bytes.h"
#include "storage/sst/bloom.h"
#include "storage/manifest/statistics.h"
#include "storage/sst/hll.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace tavrin {

namespace node_sst_msg {
// Writer (Invariant unless noted).
inline constexpr std::string_view kInvalidProperty = "label '{}' contains invalid property '{}': {}";
inline constexpr std::string_view kSpoolCreate = "node SST spool create: {}";  // Io
inline constexpr std::string_view kWriterInit = "parquet writer init: {}";
inline constexpr std::string_view kSchemaMismatch = "node SST batch schema mismatch: expected {}, got {}";
inline constexpr std::string_view kMissingNodeId = "missing node_id column";
inline constexpr std::string_view kNodeIdType = "node_id column has wrong array type";
inline constexpr std::string_view kMissingTombstone = "missing tombstone column";
inline constexpr std::string_view kTombstoneType = "tombstone column has wrong array type";
inline constexpr std::string_view kMissingLsn = "missing lsn column";
inline constexpr std::string_view kLsnType = "lsn column has wrong array type";
inline constexpr std::string_view kMissingSchemaVersion = "missing __schema_version column";
inline constexpr std::string_view kSchemaVersionType = "__schema_version column has wrong array type";
inline constexpr std::string_view kNullNodeId = "node_id may not be null";
inline constexpr std::string_view kNodeIdWidth = "node_id row length != 16";
inline constexpr std::string_view kNotSorted =
    "node SST rows must be sorted by node_id ascending; observed {} after {} at row {}";
inline constexpr std::string_view kParquetWrite = "parquet write: {}";
inline constexpr std::string_view kParquetClose = "parquet close: {}";
inline constexpr std::string_view kSpoolSync = "node SST spool sync: {}";          // Io
inline constexpr std::string_view kSpoolMetadata = "node SST spool metadata: {}";  // Io
inline constexpr std::string_view kEmptySpool = "parquet close produced an empty node SST spool";
inline constexpr std::string_view kSpoolMmap = "node SST spool mmap: {}";  // Io
inline constexpr std::string_view kMmapLength = "node SST mmap length disagrees with spool metadata";
inline constexpr std::string_view kStatsOpen = "parquet open for stats: {}";
// Batch builder.
inline constexpr std::string_view kTypeMismatch = "property '{}' value {} does not match declared type {}";
inline constexpr std::string_view kInt32Range = "property '{}' i64={} does not fit Int32";
inline constexpr std::string_view kFloat32Overflow = "property '{}' f64={} overflows Float32";
inline constexpr std::string_view kDateRange = "property '{}' date i64={} does not fit i32";
inline constexpr std::string_view kFloatVectorDim = "property '{}' float vector dim={} != declared {}";
inline constexpr std::string_view kInt8VectorDim = "property '{}' int8 vector dim={} != declared {}";
inline constexpr std::string_view kVectorForInt8Dim =
    "property '{}' vector dim={} != declared int8 vector {}";
inline constexpr std::string_view kInt8Append = "int8 vector append for '{}': {}";
inline constexpr std::string_view kJsonEncode = "json encode for '{}': {}";
inline constexpr std::string_view kOverflowEncode = "overflow encode: {}";
inline constexpr std::string_view kNodeIdAppend = "node_id append: {}";
inline constexpr std::string_view kBatchBuild = "node batch build: {}";
}  // namespace node_sst_msg

struct NodeSstWriterOptions {
  int compression_level = 6;  // zstd
  uint64_t row_group_rows = 131072;  // never 0
  uint64_t data_page_size_limit = 1 << 20;
  uint64_t write_batch_size = 8192;
  uint64_t expected_keys = 0;  // sizes the bloom filter
  uint8_t bloom_bits_per_key = 10;
};

// One row: `payload` is the node's NodeWriteRecord JSON, nullopt for a
// tombstone.
struct PendingNodeRow {
  std::optional<std::string> payload;
  NodeId node_id;
  uint64_t lsn = 0;
};

// Files smaller than this come back without their bloom filter.
inline constexpr uint64_t kNodeSstBloomMinFileBytes = 262144;

struct NodeSstOutput {
  std::vector<PropertyColumnStats> property_stats;  // one per declared property
  uint64_t row_count = 0;
  uint64_t tombstone_count = 0;
  NodeId min_node_id;  // first written; all zero without rows
  NodeId max_node_id;  // last written
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t min_schema_version = 0;
  uint64_t max_schema_version = 0;
  std::optional<BloomFilter> bloom;  // only for files of kNodeSstBloomMinFileBytes or more
  SharedBytes file;                  // the mapped Parquet file
};

class NodeSstWriter {
 public:
  // Checks every property name (Invariant kInvalidProperty), creates the
  // spool file in the spool directory (Io kSpoolCreate) and opens the Parquet
  // writer (kWriterInit). `batch_size` 0 counts as 1.
  static StorageResult<NodeSstWriter> create(LabelDef definition, NodeSstWriterOptions options,
                                             uint64_t batch_size);

  NodeSstWriter(NodeSstWriter&&) noexcept;
  NodeSstWriter& operator=(NodeSstWriter&&) noexcept;
  NodeSstWriter(const NodeSstWriter&) = delete;
  NodeSstWriter& operator=(const NodeSstWriter&) = delete;
  ~NodeSstWriter();

  // Appends a row; writes the pending rows as one batch when batch size rows
  // are pending.
  StorageResult<void> push_row(PendingNodeRow row);
  // Writes the pending rows, if any, as one record batch.
  StorageResult<void> write_batch();
  // Writes what is pending, closes, syncs and maps the file, collects the
  // statistics.
  StorageResult<NodeSstOutput> finish() &&;

  const std::shared_ptr<arrow::Schema>& schema() const;
  // The sketches, keyed by column name (for tests and compaction).
  const std::map<std::string, HllSketch>& property_sketches() const;

 private:
  struct Impl;
  explicit NodeSstWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One record batch of `rows` over `schema` (node_sst_arrow_schema of
// `properties`): tombstones get an empty label list, nulls and schema
// version 0; live rows their decoded record's labels, typed cells and an
// __overflow_json object of every undeclared property (null when none).
StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_sst_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDef> properties,
    std::span<const PendingNodeRow> rows);

// The sketches of `properties` a writer keeps: one empty precision-10 sketch
// per scalar-typed property, keyed "prop_{name}" (a later duplicate name
// replaces an earlier one).
std::map<std::string, HllSketch> new_property_sketches(std::span<const PropertyDef> properties);

// Adds every non-null value of each sketched column of `batch`.
void update_property_sketches(const arrow::RecordBatch& batch,
                              std::span<const PropertyDef> properties,
                              std::map<std::string, HllSketch>& sketches);

// Per-property statistics from the footer of a finished file (nothing is read
// but the footer; an empty property list returns at once).
StorageResult<std::vector<PropertyColumnStats>> collect_property_column_stats(
    std::span<const PropertyDef> properties, const SharedBytes& file,
    const std::map<std::string, HllSketch>& sketches);

}  // namespace tavrin
