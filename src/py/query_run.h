// The query run behind Client.cypher and Client.acypher: tokenize and parse
// one statement, carry out a lone schema command, or plan the statement and
// render it (EXPLAIN) or execute it as a read plan over a snapshot of the
// committed state or as a write plan against the writer session, whose
// writes are committed before the run returns.
//
// Runs with the client mutex held and never touches Python: every failure
// comes back as the exception value the calling method raises (ValueError
// for parse and lowering errors, RuntimeError for execution, commit and
// schema failures). Every error text has its control characters escaped
// and credentials inside URLs blanked.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "py/errors.h"
#include "py/query_outcome.h"
#include "query/exec/runtime_value.h"
#include "query/plan/logical_plan.h"
#include "query/plan/optimize/cost/statistics.h"
#include "storage/cache/cache.h"
#include "storage/ingest/writer_session.h"

namespace tavrin::py {

inline constexpr std::string_view kParseError = "Cypher parse error [{}]: {} at {}";
inline constexpr std::string_view kParseErrorEmpty = "Cypher parse error (empty diagnostic list)";
inline constexpr std::string_view kLowerError = "Cypher lower error: {}";
inline constexpr std::string_view kExecutionError = "Cypher execution error: {}";
// The query text of a cancelled acypher whose run stopped early.
inline constexpr std::string_view kQueryCancelled = "query cancelled";

struct QueryRunContext {
  WriterSession& session;
  std::shared_ptr<SharedCache> caches;  // the client's own cache set
  StatisticsCache& statistics;
  // Set when the future of acypher was cancelled or Ctrl-C reached cypher
  // (null when nothing can interrupt the run). A read
  // or the write operators stop at their next check and the run's own
  // staged writes are rolled back; a commit or a schema publication that
  // has begun runs to completion.
  const std::atomic<bool>* cancelled = nullptr;
};

Result<QueryOutcome, PyErrorValue> execute_cypher(const QueryRunContext& context,
                                                  std::string_view query, const Params& params);

// The outcome's columns: the item names of the projection (or procedure
// call) that ends the plan when the rows carry exactly those, else the
// first row's keys.
std::vector<std::string> outcome_columns(const LogicalPlan& plan, const Rows& rows);

}  // namespace tavrin::py
