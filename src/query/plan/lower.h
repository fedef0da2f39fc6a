// Lowering: a parsed Statement becomes one LogicalPlan or the first
// LowerError. Purely syntactic: no statistics, schema or index is consulted
// and no expression is evaluated; the plan owns copies of every expression
// it needs.
//
// Entry: lower_statement. The other lowering headers (lower_pattern,
// lower_match, lower_projection, lower_update, lower_expr) hold the per-clause
// steps; lower_scope the scope and the generated names. Every plan returned
// is at most kMaxPlanDepth levels deep (else RecursionLimit).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"
#include "query/plan/lower_scope.h"

namespace tavrin {

// Lowers the first branch and every UNION branch and joins them (left-deep
// Union, Distinct on top unless every UNION is ALL). With `discard_writes`,
// a statement that returns no rows and writes is wrapped in DiscardResult.
// The query run and EXPLAIN pass true.
LowerResult<LogicalPlan> lower_statement(const Statement& statement, bool discard_writes);

// As lower_statement, for a statement nested in one being lowered: the
// generated names also avoid `written`, the names of the whole query.
LowerResult<LogicalPlan> lower_statement_in(const Statement& statement, bool discard_writes,
                                            const std::shared_ptr<const VariableSet>& written);

// True when the last clause is RETURN or a procedure CALL, or a CALL
// subquery whose body returns rows in every branch; false for no clauses.
bool statement_returns_rows(std::span<const Clause> clauses);

// Lowers `clauses` in order onto `input` with `scope`; `span` is reported
// when nothing was produced.
LowerResult<LogicalPlan> lower_clauses(std::span<const Clause> clauses, LowerScope& scope,
                                       std::optional<LogicalPlan> input, Span span);

}  // namespace tavrin
