// The operator executor: runs a read plan against a snapshot and returns
// each operator's whole output as one list of rows (materialised, not
// pipelined). Every operator run begins with the interruption check and ends
// with the row-cap check on its output.
//
// Plans are walked with an explicit stack, not by recursion, so a plan of
// any depth costs heap, not native stack. Correlated sub-plans (SemiApply,
// Apply, PatternList) run once per input row through a nested walk; their
// nesting is bounded by kMaxSubplanNesting and by the native stack left.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "query/exec/expand.h"
#include "query/exec/row_ops.h"
#include "query/exec/runtime_value.h"
#include "query/plan/footprint.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin {

inline constexpr uint32_t kMaxSubplanNesting = 1000;

inline constexpr std::string_view kWalkerWriteOperator =
    "write operators require execute_write(plan, &mut WriterSession, params)";
inline constexpr std::string_view kWalkerMultiwayJoin =
    "MultiwayJoin requires the factorised executor; set TAVRIN_FACTORIZE=1 (RFC-024)";
inline constexpr std::string_view kWalkerArgumentNoOuter =
    "Argument operator requires an outer row from a containing SemiApply / PatternList";
inline constexpr std::string_view kWalkerUnwindNotList = "UNWIND requires a list; got {}";
inline constexpr std::string_view kWalkerBatchCount =
    "batch property lookup returned {} results for {} values";
inline constexpr std::string_view kWalkerBatchAlignment =
    "batch property lookup result alignment was lost";
inline constexpr std::string_view kWalkerBatchMultiAlignment =
    "batched property lookup alignment was lost";
inline constexpr std::string_view kWalkerNodeCountRange = "node count exceeds Cypher INTEGER range";
inline constexpr std::string_view kWalkerSubplansTooDeep =
    "correlated sub-plans are nested too deeply";
inline constexpr std::string_view kWalkerOutOfMemory = "out of memory while executing the query";
inline constexpr std::string_view kWalkerNotAvailable =
    "operator {} is not available in this executor";

// What a TopN keeps: `skip` rows skipped, then at most `limit`.
struct TopNBounds {
  uint64_t skip = 0;
  uint64_t limit = 0;
};

// The operators other executor modules run (expansion, vector search,
// procedures), overridable as a test seam. The default expansion is the
// engine of expand.h, the default vector search execute_vector_search
// (vector_search.h), and procedures run execute_procedure_call.
class DelegatedOperators {
 public:
  virtual ~DelegatedOperators() = default;
  // `input` are the rows of the Expand's input; `args` its arguments with the
  // resolved range, `rel_mode` and `existence_only` from the footprint.
  virtual QueryResult<Rows> expand(const ops::Expand& op, Rows input,
                                   const walker::ExpandArgs& args, SnapshotReads& snapshot,
                                   const Params& params);
  // True while expand() is the engine's own: the executor may then take
  // expansions from the engine directly (a hop's rows streamed into a
  // grouping, an edge test answered from kept partners). A class that
  // overrides expand() returns false here.
  virtual bool engine_expand() const { return true; }
  virtual QueryResult<Rows> vector_search(const ops::VectorSearch& op, SnapshotReads& snapshot,
                                          const Params& params);
  virtual QueryResult<Rows> call_procedure(const ops::CallProcedure& op, SnapshotReads& snapshot,
                                           const Params& params);
  // The rows of a top-level Aggregate, Project or TopN (with its resolved
  // `bounds`) computed whole by a batch executor (query/columnar), or
  // nullopt to run it row by row. The default declines.
  virtual QueryResult<std::optional<Rows>> batch_path(const LogicalPlan& plan,
                                                      SnapshotReads& snapshot, const Params& params,
                                                      std::optional<TopNBounds> bounds);
};

// The nodes each value of a NodeByPropertyValue matches, one list per value
// in order. String values are looked up in one batch (every case with
// `batch_all`, else only the any-label multi case); a value without a node
// matches nothing, and only an answer count that differs from the number of
// strings is an alignment error.
QueryResult<std::vector<std::vector<NodeView>>> match_property_values(
    const ops::NodeByPropertyValue& op, std::span<const RuntimeValue> values,
    SnapshotReads& snapshot, bool batch_all);

// The one row an Argument yields: the outer row's values of its bindings
// (a binding the outer row lacks stays unbound). Fails without an outer row.
QueryResult<Row> argument_row(const ops::Argument& op, const Row* outer);

// Runs `plan` with `outer` as the current row of the nearest enclosing
// correlated operator (null at top level). `delegated` null: the default.
// Every argument must outlive the call.
QueryResult<Rows> execute_operator(const LogicalPlan& plan, SnapshotReads& snapshot,
                                   const Params& params, const Row* outer,
                                   const PlanFootprint& footprint,
                                   DelegatedOperators* delegated = nullptr);

}  // namespace tavrin
