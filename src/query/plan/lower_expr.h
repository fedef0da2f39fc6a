// Expression-side lowering: WHERE predicates (existential conjuncts become
// SemiApply / AntiSemiApply, the rest one Filter) and aggregate calls pulled
// out of projection items into AggregateItems under generated "__agg{n}"
// names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "query/plan/logical_plan.h"
#include "query/plan/lower_error.h"
#include "query/plan/lower_scope.h"

namespace tavrin {

// The leaf a subquery form (pattern predicate, EXISTS, pattern
// comprehension) starts from: an Argument carrying every name of `scope` the
// form reads, since only those reach the rows of its plan; nothing when it
// reads none.
std::optional<LogicalPlan> subquery_argument(const Expr& form, const LowerScope& scope);

// `input` filtered by `predicate`. Pattern predicates and EXISTS subqueries
// that are top-level conjuncts (possibly under NOT) are lowered in a copy of
// `scope`; names they bind never reach `scope`.
LowerResult<LogicalPlan> lower_where(LogicalPlan input, const Expr& predicate,
                                     const LowerScope& scope);

// The aggregate `e` calls at its top, nothing when it is no aggregate call,
// or an arity error (InvalidPattern, span of the call).
LowerResult<std::optional<AggregateFunction>> classify_aggregate(const Expr& e);

// Collects the aggregates of one projection and names them.
class AggregateCollector {
 public:
  explicit AggregateCollector(const LowerScope& scope) : scope_(scope) {}

  // `e` with every aggregate call outside comprehensions, quantifiers,
  // reduce and pattern forms replaced by the Variable of a fresh aggregate
  // name (the call's span), appending one AggregateItem per call.
  LowerResult<Expr> extract_aggregates(const Expr& e);

  const std::vector<AggregateItem>& items() const { return items_; }
  std::vector<AggregateItem> take() { return std::move(items_); }

 private:
  std::optional<LowerError> rewrite(Expr& e);

  const LowerScope& scope_;
  std::vector<AggregateItem> items_;
  uint64_t next_ = 0;
};

// Whether `e` is an aggregate call (also one with a wrong argument count).
bool is_aggregate_call(const Expr& e);

// InvalidPattern kAggregatePlacement for the first aggregate call in `e`,
// which stands `place` (one of the kIn... texts), or inside a list form
// within it.
Result<void, LowerError> refuse_aggregates(const Expr& e, std::string_view place);

// refuse_aggregates for the expressions of a clause other than RETURN and
// WITH (a MATCH's WHERE is left to lower_where).
Result<void, LowerError> refuse_clause_aggregates(const Clause& clause);

// Whether `e` reads a generated aggregate name, looking through the forms
// the collector rewrites and map values.
bool references_aggregate(const Expr& e, const LowerScope& scope);

// UnsupportedFeature for the first pattern comprehension inside `e`
// (pattern predicates and EXISTS bodies are not looked into).
Result<void, LowerError> check_pattern_comprehension_placement(const Expr& e);

}  // namespace tavrin
