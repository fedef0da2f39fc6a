// The JSON form of Value, read without a schema.
//
//   Null null            Bool true/false       I64 integer        F64 number
//   Str "text"           Vec [number, ...]     (NaN/inf F64 written as null)
//   Bytes     {"$bytes":[0..255, ...]}         VecI8 {"$i8vec":[scale,[code, ...]]}
//   Date      {"$date":days}                   DateTime {"$datetime":micros}
//   List      {"$list":[value, ...]}           Map {"$map":{"key":value, ...}}
//
// Writing (Value::to_json): compact; F64 in the shortest round-trip form
// always with a fraction or exponent; Vec components and the VecI8 scale in
// the shortest form of the 32-bit value; map keys in ascending byte order.
// Never fails.
//
// Reading (Value::from_json), by the first token:
//  - null, booleans and strings as themselves;
//  - an integer token gives I64: 0..2^64-1 taken as its 64-bit pattern (so
//    18446744073709551615 is I64 -1), negatives down to -2^63; any other
//    number gives F64;
//  - an array gives Vec: numbers only (else invalid type, expected f64), each
//    taken as a double and narrowed to a float ([] is an empty Vec);
//  - {} gives Null; an object's first key must be one of kValueTagKeys, else
//    "unknown field `{key}`, expected one of `$date`, `$datetime`, `$list`,
//    `$map`, `$bytes`, `$i8vec`" (before its value is read); after the payload
//    a further key fails with the tag's kValueTagOneKeyTexts message (a
//    payload error is reported first). Payload rules: $date an i32, $datetime
//    an i64, $list an array ("a sequence"), $map an object ("a map"; a
//    repeated key: the later value wins), $bytes an array of u8, $i8vec a
//    two-element array ("a tuple of size 2") of an f32 scale and an array of
//    i8 codes, a third element failing with "trailing characters".
// Nesting counts against the reader's depth limit: every List or Map level
// takes two levels (the tag object and its payload).
//
// A number too large for a float where a Vec component or a VecI8 scale is
// read fails ("invalid value: ..., expected f32") rather than becoming an
// infinity, which could not be written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/value.h"

namespace tavrin {

// The six tag keys, in the order the unknown-field message lists them.
inline constexpr std::string_view kValueTagKeys[] = {"$date", "$datetime", "$list",
                                                     "$map",  "$bytes",    "$i8vec"};
// Indexed like kValueTagKeys: the failure of a tagged object with a second key.
inline constexpr std::string_view kValueTagOneKeyTexts[] = {
    "$date map must have exactly one key",  "$datetime map must have exactly one key",
    "$list map must have exactly one key",  "$map map must have exactly one key",
    "$bytes map must have exactly one key", "$i8vec map must have exactly one key",
};

// Parses a whole text holding one value; only whitespace may follow it.
JsonResult<Value> value_from_json_text(std::string_view text,
                                       uint32_t max_depth = JsonReader::kDefaultMaxDepth);
std::string value_to_json_text(const Value& v);

// A property map as a plain JSON object {"name":value,...} (not a "$map"
// object), names in ascending byte order. Reading: anything but an object
// fails with "invalid type: {}, expected a map"; a repeated name: the later
// value wins; `out` is cleared first.
void properties_to_json(const ValueMap& properties, std::string& out);
JsonResult<void> properties_from_json(JsonReader& reader, ValueMap& out);

// Levels of arrays and objects that the JSON form of `v` occupies (0 for
// scalars, 1 for a Vec or Date, 2 + the deepest element for a List or Map),
// or `limit` + 1 when it needs more than `limit`; never descends further than
// that, so it is safe on values of any depth.
uint32_t value_json_depth(const Value& v, uint32_t limit);

// The deepest JSON form a property value may have: a write record puts it
// inside two levels (the record object and its property object) and the
// reader allows JsonReader::kDefaultMaxDepth in all.
inline constexpr uint32_t kMaxStorableValueDepth = JsonReader::kDefaultMaxDepth - 2;

// Texts of validate_storable, carried by a CoreError of kind Type.
enum class StorableFault : uint8_t {
  NonFiniteVecComponent,  // {index}, {value}
  NonFiniteVecI8Scale,    // {value}
  TooDeep,                // {max levels}
  TextNotUtf8,
  KeyNotUtf8,
  InProperty,  // {name}, {inner message}
};
inline constexpr std::string_view kStorableFaultTexts[] = {
    "float vector component {} is {}; stored vectors must hold finite numbers",
    "int8 vector scale is {}; stored vectors must have a finite scale",
    "value is nested too deeply to be stored: its JSON form needs more than {} levels of "
    "arrays and objects",
    "text is not valid UTF-8",
    "map key is not valid UTF-8",
    "property `{}`: {}",
};

// Whether a value from outside input (binding, query writes, loaders) may be
// stored: everything it accepts reads back from a write record. Fails with a
// Type error for a non-finite Vec component, a non-finite VecI8 scale, text or
// map keys that are not UTF-8, or nesting deeper than kMaxStorableValueDepth.
// (A non-finite F64 is allowed: it is stored as null and reads back as Null.)
CoreResult<void> validate_storable(const Value& v);
// The same for every value of a property map, naming the property, and for
// the property names themselves.
CoreResult<void> validate_storable(const ValueMap& properties);

template <>
struct JsonCodec<Value> {
  static JsonResult<void> read(JsonReader& r, Value& out) {
    TRY_ASSIGN(out, Value::from_json(r));
    return {};
  }
  static void write(JsonWriter& w, const Value& v) {
    w.custom([&](std::string& out) { v.to_json(out); });
  }
};

}  // namespace tavrin
