// The batch path: runs a scan chain (scan_chain.h) without a node value or
// a node-bound row per scanned node. The label's nodes are read as column
// batches with only the properties the chain reads (through the node
// property pages where the SSTs have them), pass the Filters, and are
// folded into the aggregation, projected in chunks, or offered to the
// TopN's selection (which keeps node ids and reads the nodes it kept once
// it has chosen them). The rows, their order and the errors
// are those the row path gives for the same plan; an aggregation holds its
// groups, not its input.
//
// The walker reaches it through BatchOperators, its delegated operators.
// The interruption check runs every kBatchRows rows, and what the path
// holds (groups, projected rows) is charged to the query's memory budget.
#pragma once

#include <cstdint>
#include <optional>

#include "query/columnar/result_columns.h"
#include "query/exec/runtime_value.h"
#include "query/exec/walker.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin::columnar {

inline constexpr std::string_view kEnvBatchPath = "TAVRIN_BATCH_PATH";

// Rows between two interruption checks (and per projected chunk).
inline constexpr uint64_t kBatchRows = 4096;

// On unless TAVRIN_BATCH_PATH is "0", "off" or "false" (read once), or a
// test turned it off.
bool batch_path_enabled();
// The test seam: forces the switch; nullopt restores the setting.
void set_batch_path_enabled(std::optional<bool> on);

// The rows of `plan` on the batch path; nullopt when it does not apply (the
// plan is no scan chain, the switch is off, or a row cap is in force, whose
// checks the row path makes between operators). A TopN plan needs its
// `bounds` (resolved from its parameters by the caller), and is answered
// with at most skip + limit rows held. For a top-level plan only.
QueryResult<std::optional<Rows>> run_batch_path(const LogicalPlan& plan, SnapshotReads& reads,
                                                const Params& params,
                                                std::optional<TopNBounds> bounds = std::nullopt);

// The rows of a top-level Project without DISTINCT over a scan chain, kept
// as columns (result_columns.h) with no row per result: what the query run
// of the Python client asks first. nullopt when this does not apply (as for
// run_batch_path, or the plan is another operator); the rows are then
// those of the walker. Its items have distinct names, as lowering makes
// them. Errors are those the row
// path gives; the columns count against the query's memory budget while
// they are built.
QueryResult<std::optional<ResultTable>> run_batch_table(const LogicalPlan& plan,
                                                        SnapshotReads& reads, const Params& params);

// The executor's delegated operators with the batch path: what a read
// query runs with (execute_operator's `delegated`).
class BatchOperators : public DelegatedOperators {
 public:
  QueryResult<std::optional<Rows>> batch_path(const LogicalPlan& plan, SnapshotReads& snapshot,
                                              const Params& params,
                                              std::optional<TopNBounds> bounds) override {
    return run_batch_path(plan, snapshot, params, bounds);
  }
};

}  // namespace tavrin::columnar
