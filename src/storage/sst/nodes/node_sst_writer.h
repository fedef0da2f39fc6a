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
// The batch builder (node_sst_batch.h) and the footer statistics
// (node_sst_stats.h) are its two other parts.
//
// Each full row group is encoded and compressed on the worker pool as a file
// of its own (a few at once, the writer waiting for the oldest past that),
// and the files are spliced in row order into the spool (parquet_splice.h):
// the bytes are those of one Parquet writer fed the same batches. Errors of
// an encoding surface from a later write or from finish().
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
#include "core/shared_bytes.h"
#include "storage/manifest/schema.h"
#include "storage/manifest/statistics.h"
#include "storage/sst/bloom.h"
#include "storage/sst/hll.h"
#include "storage/sst/nodes/node_sst_batch.h"
#include "storage/sst/nodes/node_sst_messages.h"
#include "storage/sst/nodes/node_sst_stats.h"
#include "storage/sst/scratch_file.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace tavrin {

struct NodeSstWriterOptions {
  int compression_level = 6;         // zstd
  uint64_t row_group_rows = 131072;  // never 0
  uint64_t data_page_size_limit = 1 << 20;
  uint64_t write_batch_size = 8192;
  uint64_t expected_keys = 0;  // sizes the bloom filter
  uint8_t bloom_bits_per_key = 10;
  // finish() also hands back the spool file, for a caller that uploads
  // from it: reading the file keeps its pages out of the process's
  // resident memory, which reading the mapping does not.
  bool keep_spool = false;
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
  std::optional<ScratchFile> spool;  // the same file, synced and rewound, with keep_spool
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
  // Writes the pending rows, then `rows` as one record batch (for a caller
  // that decodes the records once for several consumers).
  StorageResult<void> write_decoded(std::span<const DecodedNodeRow> rows);
  // write_decoded in two steps, so that one thread can build the next batch
  // while another writes this one: build_decoded only reads the writer's
  // schema and may run at the same time as write_built; write_built takes
  // the batches in row order (rows pending from push_row go first).
  StorageResult<std::shared_ptr<arrow::RecordBatch>> build_decoded(
      std::span<const DecodedNodeRow> rows) const;
  StorageResult<void> write_built(const std::shared_ptr<arrow::RecordBatch>& batch);
  // Writes what is pending, closes, syncs and maps the file, collects the
  // statistics.
  StorageResult<NodeSstOutput> finish() &&;

  const std::shared_ptr<arrow::Schema>& schema() const;
  // The sketches, keyed by column name (for tests and compaction).
  const std::map<std::string, HllSketch>& property_sketches() const;

 private:
  struct Impl;
  explicit NodeSstWriter(std::unique_ptr<Impl> impl);
  StorageResult<void> write_record_batch(const std::shared_ptr<arrow::RecordBatch>& batch);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
