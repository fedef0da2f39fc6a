// How a query run drives the planner: statistics of the committed state,
// lowering, then optimize_plan (the count rewrite once and the optimizer
// passes to a fixpoint of at most 8 iterations); and the EXPLAIN rows.
#pragma once

#include <memory>

#include "py/query_outcome.h"
#include "query/parser/statement.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"
#include "query/plan/optimize/cost/statistics.h"
#include "storage/cache/cache.h"
#include "storage/ingest/writer_session.h"

namespace tavrin::py {

struct PlannedStatement {
  std::shared_ptr<const PlannerStatistics> statistics;
  LogicalPlan plan;
};

// Statistics come from `statistics` (one record per manifest version);
// staged, uncommitted writes never enter them. Fails only with the
// lowering's error.
LowerResult<PlannedStatement> plan_statement(WriterSession& session, StatisticsCache& statistics,
                                             const Statement& statement);

// The EXPLAIN outcome of `statement`: the one column "plan", a row per
// line. Without RAW the route lines of the optimized plan's index lookups
// follow, read from a fresh snapshot of the committed state (through
// `caches`). Never fails; executes nothing.
// `params` are the query's: a seek by a numeric parameter is routed as the
// run would route it.
QueryOutcome explain_rows(const Statement& statement, const PlannedStatement& planned,
                          WriterSession& session, const std::shared_ptr<SharedCache>& caches,
                          const Params& params);

}  // namespace tavrin::py
