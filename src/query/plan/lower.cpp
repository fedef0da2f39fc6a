/*
 * Builds a query plan by folding a clause list: each clause takes the plan made so far as its
 * input and yields a new plan on top of it, while one LowerScope per branch collects the names
 * bound along the way. lower_statement gathers the written names, lower_statement_in lowers the
 * first branch and then the UNION branches through lower_clauses, and lower_clause picks the step
 * for one clause. UNION branches are compared twice: before lowering where their column names can
 * already be read, afterwards where a star had to be expanded. The first error ends the work and
 * is returned unchanged.
 */
#include "query/plan/lower.h"

#include "core/text_format.h"
#include "query/parser/canonical_text.h"
#include "query/plan/lower_expr.h"
#include "query/plan/lower_match.h"
#include "query/plan/lower_pattern.h"
#include "query/plan/lower_projection.h"
#include "query/plan/lower_update.h"

namespace tavrin {

namespace {

// Gives "a, b" for two names and an empty string for none, so a message shows "[]" for a branch
// without columns.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// Whether the branch ends in a RETURN with a `*` item, whose columns are
// known only once the star is expanded against the branch's scope.
bool returns_star(std::span<const Clause> clauses) {
  // The empty test has to come first, since back() on an empty span is undefined.
  if (clauses.empty() || !clauses.back().is<ReturnClause>()) return false;
  for (const auto& item : clauses.back().as<ReturnClause>().projection.items) {
    if (item.expression.is<StarExpr>()) return true;
  }
  return false;
}

// Column names of a branch before lowering; nothing when they are not
// available yet (no names, or a star still to expand).
std::optional<std::vector<std::string>> names_before(const std::vector<Clause>& clauses) {
  if (returns_star(clauses)) return std::nullopt;
  return projection_column_names(clauses);
}

// Column names of a lowered branch: those its final RETURN produced, or the
// yields of a final procedure call.
std::optional<std::vector<std::string>> names_after(const std::vector<Clause>& clauses,
                                                    const LowerScope& scope) {
  // A lowered RETURN leaves its final column list in scope.columns, with stars expanded, so the
  // scope must be the one this branch was lowered with.
  if (!clauses.empty() && clauses.back().is<ReturnClause>()) return scope.columns;
  return projection_column_names(clauses);
}

LowerError union_columns(const std::vector<std::string>& first,
                         const std::vector<std::string>& later, Span span) {
  return LowerError{fill(lower_text::kUnionColumns, {join(first), join(later)}), span,
                    LowerErrorKind::InvalidUnion};
}

// A tag without a case of its own falls to the SHOW text, so a new schema command needs its case
// here or the message will name the wrong command.
std::string_view schema_command_name(ClauseTag tag) {
  switch (tag) {
    case ClauseTag::CreateVectorIndex:
      return lower_text::kCreateVectorIndexName;
    case ClauseTag::CreateFulltextIndex:
      return lower_text::kCreateFulltextIndexName;
    case ClauseTag::DropVectorIndex:
      return lower_text::kDropVectorIndexName;
    case ClauseTag::DropIndex:
      return lower_text::kDropIndexName;
    case ClauseTag::CreateConstraint:
      return lower_text::kCreateConstraintName;
    case ClauseTag::CreateIndex:
      return lower_text::kCreateIndexName;
    default:
      return lower_text::kShowName;
  }
}

LowerResult<LogicalPlan> lower_unwind(const UnwindClause& c, std::optional<LogicalPlan> input,
                                      LowerScope& scope) {
  // The list is checked before the variable is bound, so it cannot refer to the name this same
  // UNWIND introduces.
  TRY(check_expr_bindings(c.list, scope));
  if (!scope.insert(c.variable.name)) {
    return std::unexpected(already_bound(c.variable.name, c.variable.span));
  }
  // A leading UNWIND has no input and runs over Empty instead.
  LogicalPlan in = input ? std::move(*input) : LogicalPlan(ops::Empty{});
  return LogicalPlan(ops::Unwind{c.variable.name, c.list, plan_box(std::move(in))});
}

LowerResult<LogicalPlan> lower_procedure_call(const CallProcedureClause& c,
                                              const std::optional<LogicalPlan>& input,
                                              LowerScope& scope) {
  if (input) {
    return std::unexpected(
        LowerError{std::string(lower_text::kCallFirst), c.span, LowerErrorKind::InvalidPattern});
  }
  ops::CallProcedure call;
  for (const auto& y : c.yields) {
    // The alias is the name that enters the scope: `YIELD score AS s` binds `s`, while `YIELD
    // score` binds `score`. Two yields ending in the same name are refused as a double binding.
    YieldColumn col{y.name.name, y.alias ? y.alias->name : y.name.name};
    if (!scope.insert(col.alias)) return std::unexpected(already_bound(col.alias, c.span));
    call.yields.push_back(std::move(col));
  }
  call.namespace_ = c.namespace_;
  call.name = c.name;
  call.args = c.args;
  return LogicalPlan(std::move(call));
}

// Moves the plan out of the optional, which stays engaged but holds a moved-from plan, so call it
// at most once for a given input.
LogicalPlan or_empty(std::optional<LogicalPlan>& p) {
  return p ? std::move(*p) : LogicalPlan(ops::Empty{});
}

LowerResult<LogicalPlan> lower_clause(const Clause& clause, std::optional<LogicalPlan> current,
                                      LowerScope& scope) {
  // Misplaced aggregates are refused ahead of the clause's own lowering, so their error wins over
  // one the switch would report.
  TRY(refuse_clause_aggregates(clause));
  auto needs_input = [&]() -> LowerError {
    return LowerError{std::string(lower_text::kNeedsInput), clause.span(),
                      LowerErrorKind::InvalidPattern};
  };
  switch (clause.tag()) {
    case ClauseTag::Match:
      return lower_match_clause(clause.as<MatchClause>(), std::move(current), scope);
    case ClauseTag::Return:
      return lower_projection(clause.as<ReturnClause>().projection, std::nullopt, or_empty(current),
                              scope);
    case ClauseTag::With: {
      const auto& w = clause.as<WithClause>();
      return lower_projection(w.projection, w.where_, or_empty(current), scope);
    }
    // A WHERE belonging to WITH travels inside that clause as where_, so one arriving here as its
    // own clause has nothing to filter.
    case ClauseTag::Where:
      return std::unexpected(LowerError{std::string(lower_text::kFreeWhere), clause.span(),
                                        LowerErrorKind::InvalidPattern});
    case ClauseTag::Unwind:
      return lower_unwind(clause.as<UnwindClause>(), std::move(current), scope);
    case ClauseTag::Create:
      return lower_create(clause.as<CreateClause>(), or_empty(current), scope);
    case ClauseTag::Merge:
      return lower_merge(clause.as<MergeClause>(), or_empty(current), scope);
    case ClauseTag::Set:
      // SET, REMOVE and DELETE refuse to come first, unlike CREATE, MERGE and FOREACH, which start
      // from Empty.
      if (!current) return std::unexpected(needs_input());
      return lower_set(clause.as<SetClause>(), std::move(*current), scope);
    case ClauseTag::Remove:
      if (!current) return std::unexpected(needs_input());
      return lower_remove(clause.as<RemoveClause>(), std::move(*current), scope);
    case ClauseTag::Delete:
      if (!current) return std::unexpected(needs_input());
      return lower_delete(clause.as<DeleteClause>(), std::move(*current), scope);
    case ClauseTag::Foreach:
      return lower_foreach(clause.as<ForeachClause>(), or_empty(current), scope);
    case ClauseTag::CallSubquery:
      return lower_call_subquery(clause.as<CallSubqueryClause>(), std::move(current), scope);
    case ClauseTag::CallProcedure:
      return lower_procedure_call(clause.as<CallProcedureClause>(), current, scope);
    default:
      return std::unexpected(
          LowerError{fill(lower_text::kSchemaCommand, {schema_command_name(clause.tag())}),
                     clause.span(), LowerErrorKind::UnsupportedFeature});
  }
}

}  // namespace

bool statement_returns_rows(std::span<const Clause> clauses) {
  if (clauses.empty()) return false;
  const Clause& last = clauses.back();
  if (last.is<ReturnClause>() || last.is<CallProcedureClause>()) return true;
  // Only the last clause decides. For a closing CALL subquery the question moves to its body, and
  // a single branch without rows makes the answer false.
  if (!last.is<CallSubqueryClause>()) return false;
  const Statement& body = *last.as<CallSubqueryClause>().body;
  if (!statement_returns_rows(body.clauses)) return false;
  for (const auto& u : body.unions) {
    if (!statement_returns_rows(u.clauses)) return false;
  }
  return true;
}

LowerResult<LogicalPlan> lower_clauses(std::span<const Clause> clauses, LowerScope& scope,
                                       std::optional<LogicalPlan> input, Span span) {
  std::optional<LogicalPlan> current = std::move(input);
  for (const auto& clause : clauses) {
    TRY_ASSIGN(LogicalPlan next, lower_clause(clause, std::move(current), scope));
    // Checked after every clause, so a long query is stopped at the clause that crosses the limit,
    // and the error carries that clause's span.
    TRY(check_plan_depth(next, clause.span()));
    current = std::move(next);
  }
  // Reached only with no clauses and no input; with an input but no clauses, the input comes back
  // unchanged.
  if (!current) {
    return std::unexpected(
        LowerError{std::string(lower_text::kNoOperators), span, LowerErrorKind::InvalidPattern});
  }
  return std::move(*current);
}

LowerResult<LogicalPlan> lower_statement_in(const Statement& statement, bool discard_writes,
                                            const std::shared_ptr<const VariableSet>& written) {
  // The first branch sets the standard: every other branch must match it in returning rows or not.
  const bool rows = statement_returns_rows(statement.clauses);
  for (const auto& u : statement.unions) {
    if (statement_returns_rows(u.clauses) != rows) {
      return std::unexpected(LowerError{std::string(lower_text::kUnionRows), statement.full_span,
                                        LowerErrorKind::InvalidUnion});
    }
  }
  std::optional<std::vector<std::string>> first_names;
  if (rows && !statement.unions.empty()) {
    first_names = names_before(statement.clauses);
    if (first_names) {
      for (const auto& u : statement.unions) {
        auto names = names_before(u.clauses);
        // Order counts, so `RETURN a, b` against `RETURN b, a` fails here before anything is
        // lowered.
        if (names && *names != *first_names) {
          return std::unexpected(union_columns(*first_names, *names, u.span));
        }
      }
    }
  }

  LowerScope scope(written);
  TRY_ASSIGN(LogicalPlan plan,
             lower_clauses(statement.clauses, scope, std::nullopt, statement.span));
  // If the first branch ends in a star, the early comparison had no reference and was skipped, so
  // all later branches are compared in the loop below.
  const bool first_deferred = returns_star(statement.clauses);
  if (rows && first_deferred) first_names = names_after(statement.clauses, scope);
  bool distinct = false;
  for (const auto& u : statement.unions) {
    // Each branch gets a fresh scope, so two branches may bind the same variable without clashing,
    // yet all share one set of written names.
    LowerScope branch_scope(written);
    TRY_ASSIGN(LogicalPlan right, lower_clauses(u.clauses, branch_scope, std::nullopt, u.span));
    // Branches with a star are compared once their columns are known.
    if (rows && first_names && (first_deferred || returns_star(u.clauses))) {
      auto names = names_after(u.clauses, branch_scope);
      if (names && *names != *first_names) {
        return std::unexpected(union_columns(*first_names, *names, u.span));
      }
    }
    // Three branches A, B, C become Union(Union(A, B), C), each join keeping the `all` flag of its
    // right branch.
    plan = ops::Union{plan_box(std::move(plan)), plan_box(std::move(right)), u.all};
    TRY(check_plan_depth(plan, u.span));
    distinct = distinct || !u.all;
  }
  if (distinct) plan = ops::Distinct{plan_box(std::move(plan))};
  TRY(check_plan_depth(plan, statement.full_span));
  // A write that also returns rows, such as CREATE followed by RETURN, keeps its plan as is,
  // because its rows are the result.
  if (rows || !discard_writes) return plan;
  if (plan.is_write_plan()) return LogicalPlan(ops::DiscardResult{plan_box(std::move(plan))});
  return plan;
}

LowerResult<LogicalPlan> lower_statement(const Statement& statement, bool discard_writes) {
  // Names are collected from the whole statement before any branch is lowered, so a generated name
  // in an early branch also avoids names written only later.
  auto written = std::make_shared<const VariableSet>(collect_written_names(statement));
  return lower_statement_in(statement, discard_writes, written);
}

}  // namespace tavrin
