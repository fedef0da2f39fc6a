// Lowering of MATCH / OPTIONAL MATCH (named paths, shortestPath and
// allShortestPaths) and of CALL { ... } subqueries, correlated (the body
// opens with a WITH importing outer variables: Apply over Argument) or not
// (CrossProduct with the independently lowered body).
//
// An OPTIONAL MATCH becomes an optional Apply whose subquery holds the whole
// pattern and its WHERE over an Argument for the outer row, so an outer row
// without a match survives once with nulls; a lone hop from a bound node
// without WHERE stays a plain OptionalExpand on the outer plan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"
#include "query/plan/lower_scope.h"

namespace tavrin {

LowerResult<LogicalPlan> lower_match_clause(const MatchClause& clause,
                                            std::optional<LogicalPlan> input, LowerScope& scope);

// The exported names are inserted into `scope`.
LowerResult<LogicalPlan> lower_call_subquery(const CallSubqueryClause& clause,
                                             std::optional<LogicalPlan> input, LowerScope& scope);

// What a subquery body exports: the variables of its plan's rows, byte-wise,
// when its last clause is RETURN; nothing otherwise.
std::vector<std::string> subquery_output_names(const std::vector<Clause>& clauses,
                                               const LogicalPlan& plan);

}  // namespace tavrin
