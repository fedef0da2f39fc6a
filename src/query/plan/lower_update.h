// Lowering of the updating clauses: CREATE, MERGE (with ON CREATE / ON MATCH),
// SET, REMOVE, DELETE / DETACH DELETE and FOREACH. Each becomes one write
// operator on top of its input. CREATE and MERGE bind the names they
// introduce; a FOREACH leaves the scope as it found it.
#pragma once

#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"
#include "query/plan/lower_scope.h"

namespace tavrin {

LowerResult<LogicalPlan> lower_create(const CreateClause& clause, LogicalPlan input,
                                      LowerScope& scope);
LowerResult<LogicalPlan> lower_merge(const MergeClause& clause, LogicalPlan input,
                                     LowerScope& scope);
LowerResult<LogicalPlan> lower_set(const SetClause& clause, LogicalPlan input,
                                   const LowerScope& scope);
LowerResult<LogicalPlan> lower_remove(const RemoveClause& clause, LogicalPlan input,
                                      const LowerScope& scope);
LowerResult<LogicalPlan> lower_delete(const DeleteClause& clause, LogicalPlan input,
                                      const LowerScope& scope);
// Names bound inside the body (by CREATE or MERGE) are not bound after the
// FOREACH: the scope afterwards is the scope before it.
LowerResult<LogicalPlan> lower_foreach(const ForeachClause& clause, LogicalPlan input,
                                       LowerScope& scope);

// Appends the elements of one CREATE / MERGE pattern part to `elements`.
Result<void, LowerError> lower_create_pattern(const PatternPart& part,
                                              std::vector<CreateElement>& elements,
                                              LowerScope& scope);

LowerResult<SetOperation> lower_set_item(const SetItem& item, const LowerScope& scope);

}  // namespace tavrin
