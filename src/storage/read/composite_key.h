// The composite tuple key: the one byte string under which a composite
// equality index stores a tuple of property values (one value per indexed
// property, in the index's property order). Written by the flush and probed
// by the tuple lookups, so it is fixed to the byte. Per value:
//
//   offset  size    field
//   0       1       tag: 'b' Bool, 'n' I64/F64, 's' Str, 'x' Bytes,
//                   'd' Date, 't' DateTime
//   1       4       payload length, u32 little-endian
//   5       length  payload
//
//   Bool      1 byte, 0 or 1
//   I64, F64  8 bytes: IEEE-754 bits of the value as a double, big-endian
//             (an integer rounded to the nearest double; -0.0 as 0.0)
//   Str       the UTF-8 bytes          Bytes     the bytes
//   Date      i32 days, big-endian     DateTime  i64 microseconds, big-endian
//
// Not order-preserving: it serves equality only. The tags keep the string
// "1" apart from the integer 1.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/value.h"

namespace tavrin {

// The key of `values`, or nullopt when one is Null, a vector, a list, a map
// or NaN, or a payload would not fit a u32 length. No values: the empty key.
std::optional<std::string> composite_tuple_key(std::span<const Value* const> values);
// The same into `out` (replacing its contents, reusing its capacity): false
// when there is no key, and then `out` holds nothing of use.
bool composite_tuple_key_into(std::span<const Value* const> values, std::string& out);

}  // namespace tavrin
