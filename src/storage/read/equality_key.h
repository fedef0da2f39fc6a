// The equality key: the one byte string under which a property value is
// stored in, and probed from, every property index (SST side files, the
// memtable property index, the writer's claim bookkeeping). Side files
// written by one build are read by another, so the encoding is fixed to the
// byte:
//
//   Bool       "b:0" / "b:1"
//   I64, F64   "n:" + 16 hex digits of the order-preserving image of the
//              value as a double (an integer is first rounded to the nearest
//              double, ties to even); NaN has no key
//   Str        the UTF-8 bytes, no prefix
//   Bytes      "x:" + two hex digits per byte
//   Date       "d:" + 8 hex digits of (days + 2^31) as u32
//   DateTime   "t:" + 16 hex digits of (micros + 2^63) as u64
//   others     no key (Null, Vec, VecI8, List, Map)
//
// Hex digits are lower case and zero padded. The image of a double with bit
// pattern b (0 for both zeros) is b + 2^63 when the sign is clear and ~b when
// it is set, so keys of one prefix sort byte-wise in value order, 3 and 3.0
// share a key, and -0.0 keys like 0.0. String keys carry no prefix and may
// equal another kind's key: a key match is a candidate, never proof of
// equality.
#pragma once

#include <optional>
#include <string>

#include "core/value.h"

namespace tavrin {

// The key of `value`, or nullopt for a value that has none. Never fails.
std::optional<std::string> equality_key(const Value& value);
// The same into `out` (replacing its contents, reusing its capacity): false
// for a value without a key, and then `out` holds nothing of use.
bool equality_key_into(const Value& value, std::string& out);

}  // namespace tavrin
