// Lower-case hexadecimal text of bytes and integers (object-key numbers,
// identifiers, digests shown to people).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace tavrin {

// Two lower-case hex digits per byte, in order.
std::string hex_encode(ByteView data);

// Decodes an even number of hex digits (either case); nullopt on any other
// character or an odd length.
std::optional<std::string> hex_decode(std::string_view text);

// Exactly 16 lower-case hex digits with leading zeros: 255 -> "00000000000000ff".
std::string hex_u64(uint64_t v);

// `v` in lower-case hex digits without a prefix, at least `min_digits` of them
// (leading zeros): hex_digits(0x10, 4) == "0010", hex_digits(0) == "0".
std::string hex_digits(uint64_t v, int min_digits = 1);

// Value of one hex digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tavrin
