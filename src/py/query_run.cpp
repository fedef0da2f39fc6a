#include "py/query_run.h"

#include <chrono>
#include <optional>
#include <set>

#include "core/profile.h"
#include "core/text_format.h"
#include "py/plan_pipeline.h"
#include "py/schema_commands.h"
#include "py/text_escape.h"
#include "query/columnar/batch_path.h"
#include "query/columnar/hop_table.h"
#include "query/exec/factor.h"
#include "query/exec/query_memory.h"
#include "query/exec/walker.h"
#include "query/exec/write_executor.h"
#include "query/parser/lexer.h"
#include "query/parser/parser.h"
#include "query/plan/footprint.h"
#include "query/plan/optimize/pipeline.h"
#include "query/procedures/dispatch.h"
#include "storage/cancel.h"
#include "storage/read/snapshot_query_reads.h"

namespace tavrin::py {
namespace {

using RunResult = Result<QueryOutcome, PyErrorValue>;

PyErrorValue safe(PyErrorValue e) {
  e.text = safe_error_text(e.text);
  return e;
}

std::string span_text(uint64_t start, uint64_t end) {
  return fill("[{}..{})", {dec(start), dec(end)});
}

PyErrorValue parse_error(const Diagnostic& d) {
  return safe(value_error(fill(kParseError, {diagnostic_kind_name(d.kind), d.message,
                                             span_text(d.span.start, d.span.end)})));
}

PyErrorValue execution_error(const QueryError& e) {
  return safe(runtime_error(fill(kExecutionError, {e.to_string()})));
}

// The query context of a run: its cancellation flag (set by a cancelled
// acypher future, or by Ctrl-C during cypher), no deadline.
std::optional<QueryContext> cancel_context(const std::atomic<bool>* cancelled) {
  if (!cancelled) return std::nullopt;
  // The flag lives as long as the run (the bridge owns it); the context
  // only reads it.
  CancelFlag alias(std::shared_ptr<void>(), const_cast<std::atomic<bool>*>(cancelled));
  return QueryContext{std::move(alias), std::nullopt};
}

bool is_cancelled(const std::atomic<bool>* cancelled) {
  return cancelled && cancelled->load(std::memory_order_relaxed);
}

RunResult run_read_plan(const QueryRunContext& ctx, const LogicalPlan& plan, const Params& params) {
  SnapshotQueryReads reads(ctx.session.snapshot_with_caches(ctx.caches));
  const PlanFootprint footprint = collect_plan_footprint(plan);
  std::optional<columnar::ResultTable> table;
  QueryResult<Rows> rows = [&]() -> QueryResult<Rows> {
    ProfileSpan span(profile_labels::kWalkerExecute);
    QueryContextScope scope(cancel_context(ctx.cancelled));
    // One count for the run and the flattening of its factorized result.
    QueryMemoryScope memory;
    if (factorize_enabled()) {
      // No row cap is in force for a query from Python.
      TRY_ASSIGN(FactorizedResult result, execute(plan, reads, params, nullptr, footprint));
      return factor::output_column_names(result);
    }
    // A plain projection of a label scan is kept as columns, which the
    // result's table outputs take without a row per result.
    TRY_ASSIGN(table, columnar::run_batch_table(plan, reads, params));
    if (table) return Rows();
    // So is a projection of a single hop.
    TRY_ASSIGN(table, columnar::run_hop_table(plan, reads, params, footprint));
    if (table) return Rows();
    columnar::BatchOperators batch;
    return execute_operator(plan, reads, params, nullptr, footprint, &batch);
  }();
  if (!rows) return std::unexpected(execution_error(rows.error()));
  QueryOutcome out;
  if (table) {
    out.columns = table->names;
    out.table = std::move(table);
    return out;
  }
  out.columns = outcome_columns(plan, *rows);
  out.rows = std::move(*rows);
  return out;
}

// Stages the plan's writes and commits the whole staged batch. Whatever
// stops the statement before its commit (a failure, the future of acypher
// cancelled) returns the batch to the mark taken before it: the statement
// leaves none of its own writes staged and keeps those staged before it.
// The commit itself runs outside the cancellable context, to completion.
RunResult run_write_plan(const QueryRunContext& ctx, const LogicalPlan& plan,
                         const Params& params) {
  WriterSession& session = ctx.session;
  const WriterSession::StagedMark mark = session.staged_mark();
  const PlanFootprint footprint = collect_plan_footprint(plan);
  WriteStats stats;
  QueryResult<Rows> rows = [&] {
    QueryContextScope scope(cancel_context(ctx.cancelled));
    return execute_write(plan, session, params, stats, footprint, true);
  }();
  if (!rows) {
    (void)session.rollback_to(mark);
    return std::unexpected(execution_error(rows.error()));
  }
  if (is_cancelled(ctx.cancelled)) {
    (void)session.rollback_to(mark);
    return std::unexpected(execution_error(QueryError::cancelled()));
  }
  stats.rows.clear();
  auto receipt = session.commit_batch();
  if (!receipt) {
    (void)session.rollback_to(mark);
    return std::unexpected(execution_error(QueryError::from_storage(receipt.error())));
  }
  QueryOutcome out;
  out.columns = outcome_columns(plan, *rows);
  out.rows = std::move(*rows);
  return out;
}

}  // namespace

std::vector<std::string> outcome_columns(const LogicalPlan& plan, const Rows& rows) {
  const LogicalPlan* node = &plan;
  while (true) {
    if (node->is<ops::Distinct>()) {
      node = node->as<ops::Distinct>().input.get();
    } else if (node->is<ops::Union>()) {
      node = node->as<ops::Union>().left.get();
    } else if (node->is<ops::Filter>()) {
      node = node->as<ops::Filter>().input.get();
    } else if (node->is<ops::TopN>()) {
      node = node->as<ops::TopN>().input.get();
    } else {
      break;
    }
  }
  std::optional<std::vector<std::string>> names;
  if (node->is<ops::Project>() && !node->as<ops::Project>().keep_input) {
    names.emplace();
    for (const ProjectItem& item : node->as<ops::Project>().items) names->push_back(item.alias);
  } else if (node->is<ops::CallProcedure>()) {
    const auto& call = node->as<ops::CallProcedure>();
    if (call.yields.empty()) {
      // Without YIELD: the procedure's own columns, in its order.
      names = procedure_columns(call);
    } else {
      names.emplace();
      for (const YieldColumn& y : call.yields) names->push_back(y.alias);
    }
  }
  auto first_row_keys = [&] {
    std::vector<std::string> keys;
    if (!rows.empty())
      for (const auto& [key, value] : rows.front()) keys.push_back(key);
    return keys;
  };
  if (!names) return first_row_keys();
  if (std::set<std::string>(names->begin(), names->end()).size() != names->size())
    return first_row_keys();
  if (rows.empty()) return *names;
  const Row& first = rows.front();
  bool matches = first.size() == names->size();
  for (const std::string& n : *names) matches = matches && first.contains(n);
  return matches ? *names : first_row_keys();
}

Result<QueryOutcome, PyErrorValue> execute_cypher(const QueryRunContext& ctx,
                                                  std::string_view query, const Params& params) {
  if (is_cancelled(ctx.cancelled))
    return std::unexpected(runtime_error(std::string(kQueryCancelled)));
  auto tokens = Lexer::tokenize(query);
  if (!tokens) return std::unexpected(parse_error(tokens.error()));
  if (tokens->tokens.empty())
    return std::unexpected(parse_error(Diagnostic{std::string(diag_text::kQueryEmpty), std::nullopt,
                                                  Span{0, 0}, DiagnosticKind::UnexpectedEof}));
  Parser parser(*tokens, query);
  ParseResult<Statement> parsed = parser.parse_query();
  if (!parsed) return std::unexpected(parse_error(parsed.error()));
  const Statement& statement = *parsed;

  if (!statement.explain && statement.unions.empty() && statement.clauses.size() == 1 &&
      statement.clauses.front().is_schema_command()) {
    // Runs to completion once begun: a publication is never cut short.
    auto outcome = run_schema_command(ctx.session, statement.clauses.front());
    if (!outcome) return std::unexpected(safe(storage_error_value(outcome.error())));
    return std::move(*outcome);
  }

  auto planned = plan_statement(ctx.session, ctx.statistics, statement);
  if (!planned)
    return std::unexpected(safe(value_error(fill(kLowerError, {planned.error().to_string()}))));
  if (statement.explain) return explain_rows(statement, *planned, ctx.session, ctx.caches, params);
  if (planned->plan.is_write_plan()) return run_write_plan(ctx, planned->plan, params);
  return run_read_plan(ctx, planned->plan, params);
}

}  // namespace tavrin::py
