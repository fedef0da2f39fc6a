// Lowering of one MATCH pattern part into scans, lookups, expansions and
// filters stacked on the plan built so far, and the small builders of the
// predicates that inline labels and properties become.
//
// Inline constraints become filters wherever they are written: on an unbound
// start node (scan label plus filters, or an _id lookup), on a start node
// that is already bound (a filter per label and per property), on a
// relationship (a filter per property on the relationship variable, every
// relationship of a variable-length one), and on a target node (labels
// tested by the expansion, a filter per property).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"
#include "query/plan/lower_scope.h"

namespace tavrin {

// Lowers `part` onto `input` (absent: nothing yet). `optional` reaches only
// the Expand operators; `shortest` is the mode of the enclosing path
// pattern. Every alias the part binds is inserted into `scope`.
LowerResult<LogicalPlan> lower_pattern_part(const PatternPart& part,
                                            std::optional<LogicalPlan> input, bool optional,
                                            ShortestPathMode shortest, LowerScope& scope);

// No input or an Empty input: `plan`; an Empty `plan`: the input; otherwise
// CrossProduct(input, plan).
LogicalPlan attach_to_input(std::optional<LogicalPlan> input, LogicalPlan plan);

// alias.key = value; the built nodes carry `span`, the value its own.
Expr property_equality_predicate(const Identifier& alias, const Identifier& key, const Expr& value,
                                 Span span);
// __label_eq(alias, 'label').
Expr label_predicate(const Identifier& alias, const std::string& label, Span span);
// The label tests of `labels` (at least one) joined left-deep by OR.
Expr label_disjunction_predicate(const Identifier& alias, const std::vector<Identifier>& labels,
                                 Span span);

// Looks through Filters at the top of `plan` to the first Expand and sets its
// path; any other plan is returned unchanged.
LogicalPlan set_expand_path(LogicalPlan plan, const std::string& path);

// The properties of a CREATE or MERGE element: a map gives (key, value)
// pairs in written order, a $parameter a spread, nothing neither.
std::pair<std::vector<PropertyEntry>, std::optional<Expr>> lower_pattern_properties(
    const PatternProperties& props);

// RecursionLimit at `span` when `plan` is deeper than kMaxPlanDepth.
Result<void, LowerError> check_plan_depth(const LogicalPlan& plan, Span span);

}  // namespace tavrin
