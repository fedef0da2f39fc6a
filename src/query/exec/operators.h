// The arithmetic, concatenation and pattern operators + - * / % ^ =~. The
// evaluator answers Null itself when an operand is Null, so these never see
// one. Integer + - * wrap modulo 2^64; nothing here traps.
#pragma once

#include <string_view>

#include "query/exec/runtime_value.h"
#include "query/parser/expr.h"
#include "storage/query_error.h"

namespace tavrin {

inline constexpr std::string_view kOpCannotApply = "cannot apply `{}` between {} and {}";
inline constexpr std::string_view kOpCannotDivide = "cannot apply `/` between {} and {}";
inline constexpr std::string_view kOpCannotPower = "cannot apply `^` between {} and {}";
inline constexpr std::string_view kOpDivisionByZero = "integer division by zero";
inline constexpr std::string_view kOpInvalidRegex = "invalid regular expression `{}`: {}";

// `op` is one of Add, Subtract, Multiply, Divide, Modulo, Power, RegexMatch.
// Errors are Plain over `span`.
EvalResult<RuntimeValue> apply_binary_operator(BinaryOp op, const RuntimeValue& left,
                                               const RuntimeValue& right, Span span);

// Integer operations with the executor's overflow rules: + - * wrap;
// INT64_MIN / -1 wraps to INT64_MIN; the remainder is Euclidean (never
// negative) and x % -1 is 0. Precondition for div and mod: b != 0.
int64_t wrapping_add(int64_t a, int64_t b);
int64_t wrapping_sub(int64_t a, int64_t b);
int64_t wrapping_mul(int64_t a, int64_t b);
int64_t wrapping_div(int64_t a, int64_t b);
int64_t euclidean_mod(int64_t a, int64_t b);

}  // namespace tavrin
