/*
 * Parses hexadecimal numbers from object names digit by digit, refusing bad input instead of
 * wrapping.
 */
#include "storage/object_store/key_number.h"

#include "core/hex.h"

namespace tavrin {

std::optional<uint64_t> parse_key_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    // The shift would lose any set top four bits; leading zeros never trigger this.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  return value;
}

}  // namespace tavrin
