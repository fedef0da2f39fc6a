// The value ordering and Cypher equality. Ordering is partial: it is defined
// only among booleans, among numbers (Integer and Float mixed), among
// strings, among dates and among date-times; every other pair, anything with
// Null, and any comparison with NaN is incomparable.
#pragma once

#include <cstdint>
#include <optional>

#include "query/exec/runtime_value.h"

namespace tavrin {

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

// nullopt: incomparable. Never fails, never allocates.
std::optional<Ordering> compare_values(const RuntimeValue& a, const RuntimeValue& b);

// Cypher equality: false when either side is Null; Integer and Float compare
// numerically; lists and maps compare their elements structurally; nodes by
// id; relationships by type and ends; vectors and paths are never equal.
bool values_equal(const RuntimeValue& a, const RuntimeValue& b);

inline Ordering reverse(Ordering o) { return static_cast<Ordering>(-static_cast<int8_t>(o)); }

}  // namespace tavrin
