// value_to_text: the text form of a scalar value, shared by toString and by
// string concatenation with `+`.
#pragma once

#include <optional>
#include <string>

#include "query/exec/runtime_value.h"

namespace tavrin {

// String: itself; Bool: "true"/"false"; Integer: decimal; Float: the
// shortest digits that read back to the same double, positional (never an
// exponent), no fraction for whole values, "NaN", "inf", "-inf", "-0"; Date:
// "YYYY-MM-DD"; DateTime: RFC 3339 in UTC with "Z". nullopt for every other
// kind (no text form).
std::optional<std::string> value_to_text(const RuntimeValue& v);

// The Float form of value_to_text.
std::string float_to_text(double v);

}  // namespace tavrin
