/*
 * Answers whether a pattern predicate or an exists subquery has a match for the current row. The
 * form is lowered to a logical plan with the row's names in scope, and the plan is kept with its
 * footprint for later rows that carry the same names. Each check then runs that plan against the
 * row and a snapshot, and looks only at whether rows came back. A scoped guard publishes the
 * evaluator in use through a thread-local pointer.
 */
#include "query/exec/pattern_exists.h"

#include "query/exec/pushdown.h"
#include "query/exec/walker.h"
#include "query/plan/lower_expr.h"
#include "query/plan/lower_match.h"
#include "query/plan/lower_pattern.h"

namespace tavrin {

namespace {

// Not owned: the object a guard installs must outlive that guard.
thread_local PatternExistence* t_existence = nullptr;

EvalError plain(std::string message, Span span) {
  return EvalError{std::move(message), span.start, span.end, EvalErrorKind::Plain};
}

// A failure of the sub-plan as an evaluation error of the form: evaluation
// errors unchanged, interruptions as their kinds, the rest as their text.
EvalError from_query(const QueryError& e, Span span) {
  switch (e.kind()) {
    case QueryErrorKind::Eval:
      return e.eval_error();
    case QueryErrorKind::Timeout:
      return EvalError{std::string(kEvalInterrupted), span.start, span.end, EvalErrorKind::Timeout};
    case QueryErrorKind::Cancelled:
      return EvalError{std::string(kEvalInterrupted), span.start, span.end,
                       EvalErrorKind::Cancelled};
    default:
      return plain(e.to_string(), span);
  }
}

// Compares names in the row's iteration order and ignores the values, so new values under the same
// names still reuse a plan.
bool same_names(const std::vector<std::string>& names, const Row& row) {
  if (names.size() != row.size()) return false;
  size_t i = 0;
  for (const auto& [name, value] : row) {
    if (names[i++] != name) return false;
  }
  return true;
}

}  // namespace

PatternExistence* current_pattern_existence() { return t_existence; }

// Keeping the previous pointer lets guards nest; they must end in reverse order, on the thread
// that made them.
ScopedPatternExistence::ScopedPatternExistence(PatternExistence* existence)
    : previous_(t_existence) {
  t_existence = existence;
}

ScopedPatternExistence::~ScopedPatternExistence() { t_existence = previous_; }

// Entries are held by unique_ptr, so a returned pointer stays good when `plans_` grows. The search
// is linear, and a form is matched by its address, not by its content.
EvalResult<const SnapshotPatternExistence::Entry*> SnapshotPatternExistence::plan_for(
    const Expr& form, const Row& row) {
  for (const auto& entry : plans_) {
    if (entry->form == &form && entry->span == form.span && same_names(entry->names, row)) {
      return entry.get();
    }
  }
  // The row's names are the scope: a pattern starting at one of them starts
  // from the Argument that carries its value.
  LowerScope scope;
  std::vector<std::string> names;
  for (const auto& [name, value] : row) {
    names.push_back(name);
    scope.insert(name);
    if (value.is(RuntimeKind::Node)) scope.set_kind(name, BindingKind::Node);
    if (value.is(RuntimeKind::Rel)) scope.set_kind(name, BindingKind::Relationship);
    if (value.is(RuntimeKind::Path)) scope.set_kind(name, BindingKind::Path);
  }
  std::optional<LogicalPlan> argument = subquery_argument(form, scope);
  LowerScope inner = scope.copy_names();
  LowerResult<LogicalPlan> lowered = [&]() -> LowerResult<LogicalPlan> {
    if (form.is<PatternPredicate>()) {
      return lower_pattern_part(*form.as<PatternPredicate>().pattern, std::move(argument), false,
                                ShortestPathMode::None, inner);
    }
    // Whatever is not a PatternPredicate is taken to be an ExistsSubquery, so callers must pass
    // one of these two.
    const MatchClause& body = *form.as<ExistsSubquery>().body;
    MatchClause clause{body.patterns, body.where_, body.span, false};
    return lower_match_clause(clause, std::move(argument), inner);
  }();
  // A failed lowering stores no entry, so the next row tries it again.
  if (!lowered) return std::unexpected(plain(lowered.error().to_string(), form.span));
  auto entry = std::make_unique<Entry>();
  entry->form = &form;
  entry->span = form.span;
  entry->names = std::move(names);
  entry->plan = std::move(*lowered);
  entry->footprint = collect_plan_footprint(entry->plan);
  plans_.push_back(std::move(entry));
  return plans_.back().get();
}

EvalResult<bool> SnapshotPatternExistence::exists(const Expr& form, const Row& row) {
  TRY_ASSIGN(const Entry* entry, plan_for(form, row));
  // Holding the shared pointer in a local keeps the snapshot alive while the plan runs.
  std::shared_ptr<SnapshotReads> snapshot = reads_();
  QueryResult<Rows> rows =
      execute_subplan(entry->plan, *snapshot, params_, entry->footprint, &row, 1, delegated_);
  if (!rows) return std::unexpected(from_query(rows.error(), form.span));
  return !rows->empty();
}

}  // namespace tavrin
