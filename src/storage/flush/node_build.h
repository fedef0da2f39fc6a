// The Nodes half of the level-0 build of a flush: one Nodes SST from the
// memtable's node rows (every property in __overflow_json, since the
// writer gets no declared property) with its side files, in this upload
// order: the bloom side-car (separately, in memory), the unique, equality
// and composite side-cars, the label index, the node locator with the
// exact node records (".nloc2"), and the node property pages (".npp").
//
// The rows are read in batches of kFlushNodeBatchRows. This thread reads
// each batch and decodes its live records (several workers, a few thousand
// rows each); the batch's Parquet record batch, its exact records and the
// encodings of its property values are then built by tasks of their own
// (the node SST writer encodes each full row group on the worker pool
// too), and the consumers take the batches in order, each as a stream of
// its own on the worker pool at its own pace: the Parquet write, the node
// locator, the unique, equality and composite side-cars, the label
// postings with the per-label statistics, and the property pages. At most
// four batches are held at once (the reader waits for the slowest stream
// to free one), which bounds the build's memory by four decoded batches
// with their record batches, exact records and encoded values, and the
// row groups the writer has in flight. The side-car, label-index and
// property-page finishers then run at once.
// The failure reported is the one a single thread feeding every consumer
// row by row would have met first (the earliest row; in one row the
// side-cars, the label postings, then the pages), then an unreadable
// record, then the Parquet body's and the node locator's, after every
// stream has ended. Label ids are deduplicated per node before they reach
// the label index and the statistics (a record that lists a label twice
// would otherwise make the label index refuse its duplicate key and fail
// every flush of the memtable); the Parquet __labels column keeps the
// record's list as written.
//
// Writes nothing to the store. Every spool file is released on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "core/uuid.h"
#include "storage/flush/built_sst.h"
#include "storage/manifest/schema.h"
#include "storage/memtable/memtable.h"
#include "storage/object_store/paths.h"

namespace tavrin {

namespace flush_msg {
inline constexpr std::string_view kPagesNotBound =
    "node property pages are not bound to their Nodes SST";
inline constexpr std::string_view kPagesUuid =
    "node property pages UUID differs from parent Nodes SST";
}  // namespace flush_msg

// One memtable node entry: the NodeWriteRecord JSON (shared with the
// memtable), absent for a tombstone.
struct FlushNodeRow {
  std::optional<SharedBytes> payload;
  NodeId node_id;
  uint64_t lsn = 0;
};

inline constexpr uint64_t kFlushNodeBatchRows = 16384;

// Builds the Nodes SST of `rows` (strictly ascending node ids, not empty)
// under a new time-ordered id, or under `id` when given (for tests that
// compare the bytes of two builds).
StorageResult<BuiltSst> build_l0_nodes_sst(const NamespaceLocation& ns,
                                           const std::vector<FlushNodeRow>& rows,
                                           const Schema& schema, const LabelDict& labels,
                                           const Env& env = process_env(),
                                           std::optional<Uuid> id = std::nullopt);
// The same from the node entries of `table` (at least one), read in key
// order batch by batch while the build runs: the rows are never gathered,
// so the build's memory is set by its batch and its sorters' budgets. The
// table must stay unchanged until the build returns.
StorageResult<BuiltSst> build_l0_nodes_sst(const NamespaceLocation& ns, const Memtable& table,
                                           const Schema& schema, const LabelDict& labels,
                                           const Env& env = process_env(),
                                           std::optional<Uuid> id = std::nullopt);
// The number of node entries of `table` (they come first in key order).
uint64_t memtable_node_count(const Memtable& table);

// The label ids of a record without repeats, ascending.
std::vector<uint32_t> distinct_labels(std::vector<uint32_t> labels);

struct NodeSstOutput;

// The descriptor of node SST `id` of `scope` written as `output` at `level`
// under object name `name`: what the body tells (its property statistics
// moved out of `output`); the caller adds the bloom and side-file entries.
SstDescriptor node_sst_descriptor(const Uuid& id, std::string scope, uint32_t level,
                                  std::string_view name, NodeSstOutput& output);

}  // namespace tavrin
