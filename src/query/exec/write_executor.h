// The write executor: runs a plan that holds a writing operator (CREATE,
// MERGE, SET, REMOVE, DELETE, FOREACH) against the writer session. Every
// operator runs its inputs first and then hands each input row to the
// per-row write operators (write_ops.h), which stage upserts and tombstones
// in the session; an operator that reads takes its snapshot after its input
// ran, so it sees everything staged before it. Subtrees without a write are
// handed whole to the read executor on a snapshot with the staged writes.
//
// execute_write never commits and never rolls back: its caller commits with
// commit_batch (run_write_with_query_limits) on success, and on failure
// returns the session to a mark taken before the statement
// (WriterSession::staged_mark / rollback_to), so that a failed statement
// leaves none of its own writes staged and keeps the writes staged before it.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/runtime_value.h"
#include "query/exec/walker.h"
#include "query/plan/footprint.h"
#include "query/plan/logical_plan.h"
#include "storage/ingest/writer_session.h"
#include "storage/query_error.h"
#include "storage/query_limits.h"

namespace tavrin {

// What one write run counts. Created by the caller, passed to every write
// operator; nothing of it reaches the query's result.
struct WriteStats {
  Rows rows;
  uint64_t nodes_created = 0;
  uint64_t relationships_created = 0;
  uint64_t nodes_deleted = 0;
  uint64_t relationships_deleted = 0;
  uint64_t properties_set = 0;
  uint64_t labels_changed = 0;
  // The correlated write paths (UNWIND $list ... MERGE / SET in chunks).
  uint64_t correlated_lookups = 0;         // batched lookups issued
  uint64_t correlated_max_matches = 0;     // most rows of one chunk that found a node
  uint64_t correlated_used = 0;            // 1 once a correlated path ran a row
  uint64_t correlated_max_chunk_rows = 0;  // largest chunk size used
  uint64_t correlated_overlay_hits = 0;    // rows answered by the run's own writes
};

inline constexpr std::string_view kWriteUnwindNotList = "UNWIND requires a list; got {}";
inline constexpr std::string_view kWritePlanTooDeep = "write plan is nested too deeply";

// Runs `plan` against `session` with `params`. `want_rows` false: the
// caller needs only the effects, and the operators that can skip building
// output rows return none. `delegated` serves the operators the read
// executor hands out (expansion, vector search, procedures); null: the
// walker's default, which refuses them. Every argument must outlive the call.
QueryResult<Rows> execute_write(const LogicalPlan& plan, WriterSession& session,
                                const Params& params, WriteStats& stats,
                                const PlanFootprint& footprint, bool want_rows,
                                DelegatedOperators* delegated = nullptr);

// The commit at the end of a write plan, run under `limits` as
// run_with_query_limits runs the executor: commit_batch's result unchanged.
StorageResult<std::optional<CommitReceipt>> run_write_with_query_limits(const QueryLimits& limits,
                                                                        WriterSession& session);

// The chunk size of the correlated write paths, read from
// TAVRIN_CORRELATED_WRITE_CHUNK_ROWS at every call: unsigned decimal with at
// most one leading "+", 1 to 1024 (larger values give 1024); unset, not
// UTF-8, malformed, overflowing or 0 gives 128.
inline constexpr std::string_view kEnvCorrelatedWriteChunkRows =
    "TAVRIN_CORRELATED_WRITE_CHUNK_ROWS";
uint64_t correlated_write_chunk_rows(const Env& env = process_env());

}  // namespace tavrin
