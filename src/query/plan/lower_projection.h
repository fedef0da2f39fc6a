// Lowering of RETURN and WITH projections: pattern comprehensions
// (PatternList), aggregation (Aggregate), ordering and slicing (TopN), the
// output columns (Project / ProjectDistinct) and the WHERE of a WITH. Resets
// the scope to exactly the output column names.
#pragma once

#include <optional>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"
#include "query/plan/lower_scope.h"

namespace tavrin {

// `where_` is the WHERE of a WITH (absent for RETURN). On success the scope
// binds exactly the column names, and `scope.columns` lists them in item
// order.
LowerResult<LogicalPlan> lower_projection(const Projection& projection,
                                          const std::optional<Expr>& where_, LogicalPlan input,
                                          LowerScope& scope);

// Absent -> absent; an Integer literal -> that count; a parameter -> its
// name; anything else (negative numbers included) an InvalidPattern error.
LowerResult<std::optional<RowCount>> parse_skip_limit(const std::optional<Expr>& e);

}  // namespace tavrin
