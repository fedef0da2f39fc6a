// The built-in functions by family, entered through evaluate_function_call
// (functions.h) once the name is known. One-argument functions receive their
// argument already checked by expect_one_argument.
#pragma once

#include <string>
#include <string_view>

#include "query/exec/functions.h"

namespace tavrin {

// Strings and lists.
RuntimeValue fn_size(const RuntimeValue& v);
RuntimeValue fn_head(const RuntimeValue& v);
RuntimeValue fn_last(const RuntimeValue& v);
RuntimeValue fn_tail(const RuntimeValue& v);
RuntimeValue fn_reverse(const RuntimeValue& v);
RuntimeValue fn_trim(const RuntimeValue& v, bool left, bool right);
RuntimeValue fn_to_lower(const RuntimeValue& v);
RuntimeValue fn_to_upper(const RuntimeValue& v);
EvalResult<RuntimeValue> fn_left_right(bool left, Args& args, Span span);
EvalResult<RuntimeValue> fn_substring(Args& args, Span span);
EvalResult<RuntimeValue> fn_replace(Args& args, Span span);
EvalResult<RuntimeValue> fn_split(Args& args, Span span);

// Unicode default case mapping of UTF-8 text (full mapping, final sigma).
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);
// True for a code point of the Unicode White_Space set.
bool is_unicode_white_space(char32_t cp);
// `text` without White_Space at the chosen ends.
std::string_view trim_white_space(std::string_view text, bool left, bool right);

// Numbers and conversions.
RuntimeValue fn_abs(const RuntimeValue& v);
RuntimeValue fn_sign(const RuntimeValue& v);
RuntimeValue fn_sqrt(const RuntimeValue& v);
RuntimeValue fn_ceil(const RuntimeValue& v);
RuntimeValue fn_floor(const RuntimeValue& v);
RuntimeValue fn_round(const RuntimeValue& v);
RuntimeValue fn_to_integer(const RuntimeValue& v);
RuntimeValue fn_to_float(const RuntimeValue& v);
RuntimeValue fn_to_boolean(const RuntimeValue& v);
EvalResult<RuntimeValue> fn_to_string(const RuntimeValue& v, Span span);
EvalResult<RuntimeValue> fn_range(Args& args, Span span);

// Dates and times.
EvalResult<RuntimeValue> fn_date(Args& args, Span span);
EvalResult<RuntimeValue> fn_datetime(std::string_view name, Args& args, Span span);
EvalResult<RuntimeValue> fn_timestamp(Args& args, Span span);

// Vectors and text similarity.
EvalResult<RuntimeValue> fn_vector(const RuntimeValue& v, Span span);
EvalResult<RuntimeValue> fn_similarity(std::string_view name, Args& args, Span span);
EvalResult<RuntimeValue> fn_bm25(Args& args, Span span);

// Graph elements and paths.
RuntimeValue fn_id(const RuntimeValue& v);
RuntimeValue fn_element_id(const RuntimeValue& v);
RuntimeValue fn_type(const RuntimeValue& v);
RuntimeValue fn_labels(const RuntimeValue& v);
RuntimeValue fn_keys(const RuntimeValue& v);
RuntimeValue fn_properties(const RuntimeValue& v);
RuntimeValue fn_nodes(const RuntimeValue& v);
RuntimeValue fn_relationships(const RuntimeValue& v);
EvalResult<RuntimeValue> fn_label_eq(Args& args, Span span);
// __path(elements...): a path of the arguments in order. A Path argument is
// a segment spliced in (its first node dropped when the path already ends
// there, as is a node argument repeating the node a segment ended at); a
// null argument makes the whole path null.
EvalResult<RuntimeValue> fn_path(Args& args, Span span);

}  // namespace tavrin
