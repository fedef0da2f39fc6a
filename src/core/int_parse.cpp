/*
 * Converts decimal text to 64-bit integers, checking the bound before each multiply so the
 * accumulator cannot wrap. Both parsers drop at most one sign and fold the digits from left to
 * right; the signed one applies its sign only at the end.
 */
#include "core/int_parse.h"

namespace tavrin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<uint64_t, IntParseError> parse_unsigned_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::unexpected(IntParseError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(IntParseError::InvalidDigit);
  }
  uint64_t acc = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(IntParseError::InvalidDigit);
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Rearranges acc * 10 + d <= max so nothing wraps; testing d > max first keeps max - d from
    // going below zero. With max 255 and acc 25, d = 5 gives a limit of 25 and passes, while d = 6
    // gives 24 and 256 is refused.
    if (d > max || acc > (max - d) / 10) return std::unexpected(IntParseError::PosOverflow);
    acc = acc * 10 + d;
  }
  return acc;
}

Result<int64_t, IntParseError> parse_signed_decimal(std::string_view text, int64_t min,
                                                    int64_t max) {
  if (text.empty()) return std::unexpected(IntParseError::Empty);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(IntParseError::InvalidDigit);
  }
  // Accumulate the magnitude unsigned, so that the smallest value (whose
  // magnitude exceeds the largest) is reachable.
  const uint64_t limit =
      negative ? uint64_t{0} - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
  const IntParseError overflow = negative ? IntParseError::NegOverflow : IntParseError::PosOverflow;
  uint64_t acc = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(IntParseError::InvalidDigit);
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (d > limit || acc > (limit - d) / 10) return std::unexpected(overflow);
    acc = acc * 10 + d;
  }
  if (!negative) return static_cast<int64_t>(acc);
  // Negating while still unsigned lets a magnitude of 2^63 through, which has no positive int64_t
  // form.
  return static_cast<int64_t>(uint64_t{0} - acc);
}

}  // namespace tavrin
