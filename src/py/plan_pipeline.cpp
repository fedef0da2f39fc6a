/*
 * Turns a parsed statement into an optimized plan and renders such a plan as EXPLAIN rows.
 * plan_statement lowers, optimizes and returns the plan together with the statistics it was costed
 * on. explain_rows takes that pair, so its estimates come from the same record the optimizer used,
 * while index routes are read from a snapshot taken at the time of the call.
 */
#include "py/plan_pipeline.h"

#include "query/plan/explain.h"
#include "query/plan/explain_routes.h"
#include "query/plan/lower.h"
#include "query/plan/optimize/cost/cardinality.h"
#include "query/plan/optimize/pipeline.h"

namespace tavrin::py {

LowerResult<PlannedStatement> plan_statement(WriterSession& session, StatisticsCache& statistics,
                                             const Statement& statement) {
  // Shared ownership goes into the result, so the record stays alive as long as the plan that was
  // costed on it.
  std::shared_ptr<const PlannerStatistics> stats = statistics.get(session.manifest());
  TRY_ASSIGN(LogicalPlan lowered, lower_statement(statement, true));
  return PlannedStatement{stats, optimize_plan(std::move(lowered), *stats)};
}

QueryOutcome explain_rows(const Statement& statement, const PlannedStatement& planned,
                          WriterSession& session, const std::shared_ptr<SharedCache>& caches,
                          const Params& params) {
  std::shared_ptr<Snapshot> snapshot = session.snapshot_with_caches(caches);
  std::set<std::string> numeric;
  for (const auto& [name, value] : params)
    if (value.is(RuntimeKind::Integer) || value.is(RuntimeKind::Float)) numeric.insert(name);
  ExplainSources sources = explain_sources(*planned.statistics);
  // The callback holds references to two locals, so `sources` must not outlive this call.
  sources.route_lines = [&snapshot, &numeric](const LogicalPlan& plan,
                                              std::vector<std::string>& lines) {
    explain_index_choice(plan, *snapshot, lines, numeric);
  };
  QueryOutcome out;
  out.columns = {"plan"};
  for (const std::string& text : explain_plan(statement, planned.plan, sources)) {
    // A rendered entry may itself hold line breaks: each line is one row.
    size_t start = 0;
    // "a\nb" gives two rows, and "a\n" only one, because start then equals the size and is not 0.
    // An empty text still gives one empty row through the start == 0 test.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        if (start < text.size() || start == 0) {
          std::string line = text.substr(start);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          Row row;
          row.insert_or_assign("plan", RuntimeValue::string(std::move(line)));
          out.rows.push_back(std::move(row));
        }
        break;
      }
      std::string line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Row row;
      row.insert_or_assign("plan", RuntimeValue::string(std::move(line)));
      out.rows.push_back(std::move(row));
      start = nl + 1;
    }
  }
  return out;
}

}  // namespace tavrin::py
