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
  return (b & kSignBit) ? ~b : b | kSignBit;
}

std::string prefixed(std::string_view prefix, std::string_view digits) {
  std::string key(prefix);
  key.append(digits);
  return key;
}

}  // namespace

std::optional<std::string> equality_key(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Bool:
      return std::string(value.as_bool() ? "b:1" : "b:0");
    case ValueKind::I64:
      return prefixed("n:", hex_u64(order_preserving_image(static_cast<double>(value.as_i64()))));
    case ValueKind::F64:
      if (std::isnan(value.as_f64())) return std::nullopt;
      return prefixed("n:", hex_u64(order_preserving_image(value.as_f64())));
    case ValueKind::Str:
      return value.as_str();
    case ValueKind::Bytes:
      return prefixed("x:", hex_encode(value.as_bytes()));
    case ValueKind::Date: {
      uint32_t shifted = static_cast<uint32_t>(value.as_date()) ^ 0x80000000u;  // + 2^31 mod 2^32
      return prefixed("d:", hex_u64(shifted).substr(8));
    }
    case ValueKind::DateTime:
      return prefixed("t:", hex_u64(static_cast<uint64_t>(value.as_date_time()) ^ kSignBit));
    case ValueKind::Null:
    case ValueKind::Vec:
    case ValueKind::VecI8:
    case ValueKind::List:
    case ValueKind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tavrin
