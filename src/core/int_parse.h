// Strict decimal integer parsing, shared by every reader of numeric settings
// and text fields. The accepted form is exactly: an optional leading "+" (or
// "-" for signed targets) followed by one or more ASCII digits. Nothing is
// trimmed; any other byte, a lone sign or an empty text is refused. The text is
// scanned left to right and the first problem met is the one reported, so
// "99999999999999999999x" overflows a 64-bit target before the "x" is seen.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/result.h"

namespace tavrin {

enum class IntParseError : uint8_t {
  Empty = 0,         // no bytes at all
  InvalidDigit = 1,  // a byte that is not a digit, or a lone sign
  PosOverflow = 2,   // above the target type's largest value
  NegOverflow = 3,   // below the target type's smallest value (signed only)
};

// Indexed by IntParseError: the reason texts quoted by setting errors.
inline constexpr std::string_view kIntParseErrorTexts[] = {
    "cannot parse integer from empty string",
    "invalid digit found in string",
    "number too large to fit in target type",
    "number too small to fit in target type",
};

inline std::string_view int_parse_error_text(IntParseError e) {
  return kIntParseErrorTexts[static_cast<size_t>(e)];
}

// Parses an unsigned value no larger than `max`. A leading "-" is an invalid
// digit.
Result<uint64_t, IntParseError> parse_unsigned_decimal(std::string_view text, uint64_t max);

// Parses a signed value within [min, max]; requires min <= 0 <= max.
Result<int64_t, IntParseError> parse_signed_decimal(std::string_view text, int64_t min,
                                                    int64_t max);

// Typed front end: parse_int<uint32_t>("+42"), parse_int<int64_t>("-7").
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Result<T, IntParseError> parse_int(std::string_view text) {
  if constexpr (std::is_signed_v<T>) {
    auto r =
        parse_signed_decimal(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  } else {
    auto r = parse_unsigned_decimal(text, std::numeric_limits<T>::max());
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  }
}

inline Result<uint64_t, IntParseError> parse_u64(std::string_view text) {
  return parse_int<uint64_t>(text);
}
inline Result<int64_t, IntParseError> parse_i64(std::string_view text) {
  return parse_int<int64_t>(text);
}

}  // namespace tavrin
