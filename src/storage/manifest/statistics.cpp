/*
 * Orders and accumulates the statistics of SSTs and defines their JSON forms. Record specs tie
 * struct members to JSON names, while StatScalar is read and written through its inner variant.
 * StatExtremes feeds each observed value through compare_stat_scalars to keep a minimum and
 * maximum, and DegreeHistogram::add counts degrees in power-of-two buckets. The variant's
 * alternative index is what identifies a scalar's kind throughout, so the enum, the name table and
 * the variant must keep the same order.
 */
#include "storage/manifest/statistics.h"

#include <bit>
#include <cmath>
#include <limits>

#include "core/text_format.h"

namespace tavrin {

namespace {

struct StatScalarDef {
  static constexpr std::string_view description = "adjacently tagged enum StatScalar";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "value";
  static constexpr auto names = kStatScalarNames;
};
using StatScalarCodec = JsonAdjacentlyTaggedCodec<StatScalar::Value, StatScalarDef>;

// "counts": a list of exactly 64 u32.
struct DegreeCountsCodec {
  // Reads into a vector first so the length can be checked before the copy into the fixed array;
  // on a wrong count, such as 63, `out` stays untouched.
  static JsonResult<void> read(JsonReader& r,
                               std::array<uint32_t, DegreeHistogram::kBuckets>& out) {
    std::vector<uint32_t> counts;
    TRY(JsonCodec<std::vector<uint32_t>>::read(r, counts));
    if (counts.size() != out.size()) {
      return std::unexpected(JsonError{
          fill(kDegreeHistogramCountsText, {dec(static_cast<uint64_t>(counts.size()))}), 0, 0});
    }
    std::copy(counts.begin(), counts.end(), out.begin());
    return {};
  }
  static void write(JsonWriter& w, const std::array<uint32_t, DegreeHistogram::kBuckets>& v) {
    w.begin_array();
    for (uint32_t c : v) w.u64(c);
    w.end_array();
  }
};

// Uses `<` alone, which gives floats a strong ordering too. Values that are neither less nor
// greater count as equal, so -0.0 equals 0.0, and callers must filter out NaN first, as it would
// compare equal to everything.
template <class T>
std::strong_ordering order_of(const T& a, const T& b) {
  return a < b   ? std::strong_ordering::less
         : b < a ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

}  // namespace

template <>
struct JsonRecordDef<PropertyColumnStats> {
  static constexpr auto spec = json_record<PropertyColumnStats>(
      "struct PropertyColumnStats",
      json_field<&PropertyColumnStats::name>("name", JsonPresence::Required),
      json_field<&PropertyColumnStats::null_count>("null_count", JsonPresence::Required),
      json_field<&PropertyColumnStats::min>("min"), json_field<&PropertyColumnStats::max>("max"),
      json_field<&PropertyColumnStats::ndv_estimate>("ndv_estimate"));
};

template <>
struct JsonRecordDef<PerLabelPropertyStat> {
  static constexpr auto spec = json_record<PerLabelPropertyStat>(
      "struct PerLabelPropertyStat",
      json_field<&PerLabelPropertyStat::label_id>("label_id", JsonPresence::Required),
      json_field<&PerLabelPropertyStat::property>("property", JsonPresence::Required),
      json_field<&PerLabelPropertyStat::null_count>("null_count", JsonPresence::Required),
      json_field<&PerLabelPropertyStat::min>("min"), json_field<&PerLabelPropertyStat::max>("max"),
      json_field<&PerLabelPropertyStat::ndv_estimate>("ndv_estimate"));
};

template <>
struct JsonRecordDef<DegreeHistogram> {
  // `counts` names its own codec because the array needs the exact length check.
  static constexpr auto spec = json_record<DegreeHistogram>(
      "struct DegreeHistogram",
      json_field<&DegreeHistogram::counts, DegreeCountsCodec>("counts", JsonPresence::Required),
      json_field<&DegreeHistogram::max_degree>("max_degree", JsonPresence::Required),
      json_field<&DegreeHistogram::sum_degree>("sum_degree", JsonPresence::Required));
};

JsonResult<void> JsonCodec<StatScalar>::read(JsonReader& r, StatScalar& out) {
  return StatScalarCodec::read(r, out.value);
}
void JsonCodec<StatScalar>::write(JsonWriter& w, const StatScalar& v) {
  StatScalarCodec::write(w, v.value);
}

TAVRIN_DEFINE_RECORD_CODEC(PropertyColumnStats)
TAVRIN_DEFINE_RECORD_CODEC(PerLabelPropertyStat)
TAVRIN_DEFINE_RECORD_CODEC(DegreeHistogram)

bool StatScalar::is_finite() const {
  // Alternatives 3 and 4 are Float32 and Float64; the other kinds have no non-finite values.
  if (const float* f = std::get_if<3>(&value)) return std::isfinite(*f);
  if (const double* d = std::get_if<4>(&value)) return std::isfinite(*d);
  return true;
}

std::optional<std::strong_ordering> compare_stat_scalars(const StatScalar& a, const StatScalar& b) {
  // Compares kinds, not C++ types: Int32 and Date32 both hold int32_t but are not comparable. Past
  // this check both sides hold the same alternative, so the std::get calls below match, and they
  // go by index because some types occur twice.
  if (a.value.index() != b.value.index()) return std::nullopt;
  const auto& x = a.value;
  const auto& y = b.value;
  switch (a.kind()) {
    case StatScalarKind::Bool:
      return order_of(std::get<0>(x), std::get<0>(y));
    case StatScalarKind::Int32:
      return order_of(std::get<1>(x), std::get<1>(y));
    case StatScalarKind::Int64:
      return order_of(std::get<2>(x), std::get<2>(y));
    case StatScalarKind::Float32: {
      float p = std::get<3>(x), q = std::get<3>(y);
      if (std::isnan(p) || std::isnan(q)) return std::nullopt;
      return order_of(p, q);
    }
    case StatScalarKind::Float64: {
      double p = std::get<4>(x), q = std::get<4>(y);
      if (std::isnan(p) || std::isnan(q)) return std::nullopt;
      return order_of(p, q);
    }
    case StatScalarKind::Utf8:
      return order_of(std::get<5>(x), std::get<5>(y));  // std::string compares unsigned bytes
    case StatScalarKind::LargeUtf8:
      return order_of(std::get<6>(x), std::get<6>(y));
    case StatScalarKind::Binary:
      // Lexicographic by byte, with a prefix ordered before the longer value.
      return order_of(std::get<7>(x), std::get<7>(y));
    case StatScalarKind::Date32:
      return order_of(std::get<8>(x), std::get<8>(y));
    case StatScalarKind::TimestampMicrosUtc:
      return order_of(std::get<9>(x), std::get<9>(y));
  }
  return std::nullopt;
}

// After 5, 2, 9 the extremes are 2 and 9; a Utf8 value then makes both absent for good, since
// mixed_ is never reset. Non-finite floats are skipped before the kind check, so a NaN in an Int64
// column does not mark it mixed.
void StatExtremes::observe(const StatScalar& v) {
  if (mixed_ || !v.is_finite()) return;
  // min_ and max_ are set together from the first value, so they share one kind and testing min_
  // covers both.
  if (!min_) {
    min_ = v;
    max_ = v;
    return;
  }
  auto lo = compare_stat_scalars(v, *min_);
  // NaN was filtered out above, so no order here means a different kind.
  if (!lo) {
    mixed_ = true;
    return;
  }
  if (*lo < 0) min_ = v;
  auto hi = compare_stat_scalars(v, *max_);
  if (hi && *hi > 0) max_ = v;
}

// The stored extremes remain after mixing, so the flag has to hide them here.
std::optional<StatScalar> StatExtremes::min() const { return mixed_ ? std::nullopt : min_; }
std::optional<StatScalar> StatExtremes::max() const { return mixed_ ? std::nullopt : max_; }

void DegreeHistogram::add(uint64_t degree) {
  // Degree 0 has 64 leading zeros, and 63 - 64 would wrap to a huge index.
  if (degree != 0) {
    // Floor of log2: degree 5 has 61 leading zeros, giving bucket 2, which covers 4 to 7.
    size_t bucket = 63 - static_cast<size_t>(std::countl_zero(degree));
    // A full bucket stays at its maximum instead of wrapping to 0.
    if (counts[bucket] != std::numeric_limits<uint32_t>::max()) ++counts[bucket];
  }
  if (degree > max_degree) max_degree = degree;
  // Compares against the room left, since the addition itself could wrap. With 3 left, degree 5
  // pins the sum at the maximum, where it then stays.
  sum_degree = degree > std::numeric_limits<uint64_t>::max() - sum_degree
                   ? std::numeric_limits<uint64_t>::max()
                   : sum_degree + degree;
}

}  // namespace tavrin
