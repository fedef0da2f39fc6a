// The procedures a Cypher CALL reaches: routing by namespace and name, the
// argument conventions every procedure follows, and the YIELD projection of
// a procedure's raw columns into rows.
//
// Routing (namespaces compared byte for byte):
//   db, db.schema      catalog procedures (catalog.cpp)
//   algo, none         graph algorithms (algo.cpp)
//   db.index.vector    queryNodes only; search   bm25, vector, hybrid
//                      (both through the search procedure entries below)
// Nothing is read before the namespace is accepted.
//
// Arguments are evaluated against an empty row and the query parameters;
// a failed evaluation ends the call through QueryError::from_eval. Errors a
// procedure reports itself are Eval errors with an empty span carrying one
// of the messages of its file. A procedure that runs out of memory ends
// with kProcOutOfMemory instead of taking the process down.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "query/exec/runtime_value.h"
#include "query/plan/logical_plan.h"
#include "storage/query_error.h"
#include "storage/read/snapshot_reads.h"

namespace tavrin {

inline constexpr std::string_view kProcUnknownNamespace =
    "unknown procedure namespace `{}` (supported: `algo`, `db`, `db.schema`, `db.index.vector`, "
    "`search`)";
inline constexpr std::string_view kProcUnknownVectorProcedure =
    "unknown procedure `db.index.vector.{}` (supported: queryNodes)";
// Full name, column asked for, the procedure's columns joined by ", ".
inline constexpr std::string_view kProcNoOutputColumn =
    "procedure `{}` has no output column `{}` (available: {})";
// Full name.
inline constexpr std::string_view kProcOutOfMemory = "procedure `{}` ran out of memory";
inline constexpr std::string_view kProcNeedsStorage =
    "procedure `{}` needs a storage snapshot to read from";

// Runs the CALL of `op` over `snapshot` with `params`: the procedure's rows
// after the YIELD projection, or its error.
QueryResult<Rows> execute_procedure_call(const ops::CallProcedure& op, SnapshotReads& snapshot,
                                         const Params& params);

// The column names a CALL of `op` without YIELD returns, in order, when its
// procedure is known (catalog, algorithm and search procedures); nullopt
// otherwise.
std::optional<std::vector<std::string>> procedure_columns(const ops::CallProcedure& op);

// Turns a procedure's raw result (at most four columns; every value row holds
// one value per column) into rows under the YIELD items: each item's column
// must be one of `columns` (kProcNoOutputColumn otherwise, before any row is
// built); a later item with the same alias replaces the earlier value.
// Without items every column is returned under its own name.
QueryResult<Rows> project_procedure_yield(std::string_view full_name,
                                          std::span<const std::string_view> columns,
                                          std::vector<std::vector<RuntimeValue>> values,
                                          const std::vector<YieldColumn>& yields);

// The plain equality and membership conditions over strings and booleans of
// a `filter` option, in ascending property order: a string or boolean, a
// list of them, or a condition map whose two-letter keys "in" (a list or one
// value) or "eq" (one value) qualify, compared without ASCII case. Anything
// else gives no term; an absent or non-map filter gives none.
std::vector<std::pair<std::string, std::vector<Value>>> filter_equality_terms(
    const RuntimeValue* filter);

// ---- shared by the procedure files ----

// An Eval error with an empty span.
QueryError procedure_error(std::string message);

// `expr` evaluated against an empty row.
QueryResult<RuntimeValue> evaluate_argument(const Expr& expr, const Params& params);

// The storage snapshot behind `reads`, or kProcNeedsStorage for `full_name`.
QueryResult<const Snapshot*> procedure_snapshot(SnapshotReads& reads, std::string_view full_name);

// The catalog route: namespace "db" or "db.schema".
QueryResult<Rows> catalog_procedure(const ops::CallProcedure& op, SnapshotReads& reads);

// The algorithm route: namespace "algo" or none.
QueryResult<Rows> algorithm_procedure(const ops::CallProcedure& op, SnapshotReads& reads,
                                      const Params& params);

// The search routes (search.cpp): namespace "search", and
// db.index.vector.queryNodes.
QueryResult<Rows> search_procedure(const ops::CallProcedure& op, SnapshotReads& reads,
                                   const Params& params);
QueryResult<Rows> vector_query_nodes_procedure(const ops::CallProcedure& op, SnapshotReads& reads,
                                               const Params& params);

}  // namespace tavrin
