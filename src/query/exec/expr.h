// evaluate: the value of one expression against one row and the parameters.
// Pure and synchronous; reads no storage. Forms that need storage (pattern
// predicates, EXISTS subqueries, pattern comprehensions) must have been
// turned into plan operators before execution and fail here.
#pragma once

#include <cstdint>

#include "query/exec/runtime_value.h"
#include "query/parser/expr.h"
#include "storage/query_error.h"

namespace tavrin {

// The deepest expression evaluate walks. Parsed trees are at most
// kMaxSyntaxTreeDepth (1000) levels deep; trees built by other code can be
// deeper and are refused with kEvalTooDeep rather than overflowing the stack,
// as is any tree whose evaluation would leave less than a reserve of the
// calling thread's native stack.
inline constexpr uint32_t kMaxEvalDepth = 1100;

// Evaluation messages (kind Plain, span of the failing expression).
inline constexpr std::string_view kEvalBindingNotBound = "binding `{}` not bound";
inline constexpr std::string_view kEvalParameterMissing = "parameter `${}` not provided";
inline constexpr std::string_view kEvalComprehensionNotList =
    "list comprehension requires a list, got {}";
inline constexpr std::string_view kEvalQuantifierNotList =
    "list quantifier requires a list, got {}";
inline constexpr std::string_view kEvalReduceNotList = "reduce() requires a list, got {}";
inline constexpr std::string_view kEvalExistsNeedsStorage =
    "EXISTS pattern predicates require storage access \u2014 must be hoisted to a SemiApply "
    "operator before evaluate()";
inline constexpr std::string_view kEvalPatternComprehensionNeedsStorage =
    "pattern comprehension evaluation requires storage access \u2014 must be hoisted to a "
    "PatternList operator before evaluate()";
inline constexpr std::string_view kEvalStar = "`*` is only valid inside `count(*)`";
inline constexpr std::string_view kEvalValueTooDeep = "value is nested more than {} levels deep";
inline constexpr std::string_view kEvalOutOfMemory =
    "out of memory while evaluating the expression";
inline constexpr std::string_view kEvalTooDeep = "expression is nested too deeply to evaluate";

// The value of `expr` in `row` with `params`, or the first error met (left
// to right, depth first). Neither `row` nor `params` is changed.
EvalResult<RuntimeValue> evaluate(const Expr& expr, const Row& row, const Params& params);

// The operators of the three-valued logic and of comparison on evaluated
// operands, exactly as `evaluate` applies them (the batch path's column
// filters call them too). None fails.
// AND, OR, XOR: every non-boolean counts as undetermined (null).
RuntimeValue logical_operator(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r);
// =, <>, <, >, <=, >=: null when either side is null or the pair is
// incomparable; equality by values_equal, order by compare_values.
RuntimeValue comparison_operator(BinaryOp op, const RuntimeValue& l, const RuntimeValue& r);
// Whether `op` is one comparison_operator takes.
bool is_comparison_operator(BinaryOp op);
// `elem IN list`: null for a null element, a non-list, or no match beside a
// null item.
RuntimeValue in_operator(const RuntimeValue& elem, const RuntimeValue& list);
// NOT: null for a non-boolean.
RuntimeValue not_operator(const RuntimeValue& v);

// Bytes of native stack left to the calling thread above the reserve that
// evaluation keeps free; UINT64_MAX when the stack cannot be found. Other
// recursive walks of the executor check it too.
uint64_t native_stack_left();

// An EvalError of kind Plain over `span`.
EvalError eval_error(std::string message, Span span);

// kEvalInterrupted over `span`, of kind Cancelled or Timeout, when the
// query should stop (storage/cancel.h); success otherwise. Loops of the
// evaluation whose length the query's data decides call it per step.
EvalResult<void> check_eval_interrupt(Span span);

// kEvalValueTooDeep over `span` when an item of a list, map or path being
// built is already kMaxValueNesting levels deep.
EvalResult<void> check_item_nesting(const RuntimeValue& item, Span span);

// The called name of a function call: the parts joined with "." and ASCII
// A-Z lower-cased.
std::string lowered_function_name(const FunctionCall& call);

}  // namespace tavrin
