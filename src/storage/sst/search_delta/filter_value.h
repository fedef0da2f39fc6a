// FilterValue: the key of a native search filter, made from one property
// value. Seven kinds, in tag order (the tag is part of the wire form and of
// the order): Bool, I64, F64 (the IEEE-754 bit pattern of a finite double;
// -0.0 stored as +0.0), Str, Bytes, Date (i32 days), DateTime (i64 micros).
// Null, vectors, lists, maps and non-finite doubles have none.
//
// Order (FilterValue::cmp): kind first, then Bool false < true, I64, Date
// and DateTime signed, F64 by its bit pattern as an unsigned integer (so it
// serves equality look-ups and directory sorting, never ranges: every
// negative number orders after every positive one), Str and Bytes byte-wise
// with a prefix first.
//
// Wire form: u32 tag, then Bool 1 byte 0/1; I64, F64, DateTime 8 bytes;
// Date 4 bytes; Str and Bytes a u64 length and the bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "core/value.h"
#include "storage/sst/search_delta/wire.h"

namespace tavrin {

enum class FilterValueKind : uint8_t { Bool, I64, F64, Str, Bytes, Date, DateTime };
inline constexpr uint32_t kFilterValueKinds = 7;

class FilterValue {
 public:
  static FilterValue of_bool(bool v) { return FilterValue(FilterValueKind::Bool, v ? 1 : 0, {}); }
  static FilterValue of_i64(int64_t v) {
    return FilterValue(FilterValueKind::I64, static_cast<uint64_t>(v), {});
  }
  // None for NaN and infinities; -0.0 becomes +0.0.
  static std::optional<FilterValue> of_f64(double v);
  static FilterValue of_f64_bits(uint64_t bits) {
    return FilterValue(FilterValueKind::F64, bits, {});
  }
  static FilterValue of_str(std::string v) {
    return FilterValue(FilterValueKind::Str, 0, std::move(v));
  }
  static FilterValue of_bytes(std::string v) {
    return FilterValue(FilterValueKind::Bytes, 0, std::move(v));
  }
  static FilterValue of_date(int32_t days) {
    return FilterValue(FilterValueKind::Date, static_cast<uint64_t>(int64_t{days}), {});
  }
  static FilterValue of_datetime(int64_t micros) {
    return FilterValue(FilterValueKind::DateTime, static_cast<uint64_t>(micros), {});
  }
  // The filter value of a property value, when it has one.
  static std::optional<FilterValue> from_value(const Value& v);

  FilterValueKind kind() const { return kind_; }
  bool as_bool() const { return scalar_ != 0; }
  int64_t as_i64() const { return static_cast<int64_t>(scalar_); }  // I64, DateTime
  uint64_t f64_bits() const { return scalar_; }
  int32_t as_date() const { return static_cast<int32_t>(static_cast<int64_t>(scalar_)); }
  const std::string& bytes() const { return bytes_; }  // Str, Bytes

  // The total order above.
  static std::strong_ordering cmp(const FilterValue& a, const FilterValue& b);
  friend std::strong_ordering operator<=>(const FilterValue& a, const FilterValue& b) {
    return cmp(a, b);
  }
  friend bool operator==(const FilterValue& a, const FilterValue& b) {
    return cmp(a, b) == std::strong_ordering::equal;
  }

  template <class W>
  void encode(W& w) const {
    w.variant(static_cast<uint32_t>(kind_));
    switch (kind_) {
      case FilterValueKind::Bool:
        w.boolean(scalar_ != 0);
        break;
      case FilterValueKind::I64:
      case FilterValueKind::F64:
      case FilterValueKind::DateTime:
        w.u64(scalar_);
        break;
      case FilterValueKind::Date:
        w.i32(as_date());
        break;
      case FilterValueKind::Str:
        w.text(bytes_);
        break;
      case FilterValueKind::Bytes:
        w.byte_string(ByteView(bytes_));
        break;
    }
  }
  static WireResult<FilterValue> decode(WireReader& r);

 private:
  FilterValue(FilterValueKind kind, uint64_t scalar, std::string bytes)
      : kind_(kind), scalar_(scalar), bytes_(std::move(bytes)) {}

  FilterValueKind kind_ = FilterValueKind::Bool;
  uint64_t scalar_ = 0;  // Bool, I64, F64 bits, Date (sign-extended), DateTime
  std::string bytes_;    // Str, Bytes
};

}  // namespace tavrin
