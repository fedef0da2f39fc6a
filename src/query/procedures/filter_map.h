// The `filter` option of the search procedures: a map of property conditions
// compiled once per call into one boolean expression over the variable
// `node`, which the searches then evaluate against each candidate.
//
// A plain value v under key k gives (node.k = v), a list gives
// (node.k IN list), a condition map gives one term per operator word
// (eq ne gt gte lt lte in, any ASCII case) joined by AND; the keys' terms
// are joined by AND in ascending key order. Keys are any string (the empty
// one too): each becomes the property name of an access node and is never
// spliced into query text. Every failure is an Eval error with an empty span.
#pragma once

#include <optional>
#include <string_view>

#include "query/exec/runtime_value.h"
#include "query/parser/expr.h"
#include "storage/query_error.h"

namespace tavrin {

inline constexpr std::string_view kFilterNotMap =
    "`filter` must be a map of property \u2192 value or { op: value }";
inline constexpr std::string_view kFilterEmpty = "`filter` must not be empty";
inline constexpr std::string_view kFilterNull =
    "`filter` values cannot be null (a null comparison matches no rows); omit the key instead";
inline constexpr std::string_view kFilterNotScalar =
    "`filter` values must be scalars (string/number/bool) or lists of them";
// Key.
inline constexpr std::string_view kFilterEmptyCondition =
    "`filter` `{}`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)";
// Key.
inline constexpr std::string_view kFilterInNotList = "`filter` `{}.in` must be a list";
// Key, the lower-cased operator word.
inline constexpr std::string_view kFilterUnknownOperator =
    "`filter` `{}`: unknown operator `{}` (eq|ne|gt|gte|lt|lte|in)";

// The variable the compiled filter reads.
inline constexpr std::string_view kFilterVariable = "node";

// nullopt for an absent option (`filter` null pointer); the compiled
// expression otherwise, or the first failure in visiting order.
QueryResult<std::optional<Expr>> parse_filter_map(const RuntimeValue* filter);

}  // namespace tavrin
