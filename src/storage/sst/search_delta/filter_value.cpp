/*
 * Builds filter keys from property values or wire bytes and defines their order. Scalars of every
 * kind share one 64-bit field and Str and Bytes share one string, so the kind decides how the
 * stored bits are read back and compared. Values with no usable key come back as nullopt, while
 * wire failures come back as errors.
 */
#include "storage/sst/search_delta/filter_value.h"

#include <bit>
#include <cmath>

namespace tavrin {

std::optional<FilterValue> FilterValue::of_f64(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  if (v == 0.0) v = 0.0;  // -0.0 and +0.0 are one key
  return of_f64_bits(std::bit_cast<uint64_t>(v));
}

std::optional<FilterValue> FilterValue::from_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return of_bool(v.as_bool());
    case ValueKind::I64:
      return of_i64(v.as_i64());
    case ValueKind::F64:
      return of_f64(v.as_f64());
    case ValueKind::Str:
      return of_str(v.as_str());
    case ValueKind::Bytes: {
      const auto& b = v.as_bytes();
      // Str and Bytes share one std::string member, so the byte vector is copied into that form;
      // only the kind tells the two apart afterwards.
      return of_bytes(std::string(b.begin(), b.end()));
    }
    case ValueKind::Date:
      return of_date(v.as_date());
    case ValueKind::DateTime:
      return of_datetime(v.as_date_time());
    default:
      return std::nullopt;
  }
}

std::strong_ordering FilterValue::cmp(const FilterValue& a, const FilterValue& b) {
  if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
  switch (a.kind_) {
    case FilterValueKind::Bool:
    case FilterValueKind::F64:
      // Both kinds compare as unsigned integers, which for F64 means the raw bit pattern.
      return a.scalar_ <=> b.scalar_;
    case FilterValueKind::I64:
    case FilterValueKind::DateTime:
    case FilterValueKind::Date:
      // The cast restores the sign. Compared unsigned, -1 would be 0xFFFFFFFFFFFFFFFF and sort
      // after 1. Date fits the same comparison because of_date sign-extends it to 64 bits.
      return static_cast<int64_t>(a.scalar_) <=> static_cast<int64_t>(b.scalar_);
    case FilterValueKind::Str:
    case FilterValueKind::Bytes: {
      const int c = a.bytes_.compare(b.bytes_);  // unsigned bytes, prefix first
      return c < 0 ? std::strong_ordering::less
                   : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
  }
  return std::strong_ordering::equal;
}

WireResult<FilterValue> FilterValue::decode(WireReader& r) {
  TRY_ASSIGN(uint32_t tag, r.variant(kFilterValueKinds));
  switch (static_cast<FilterValueKind>(tag)) {
    case FilterValueKind::Bool: {
      TRY_ASSIGN(bool v, r.boolean());
      return of_bool(v);
    }
    case FilterValueKind::I64: {
      TRY_ASSIGN(int64_t v, r.i64());
      return of_i64(v);
    }
    case FilterValueKind::F64: {
      TRY_ASSIGN(uint64_t v, r.u64());
      // The bits are taken as stored, without the zero folding and finite test of of_f64.
      return of_f64_bits(v);
    }
    case FilterValueKind::Str: {
      TRY_ASSIGN(std::string v, r.text());
      return of_str(std::move(v));
    }
    case FilterValueKind::Bytes: {
      TRY_ASSIGN(std::vector<uint8_t> v, r.byte_string(kWireMaxPrealloc));
      return of_bytes(std::string(v.begin(), v.end()));
    }
    case FilterValueKind::Date: {
      TRY_ASSIGN(int32_t v, r.i32());
      return of_date(v);
    }
    case FilterValueKind::DateTime: {
      TRY_ASSIGN(int64_t v, r.i64());
      return of_datetime(v);
    }
  }
  // The switch has no default, so a tag that matches no case ends here as an error.
  return std::unexpected(std::string(kWireUnexpectedEnd));
}

}  // namespace tavrin
