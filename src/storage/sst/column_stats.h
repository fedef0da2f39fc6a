// Statistics of one property column of an SST, as the SST's manifest
// descriptor records them: null count, least and greatest value as a typed
// scalar, and the encoded distinct-value sketch (hll.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin {

// The ten scalar kinds, spelled as the scalar variants of the declared types.
enum class StatScalarKind : uint8_t {
  Bool = 0,
  Int32 = 1,
  Int64 = 2,
  Float32 = 3,
  Float64 = 4,
  Utf8 = 5,
  LargeUtf8 = 6,
  Binary = 7,
  Date32 = 8,
  TimestampMicrosUtc = 9,
};

inline constexpr std::string_view kStatScalarNames[] = {
    "Bool", "Int32",     "Int64",  "Float32", "Float64",
    "Utf8", "LargeUtf8", "Binary", "Date32",  "TimestampMicrosUtc",
};

// A typed scalar; alternative i of `value` is the payload of kind i.
struct StatScalar {
  using Storage = std::variant<bool, int32_t, int64_t, float, double, std::string, std::string,
                               std::vector<uint8_t>, int32_t, int64_t>;
  Storage value;

  StatScalarKind kind() const { return static_cast<StatScalarKind>(value.index()); }
  bool operator==(const StatScalar&) const = default;
};

// Whether `a` is smaller than `b`: false for different kinds; false < true;
// numeric order for integers, dates and timestamps; IEEE order for floats (a
// NaN is never smaller); unsigned bytes, a proper prefix first, for text and
// binary.
bool stat_scalar_less(const StatScalar& a, const StatScalar& b);

struct PropertyColumnStats {
  std::string name;  // the column name, "prop_{property}"
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;  // encoded HLL sketch

  bool operator==(const PropertyColumnStats&) const = default;
};

}  // namespace tavrin
