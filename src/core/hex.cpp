/*
 * Turns bytes into hex text and back, and integers into hex text, four bits per digit.
 */
#include "core/hex.h"

#include <algorithm>

namespace tavrin {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string hex_encode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string hex_u64(uint64_t v) { return hex_digits(v, 16); }

std::string hex_digits(uint64_t v, int min_digits) {
  // Sixteen digits hold all 64 bits; they are stored lowest first, and the do-while gives zero its
  // one digit.
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  // For 0x10 with min_digits 4, n is 2, so two zeros precede "10"; the clamp keeps a negative
  // difference from becoming a huge size.
  std::string out(static_cast<size_t>(std::max(min_digits - n, 0)), '0');
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

}  // namespace tavrin
