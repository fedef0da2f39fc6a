// Projected property reads through an opened NodePropertyReader: for one
// record batch of a node SST and a set of property names, the values those
// rows have, read from the pages that hold the batch's NodeIds instead of the
// SST's property columns; and the scrub that proves named properties
// readable by decoding every page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/sst/nodes/property_pages/node_key.h"
#include "storage/sst/nodes/property_pages/reader.h"
#include "storage/sst/nodes/property_pages/value_codec.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
class FixedSizeBinaryArray;
class ListArray;
class BooleanArray;
template <typename T>
class NumericArray;
class UInt64Type;
using UInt64Array = NumericArray<UInt64Type>;
}  // namespace arrow

namespace tavrin {

// A live node as a projection returns it.
struct ProjectedNode {
  NodeId id;
  std::vector<std::string> labels;  // sorted, distinct
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
  ValueMap properties;  // the requested names the node has (Null for explicit nulls)
};

// One batch row: a tombstone (node absent) or a live node.
struct ProjectedNodeRow {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<ProjectedNode> node;

  bool tombstone() const { return !node; }
};

struct NodePropertyProjection {
  std::vector<ProjectedNodeRow> rows;  // one per batch row, in batch order
  uint64_t pages_read = 0;
  uint64_t probe_bytes = 0;  // stored bytes of the pages read
  // Growth of the object identity's two read counters during the call.
  uint64_t counter_growth_first = 0;
  uint64_t counter_growth_second = 0;
};

struct NodePropertyScrub {
  uint64_t pages = 0;
  uint64_t bytes = 0;
  uint64_t counter_growth_first = 0;
  uint64_t counter_growth_second = 0;
};

// The batch's "__labels" column (List<UInt32>, label ids), or null when it
// is missing or of another type (rows then carry their SST's scope).
const arrow::ListArray* node_label_ids(const arrow::RecordBatch& batch);

// Where file_node_properties puts the cells it reads. Rows are the batch's
// rows by position; properties come in ascending name order, each once.
// The base columns of a batch, checked.
struct NodePropertyBatchColumns {
  const arrow::FixedSizeBinaryArray* ids = nullptr;  // width 16
  const arrow::BooleanArray* tombstone = nullptr;
  const arrow::UInt64Array* lsn = nullptr;
  const arrow::UInt64Array* schema_version = nullptr;
  // The rows' ids as compared, laid out once for the walk and the sink.
  std::span<const NodeKey> keys;
};

class NodePropertyCellSink {
 public:
  virtual ~NodePropertyCellSink() = default;
  // The batch's base columns once checked, before any cell.
  virtual void begin(const NodePropertyBatchColumns&) {}
  // Whether the cells of `row` are kept (a tombstone's are only checked).
  virtual bool keeps(uint32_t row) const = 0;
  // The cells of property `name` follow.
  virtual void property(std::string_view name) = 0;
  // The cell of `row` (Null for an explicit null). An error stops the walk;
  // an Invariant one means "no rows".
  virtual StorageResult<void> cell(uint32_t row, Value value) = 0;
  // A cell holding a Bool, I64, F64 or Str, read in place (its text lives
  // until the call returns). The default builds the Value for cell().
  virtual StorageResult<void> scalar_cell(uint32_t row, const NodePropertyScalar& value) {
    return cell(row, value.to_value());
  }
};

// What a filing read.
struct NodePropertyFiling {
  uint64_t pages_read = 0;
  uint64_t probe_bytes = 0;
  uint64_t counter_growth_first = 0;
  uint64_t counter_growth_second = 0;
};

// Decoded pages shared by the filings of one object's batches, which run on
// several threads at once: a page is much larger than a batch slice, so
// neighbouring slices read the same pages. While the share keeps a page it
// is fetched, verified and decoded once, then walked by every filing that
// reads it. It keeps the `kept` latest pages (by page order) of each
// property. A filing answers as it does without a share: a failed fetch is
// not kept (each filing fetches for itself again), a damaged page fails
// every filing that reads it.
class NodePropertyPageShare {
 public:
  explicit NodePropertyPageShare(size_t kept = 4);
  ~NodePropertyPageShare();
  NodePropertyPageShare(const NodePropertyPageShare&) = delete;
  NodePropertyPageShare& operator=(const NodePropertyPageShare&) = delete;

  // How many pages were decoded through the share, since it was made.
  uint64_t decoded() const;

  struct State;
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The cells of `names` for the rows of `batch` handed to `sink`, under the
// checks, limits and "no rows" answers of project_node_properties (below),
// which is this walk filing into property maps. The sink is told of the
// batch's rows through begin(); nullopt means the cells it got must be
// dropped. Pages come through `share` when one is given.
StorageResult<std::optional<NodePropertyFiling>> file_node_properties(
    const NodePropertyReader& reader, const arrow::RecordBatch& batch,
    std::span<const std::string> names, uint64_t base_ordinal, NodePropertyCellSink& sink,
    NodePropertyPageShare* share = nullptr);

// Projects `names` (duplicates allowed, counted against max_properties) for
// the rows of `batch`, a record batch of the reader's node SST whose first
// row has row ordinal `base_ordinal`. The batch needs "node_id"
// (FixedSizeBinary(16)), "tombstone" (Boolean), "lsn" and "__schema_version"
// (UInt64); "__labels" (List<UInt32>) is optional. Labels map through
// `labels`; a row without a known label gets `scope` when it is not empty.
//
// nullopt ("no rows") when the pages cannot answer for this batch: damaged,
// inconsistent or vanished pages, or cells whose ordinals say the batch is
// not the rows the pages describe. The caller then reads the node SST's own
// columns. Errors: Precondition for requests beyond max_query_rows,
// max_properties, max_name_bytes or max_index_query_bytes; Timeout,
// Cancelled and other store errors unchanged; Invariant when a row ordinal
// passes u64.
// Pages come through `share` when one is given.
StorageResult<std::optional<NodePropertyProjection>> project_node_properties(
    const NodePropertyReader& reader, const arrow::RecordBatch& batch,
    std::span<const std::string> names, uint64_t base_ordinal, const LabelDict& labels,
    std::string_view scope, NodePropertyPageShare* share = nullptr);

// Reads and decodes every page of the named properties the object holds,
// keeping nothing. Every error is returned (nothing is filtered).
StorageResult<NodePropertyScrub> scrub_node_properties(const NodePropertyReader& reader,
                                                       std::span<const std::string> names);

}  // namespace tavrin
