// Variable sets of expressions and plans, and the small expression
// operations that lowering, the optimizer passes and EXPLAIN share:
// splitting a predicate into conjuncts, joining them back, and substituting
// variables by expressions. None of them fails.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"

namespace tavrin {

// Variable names ordered byte-wise, without duplicates.
using VariableSet = std::set<std::string>;

// Name -> replacement expression.
using AliasMap = std::map<std::string, Expr>;

// Appends copies of the conjuncts of `predicate` (the operands of its chain
// of AND, left before right, recursively) to `out`. A predicate that is no
// AND appends one copy of itself.
void split_conjuncts(const Expr& predicate, std::vector<Expr>& out);

// Nothing for an empty list, the element for one, otherwise the left-deep
// chain ((t0 AND t1) AND t2) ...; each AND spans from the first term's start
// to the end of the last term it covers.
std::optional<Expr> conjoin_predicates(std::vector<Expr> terms);

// Every name the expression mentions: variables, the names that
// comprehensions, quantifiers and reduce declare, and the variables of the
// patterns inside pattern predicates, EXISTS subqueries and pattern
// comprehensions (with their property values and WHERE).
VariableSet expr_variables(const Expr& e);
void expr_variables(const Expr& e, VariableSet& out);

// The variables bound in the rows the plan produces. Recursive: the plan
// must be within kMaxPlanDepth.
VariableSet plan_output_variables(const LogicalPlan& plan);

// A copy of `e` with every free variable named in `aliases` (and not in
// `excluded`) replaced by a copy of its expression, whose outermost node takes
// the span of the variable it replaces. The substitution reaches every
// expression form; inside a comprehension, quantifier or reduce the names it
// declares are local and not replaced. Variables inside the patterns of
// pattern predicates, EXISTS subqueries and pattern comprehensions are names,
// not expressions, and stay as written (see patterns_mention).
Expr substitute_variables(const Expr& e, const AliasMap& aliases, const VariableSet& excluded);

// Whether a pattern predicate, EXISTS subquery or pattern comprehension
// inside `e` mentions a name of `aliases` (not in `excluded`) whose
// replacement is anything but that same variable: a place where
// substitute_variables could not substitute.
bool patterns_mention(const Expr& e, const AliasMap& aliases, const VariableSet& excluded);

}  // namespace tavrin
