// Statistics an SST descriptor carries about its values: per-column and
// per-label property statistics with typed extremes (StatScalar) and an
// opaque distinct-value sketch, and the degree histogram of edge SSTs.
//
//   PropertyColumnStats  {"name":S,"null_count":N,"min":X|null,"max":X|null,
//                         "ndv_estimate":[byte,...]|null}
//   PerLabelPropertyStat {"label_id":N,"property":S,"null_count":N,"min":..,
//                         "max":..,"ndv_estimate":..}
//   StatScalar           {"type":"Int64","value":7}
//   DegreeHistogram      {"counts":[64 x u32],"max_degree":N,"sum_degree":N}
//
// Every member is written (absent ones as null). Read: the names and counts
// are required, the rest default to absent; a StatScalar's members may come
// in either order (a value before its type is buffered), both required.
// Float extremes must be finite to be written back: build them with
// StatExtremes, which skips NaN and infinities.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/manifest/json_forms.h"

namespace tavrin {

// The scalar types of statistics: the first ten declared data types.
enum class StatScalarKind : uint8_t {
  Bool,
  Int32,
  Int64,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  Date32,
  TimestampMicrosUtc,
};
inline constexpr std::array<std::string_view, 10> kStatScalarNames = {
    "Bool", "Int32",     "Int64",  "Float32", "Float64",
    "Utf8", "LargeUtf8", "Binary", "Date32",  "TimestampMicrosUtc"};

// A typed statistic value. The alternative index of `value` is the kind:
// Date32 holds days since 1970-01-01, TimestampMicrosUtc microseconds since
// the Unix epoch (UTC), Binary the bytes.
struct StatScalar {
  using Value = std::variant<bool, int32_t, int64_t, float, double, std::string, std::string,
                             std::vector<uint8_t>, int32_t, int64_t>;
  Value value;

  StatScalarKind kind() const { return static_cast<StatScalarKind>(value.index()); }
  // False only for a NaN or infinite Float32 or Float64, which has no JSON form.
  bool is_finite() const;

  static StatScalar boolean(bool v) { return {Value(std::in_place_index<0>, v)}; }
  static StatScalar int32(int32_t v) { return {Value(std::in_place_index<1>, v)}; }
  static StatScalar int64(int64_t v) { return {Value(std::in_place_index<2>, v)}; }
  static StatScalar float32(float v) { return {Value(std::in_place_index<3>, v)}; }
  static StatScalar float64(double v) { return {Value(std::in_place_index<4>, v)}; }
  static StatScalar utf8(std::string v) { return {Value(std::in_place_index<5>, std::move(v))}; }
  static StatScalar large_utf8(std::string v) {
    return {Value(std::in_place_index<6>, std::move(v))};
  }
  static StatScalar binary(std::vector<uint8_t> v) {
    return {Value(std::in_place_index<7>, std::move(v))};
  }
  static StatScalar date32(int32_t days) { return {Value(std::in_place_index<8>, days)}; }
  static StatScalar timestamp_micros(int64_t micros) {
    return {Value(std::in_place_index<9>, micros)};
  }

  bool operator==(const StatScalar&) const = default;
};

// The order of two statistics of the same kind (numbers by value, texts and
// bytes by unsigned bytes, false before true); nullopt when the kinds differ
// or a float is NaN.
std::optional<std::strong_ordering> compare_stat_scalars(const StatScalar& a, const StatScalar& b);

// Builds the extremes of one column. Non-finite floats are skipped: they
// carry no JSON form, and a manifest holding one could not be read back.
// Values of a kind other than the first one observed make the extremes
// unknown (min and max absent), so that no planner trusts a mixed column.
class StatExtremes {
 public:
  void observe(const StatScalar& v);
  // Absent when nothing usable was observed or the kinds were mixed.
  std::optional<StatScalar> min() const;
  std::optional<StatScalar> max() const;

 private:
  std::optional<StatScalar> min_;
  std::optional<StatScalar> max_;
  bool mixed_ = false;
};

struct PropertyColumnStats {
  std::string name;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;  // encoded sketch, opaque here

  bool operator==(const PropertyColumnStats&) const = default;
};

struct PerLabelPropertyStat {
  uint32_t label_id = 0;  // position in the manifest's label dictionary
  std::string property;
  uint64_t null_count = 0;
  std::optional<StatScalar> min;
  std::optional<StatScalar> max;
  std::optional<std::vector<uint8_t>> ndv_estimate;

  bool operator==(const PerLabelPropertyStat&) const = default;
};

// Keys by degree: counts[i] counts the keys whose degree d has
// 2^i <= d < 2^(i+1) (saturating at 2^32-1); keys of degree 0 are in no
// bucket. "counts" must hold exactly 64 entries when read (else
// kDegreeHistogramCountsText, placed by the enclosing record).
struct DegreeHistogram {
  static constexpr size_t kBuckets = 64;
  std::array<uint32_t, kBuckets> counts{};
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;  // saturating

  // Counts one key of degree `degree`.
  void add(uint64_t degree);

  bool operator==(const DegreeHistogram&) const = default;
};
inline constexpr std::string_view kDegreeHistogramCountsText =
    "DegreeHistogram counts must have 64 entries, got {}";

TAVRIN_DECLARE_JSON_CODEC(StatScalar);
TAVRIN_DECLARE_JSON_CODEC(PropertyColumnStats);
TAVRIN_DECLARE_JSON_CODEC(PerLabelPropertyStat);
TAVRIN_DECLARE_JSON_CODEC(DegreeHistogram);

}  // namespace tavrin
