// Node decoding for snapshot reads: memtable write records and node SST
// record batches (node_sst_schema.h) into NodeViews, label ids into label
// names, and the winner map the batched lookups fold SST rows into.
//
// Columns are found by name, once per batch. Label ids outside the
// dictionary are dropped; a row whose ids resolve to nothing gets the
// fallback label (the SST's scope), a memtable record none. Properties of
// the overflow JSON replace typed values of the same name.
//
// All of it is synchronous CPU work; nothing here reads objects. Decoders
// of this file never check the query limits except scan_projected_batches,
// between batches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "storage/manifest/schema.h"
#include "storage/node_view.h"
#include "storage/read/label_table.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/predicates.h"
#include "storage/storage_error.h"

namespace tavrin {

// The ids of rows [start, end) of a node_id column, in row order: a
// 16-byte fixed-size binary array (Invariant kNodeIdWidth for another
// width, kNodeIdMissing for another type). A start at or past the end, or
// past the column, gives none; an end past the column stops at it.
StorageResult<std::vector<NodeId>> node_ids_from_column(const arrow::Array& column, int64_t start,
                                                        int64_t end);

// Label names of `ids` through `labels` (ids outside it dropped), sorted and
// distinct; `fallback` alone when nothing remains and it is not empty.
std::vector<std::string> resolve_label_ids(std::span<const uint32_t> ids, const LabelDict& labels,
                                           std::string_view fallback);

// The view of node `id` that the write record `record` (JSON bytes) written at
// `lsn` describes. Errors: Json of the record's parser.
StorageResult<NodeView> node_view_from_record(const NodeId& id, uint64_t lsn,
                                              std::string_view record, const LabelDict& labels,
                                              std::string_view fallback);

// The newest write of a node met so far: its LSN and view, none for a
// tombstone.
struct NodeWinner {
  uint64_t lsn = 0;
  std::optional<NodeView> view;
};
using WinnerMap = std::unordered_map<NodeId, NodeWinner>;

// Offers (lsn, view) for `id`: it replaces the entry only with a strictly
// greater LSN, so on equal LSNs the candidate offered first stays.
void offer_winner(WinnerMap& winners, const NodeId& id, uint64_t lsn, std::optional<NodeView> view);

// Folds the rows of `batches` whose id is in `wanted` into `winners` by
// offer_winner. Every base column, every declared property's column and
// the overflow column must be present (Invariant node_read_msg texts).
StorageResult<void> decode_node_batch(const RecordBatchList& batches,
                                      std::span<const PropertyDef> properties,
                                      const LabelDict& labels, std::string_view fallback,
                                      const std::unordered_set<NodeId>& wanted, WinnerMap& winners);

// How a scan decodes rows: only the named properties when `read_columns` is
// set (an empty set decodes none and leaves the overflow JSON unparsed);
// missing property and overflow columns are not errors.
// With `required_label`, a live row whose labels lack it is handed to the
// sink without a view (its properties are not decoded): for a scan of that
// label such a row hides older versions of its node exactly as a tombstone.
struct ScanDecodeOptions {
  const std::set<std::string, std::less<>>* read_columns = nullptr;
  std::optional<std::string_view> required_label;
};

// Calls `sink(id, lsn, view or none for a tombstone)` for every row of
// `batch`, in row order; the sink's error stops the walk.
using ScanRowSink =
    std::function<StorageResult<bool>(const NodeId&, uint64_t, std::optional<NodeView>)>;
StorageResult<void> decode_scan_batch(const arrow::RecordBatch& batch,
                                      std::span<const PropertyDef> properties,
                                      const LabelDict& labels, std::string_view fallback,
                                      const ScanDecodeOptions& options, const ScanRowSink& sink);

// The live rows of `batch` carrying `label` appended to `out` (the rows
// decode_scan_batch would give views for, in row order), the overflow JSON
// read straight into the columns. `last` is the id of the row before the
// batch and is moved to its last row. false, with `out` unusable: the ids
// do not ascend, an overflow object's keys do not ascend (as written), or
// a column cannot stay native; decoding errors are returned.
StorageResult<bool> decode_scan_batch_columns(const arrow::RecordBatch& batch,
                                              std::span<const PropertyDef> properties,
                                              const LabelDict& labels, std::string_view fallback,
                                              std::string_view label, std::optional<NodeId>& last,
                                              LabelTableBuilder& out);

// Removes every property whose name is not in `keep`.
void project_properties(NodeView& view, const std::set<std::string, std::less<>>& keep);

}  // namespace tavrin
