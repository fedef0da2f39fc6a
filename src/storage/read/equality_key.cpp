/*
 * Builds the index key of a property value: numbers and times are mapped to unsigned integers that
 * sort as the values do, then written as fixed-width hex so that byte order agrees.
 */
#include "storage/read/equality_key.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/hex.h"

namespace tavrin {
namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

uint64_t order_preserving_image(double d) {
  uint64_t b = d == 0.0 ? 0 : std::bit_cast<uint64_t>(d);  // -0.0 keys like 0.0
  // Setting the sign bit lifts positives above negatives, and inverting negatives reverses their
  // order. So 1.0 becomes bff0000000000000 and -1.0 becomes 400fffffffffffff, which sorts lower.
  return (b & kSignBit) ? ~b : b | kSignBit;
}

// Writes `prefix` and the low `digits` hex digits of `v` (lower case,
// zero padded) into `out`.
void prefixed_hex(std::string& out, const char* prefix, uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.assign(prefix, 2);
  out.resize(2 + static_cast<size_t>(digits));
  // Filled from the right, so a short value is padded with zeros on the left.
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[2 + static_cast<size_t>(i)] = kDigits[v & 15];
}

}  // namespace

bool equality_key_into(const Value& value, std::string& out) {
  switch (value.kind()) {
    case ValueKind::Bool:
      out.assign(value.as_bool() ? "b:1" : "b:0");
      return true;
    case ValueKind::I64:
      // Going through double lets integers share keys with floats, but large neighbours can
      // collide: 2^53 + 1 gets the key of 2^53.
      prefixed_hex(out, "n:", order_preserving_image(static_cast<double>(value.as_i64())), 16);
      return true;
    case ValueKind::F64:
      if (std::isnan(value.as_f64())) return false;
      prefixed_hex(out, "n:", order_preserving_image(value.as_f64()), 16);
      return true;
    case ValueKind::Str:
      out.assign(value.as_str());
      return true;
    case ValueKind::Bytes:
      out.assign("x:");
      out.append(hex_encode(value.as_bytes()));
      return true;
    case ValueKind::Date:
      // + 2^31 mod 2^32
      prefixed_hex(out, "d:", static_cast<uint32_t>(value.as_date()) ^ 0x80000000u, 8);
      return true;
    case ValueKind::DateTime:
      prefixed_hex(out, "t:", static_cast<uint64_t>(value.as_date_time()) ^ kSignBit, 16);
      return true;
    case ValueKind::Null:
    case ValueKind::Vec:
    case ValueKind::VecI8:
    case ValueKind::List:
    case ValueKind::Map:
      return false;
  }
  return false;
}

std::optional<std::string> equality_key(const Value& value) {
  std::string key;
  if (!equality_key_into(value, key)) return std::nullopt;
  return key;
}

}  // namespace tavrin
