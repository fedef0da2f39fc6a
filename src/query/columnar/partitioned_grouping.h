// A grouping read from column cells, folded on every core. The rows that
// reach the aggregation are gathered in windows of batches; each window is
// folded by parts, each part taking only the rows whose group falls in it
// (StreamingAggregation::partition_of), in scan order. A group lives in one
// part and sees its rows in the order one aggregation would, so sums of
// floats come out bit for bit, and the parts finish as that aggregation
// (same rows, same order, same first error). Below one window of rows
// everything is folded by one part on the calling thread.
//
// The calling thread checks the interruption before each window and
// charges the window and the groups to the query's memory budget; a
// window the budget cannot hold is folded at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "query/exec/aggregate.h"
#include "query/exec/query_memory.h"
#include "query/exec/runtime_value.h"
#include "storage/query_error.h"
#include "storage/read/column_scan.h"

namespace tavrin::columnar {

inline constexpr std::string_view kEnvParallelGrouping = "TAVRIN_PARALLEL_GROUPING";

// On unless TAVRIN_PARALLEL_GROUPING is "0", "off" or "false" (read once),
// or a test turned it off.
bool parallel_grouping_enabled();
// Test seams: force the switch; the rows of a window (also the least rows
// folded in parts); the number of parts. nullopt restores the default.
void set_parallel_grouping_enabled(std::optional<bool> on);
void set_grouping_window_rows(std::optional<size_t> rows);
void set_grouping_parts(std::optional<size_t> parts);

// How a grouping item reads a row: the cell of `column`, or, with `expr`,
// `expr` evaluated on a row that binds only `binding` to that cell (the
// caller has checked that `expr` reads no other binding, so the value and
// the error are those of the whole row). `expr` must outlive the reads.
struct GroupCell {
  size_t column = 0;
  const Expr* expr = nullptr;
  std::string_view binding;
};

// A row's grouping values and aggregate arguments read from its batch's
// cells: `group_cells` tells how each grouping item reads, `arg_columns`
// holds the column of each aggregate's argument (SIZE_MAX for count(*),
// whose argument is then null). `params` must outlive it.
class AggregationCells {
 public:
  AggregationCells(std::vector<GroupCell> group_cells, std::vector<size_t> arg_columns,
                   const Params& params);

  // Reads row `row` of `columns`; group() and args() give it until the next
  // read. The first grouping item's evaluation error, as the row path
  // reports it (QueryError::from_eval).
  QueryResult<void> read(std::span<const PropertyColumn> columns, size_t row);
  // read() of the grouping values alone, and of the arguments alone.
  QueryResult<void> read_group(std::span<const PropertyColumn> columns, size_t row);
  void read_args(std::span<const PropertyColumn> columns, size_t row);
  std::span<RuntimeValue> group() { return group_values_; }
  std::span<const RuntimeValue* const> args() const { return arg_ptrs_; }

 private:
  std::vector<GroupCell> group_cells_;
  std::vector<size_t> arg_columns_;
  const Params& params_;
  Row eval_row_;  // the bindings an evaluated item reads
  std::vector<RuntimeValue> group_values_;
  std::vector<RuntimeValue> arg_values_;
  std::vector<const RuntimeValue*> arg_ptrs_;
};

class PartitionedGrouping {
 public:
  // `group_cells` tells how each grouping item reads a row (AggregationCells),
  // `arg_columns` holds the batch column of each aggregate's argument
  // (SIZE_MAX for count(*)). `group`, `aggs` and `params` must outlive it.
  // A grouping item's evaluation error fails take() or finish() as it
  // fails one aggregation fed the rows in scan order: the error of the
  // first failing row.
  PartitionedGrouping(std::span<const GroupItem> group, std::span<const AggOutput> aggs,
                      const Params& params, std::vector<GroupCell> group_cells,
                      std::vector<size_t> arg_columns);
  ~PartitionedGrouping();
  PartitionedGrouping(const PartitionedGrouping&) = delete;
  PartitionedGrouping& operator=(const PartitionedGrouping&) = delete;

  // Row `row` of the batch being read goes to the aggregation.
  void keep(size_t row) { kept_.push_back(static_cast<uint32_t>(row)); }
  // The kept rows of `batch` join the window (its columns are moved out);
  // a full window is folded. The interruption's or the budget's error.
  QueryResult<void> take(ColumnBatch& batch);
  // Folds what is left; the rows one aggregation would finish with.
  QueryResult<Rows> finish();

 private:
  struct Held {
    std::vector<PropertyColumn> columns;
    std::vector<uint32_t> rows;  // the kept rows, ascending
  };
  QueryResult<void> fold_window();
  QueryResult<void> fold_part(size_t part, bool all);
  void clear_window();

  std::span<const GroupItem> group_;
  std::span<const AggOutput> aggs_;
  const Params& params_;
  std::vector<GroupCell> group_cells_;
  std::vector<size_t> arg_columns_;
  const size_t window_rows_;
  std::vector<uint32_t> kept_;
  std::vector<Held> window_;
  size_t window_size_ = 0;  // kept rows in the window
  // Per kept row of the window (in window order), its part, and, when a
  // grouping item is evaluated, its grouping values (one per item), so
  // that a part folds them without evaluating them again.
  std::vector<uint8_t> part_of_;
  std::vector<RuntimeValue> group_values_;
  bool evaluated_ = false;                                    // some grouping item is an expression
  std::vector<std::unique_ptr<StreamingAggregation>> parts_;  // chosen at the first fold
  QueryMemoryCharge window_charge_;
  QueryMemoryCharge group_charge_;
};

}  // namespace tavrin::columnar
