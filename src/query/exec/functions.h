// evaluate_function_call: the dispatcher of the 47 built-in functions. The
// name arrives lower-cased (ASCII A-Z only) and the arguments evaluated; every
// error carries the call's span. Aggregate names are not built-ins: they are
// computed by the aggregation and reported unsupported here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/parser/span.h"
#include "storage/query_error.h"

namespace tavrin {

using Args = std::vector<RuntimeValue>;

inline constexpr std::string_view kFnUnsupported = "function `{}` is not supported in v0";
inline constexpr std::string_view kFnExpectsOne = "`{}` expects exactly 1 argument";
inline constexpr std::string_view kFnExpectsInteger = "{} expects an integer, got {}";

// The largest list or text a built-in or operator builds (elements or
// bytes). A larger result is refused before it is allocated, so that
// size(range(0, 9223372036854775807)) fails instead of taking the host down.
inline constexpr uint64_t kMaxBuiltListLength = 10'000'000;
inline constexpr uint64_t kMaxBuiltTextBytes = uint64_t{64} << 20;
inline constexpr std::string_view kFnListTooLarge =
    "{} would build a list of {} elements, more than the limit of {}";
inline constexpr std::string_view kFnTextTooLarge =
    "{} would build a text of {} bytes, more than the limit of {}";

// Runs the built-in `name` (lower-cased) on `args`. Unknown name: kind
// Unsupported; every other error Plain, except range's interruption kinds.
EvalResult<RuntimeValue> evaluate_function_call(std::string_view name, Args args, Span span);

// The single argument of a one-argument function, or kFnExpectsOne.
EvalResult<RuntimeValue> expect_one_argument(std::string_view name, Args& args, Span span);

// kFnListTooLarge / kFnTextTooLarge when `count` exceeds the limit.
EvalResult<void> check_built_list_length(std::string_view what, uint64_t count, Span span);
EvalResult<void> check_built_text_bytes(std::string_view what, uint64_t bytes, Span span);

}  // namespace tavrin
