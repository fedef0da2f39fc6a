/*
 * Gathers per-property statistics in two phases. While rows are written, each batch feeds its
 * non-null values into sketches keyed by column name. Once the file is complete, its Parquet
 * footer is opened and the null counts and bounds of the row groups are folded into one entry per
 * property, to which the matching sketch is attached. The caller owns the sketch map and must pass
 * the same one through both phases, after the last batch has been added. The column name is the
 * shared key for the batch, the map and the footer.
 */
#include "storage/sst/nodes/node_sst_stats.h"

#include <arrow/api.h>
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/statistics.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "core/schema_names.h"
#include "core/text_format.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "storage/arrow_fence.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/scratch_file.h"

namespace tavrin {

namespace m = node_sst_msg;

namespace {

StorageError invariant(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(tmpl, args));
}

// Vectors and JSON get no distinct-value sketch. A new kind would count as sketched through the
// default, but its sketch stays empty until update_property_sketches has a case for it.
bool sketched(DataTypeKind k) {
  switch (k) {
    case DataTypeKind::FloatVector:
    case DataTypeKind::Int8Vector:
    case DataTypeKind::Json:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::map<std::string, HllSketch> new_property_sketches(std::span<const PropertyDef> properties) {
  std::map<std::string, HllSketch> out;
  for (const auto& p : properties)
    if (sketched(p.data_type.kind))
      out.insert_or_assign(node_sst_property_column(p.name), HllSketch());
  return out;
}

void update_property_sketches(const arrow::RecordBatch& batch,
                              std::span<const PropertyDef> properties,
                              std::map<std::string, HllSketch>& sketches) {
  for (const auto& def : properties) {
    const std::string column = node_sst_property_column(def.name);
    auto sk = sketches.find(column);
    // Vector and JSON properties leave here, as new_property_sketches made no entry for them.
    if (sk == sketches.end()) continue;
    const auto array = batch.GetColumnByName(column);
    if (!array || array->length() == 0) continue;
    // The casts below are unchecked, so the array must have exactly the type its declared kind
    // maps to. A column of another type is passed over without an error.
    if (!array->type()->Equals(*node_sst_column_type(def.data_type))) continue;
    HllSketch& s = sk->second;
    const int64_t n = array->length();
    // Runs the hash over the valid slots only, so nulls never count as a distinct value and
    // hash_at never reads a null slot.
    auto each = [&](auto&& hash_at) {
      for (int64_t i = 0; i < n; ++i)
        if (array->IsValid(i)) s.insert_hash(hash_at(i));
    };
    switch (def.data_type.kind) {
      case DataTypeKind::Bool: {
        const auto& a = static_cast<const arrow::BooleanArray&>(*array);
        each([&](int64_t i) { return hll_hash_bool(a.Value(i)); });
        break;
      }
      case DataTypeKind::Int32: {
        const auto& a = static_cast<const arrow::Int32Array&>(*array);
        each([&](int64_t i) { return hll_hash_i32(a.Value(i)); });
        break;
      }
      // Dates are hashed as their underlying 32-bit day number, the same way as Int32.
      case DataTypeKind::Date32: {
        const auto& a = static_cast<const arrow::Date32Array&>(*array);
        each([&](int64_t i) { return hll_hash_i32(a.Value(i)); });
        break;
      }
      case DataTypeKind::Int64: {
        const auto& a = static_cast<const arrow::Int64Array&>(*array);
        each([&](int64_t i) { return hll_hash_i64(a.Value(i)); });
        break;
      }
      // Timestamps are hashed as their raw 64-bit microsecond count, the same way as Int64.
      case DataTypeKind::TimestampMicrosUtc: {
        const auto& a = static_cast<const arrow::TimestampArray&>(*array);
        each([&](int64_t i) { return hll_hash_i64(a.Value(i)); });
        break;
      }
      case DataTypeKind::Float32: {
        const auto& a = static_cast<const arrow::FloatArray&>(*array);
        each([&](int64_t i) { return hll_hash_f32(a.Value(i)); });
        break;
      }
      case DataTypeKind::Float64: {
        const auto& a = static_cast<const arrow::DoubleArray&>(*array);
        each([&](int64_t i) { return hll_hash_f64(a.Value(i)); });
        break;
      }
      case DataTypeKind::Utf8: {
        const auto& a = static_cast<const arrow::StringArray&>(*array);
        each([&](int64_t i) { return hll_hash_bytes(a.GetView(i)); });
        break;
      }
      case DataTypeKind::LargeUtf8: {
        const auto& a = static_cast<const arrow::LargeStringArray&>(*array);
        each([&](int64_t i) { return hll_hash_bytes(a.GetView(i)); });
        break;
      }
      case DataTypeKind::Binary: {
        const auto& a = static_cast<const arrow::BinaryArray&>(*array);
        each([&](int64_t i) { return hll_hash_bytes(a.GetView(i)); });
        break;
      }
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Statistics from the footer

namespace {

// a < b for statistics of one kind; false across kinds and for a NaN.
bool stat_less(const StatScalar& a, const StatScalar& b) {
  const auto o = compare_stat_scalars(a, b);
  return o && *o < 0;
}

// Turns one bound of a column chunk into a manifest scalar, or nothing when it has no usable form.
// Each case checks the physical type before its cast, because the concrete statistics class
// follows the physical type and a wrong static_cast would be undefined behaviour.
std::optional<StatScalar> stat_value(const DataType& type, parquet::Type::type physical,
                                     const parquet::Statistics& stats, bool want_min) {
  using PT = parquet::Type;
  // The alternative is chosen by index, not by C++ type, because kinds share types: Int32 and
  // Date32 both carry an int32_t but go to alternatives 1 and 8.
  auto make = [](auto index, auto v) {
    return std::optional<StatScalar>(StatScalar{StatScalar::Value(index, std::move(v))});
  };
  switch (type.kind) {
    case DataTypeKind::Bool:
      if (physical != PT::BOOLEAN) return std::nullopt;
      {
        const auto& s = static_cast<const parquet::BoolStatistics&>(stats);
        return make(std::in_place_index<0>, want_min ? s.min() : s.max());
      }
    case DataTypeKind::Int32:
    case DataTypeKind::Date32:
      if (physical != PT::INT32) return std::nullopt;
      {
        const auto& s = static_cast<const parquet::Int32Statistics&>(stats);
        const int32_t v = want_min ? s.min() : s.max();
        if (type.kind == DataTypeKind::Int32) return make(std::in_place_index<1>, v);
        return make(std::in_place_index<8>, v);
      }
    case DataTypeKind::Int64:
    case DataTypeKind::TimestampMicrosUtc:
      if (physical != PT::INT64) return std::nullopt;
      {
        const auto& s = static_cast<const parquet::Int64Statistics&>(stats);
        const int64_t v = want_min ? s.min() : s.max();
        if (type.kind == DataTypeKind::Int64) return make(std::in_place_index<2>, v);
        return make(std::in_place_index<9>, v);
      }
    case DataTypeKind::Float32:
      if (physical != PT::FLOAT) return std::nullopt;
      {
        const auto& s = static_cast<const parquet::FloatStatistics&>(stats);
        const float v = want_min ? s.min() : s.max();
        if (!std::isfinite(v)) return std::nullopt;  // no JSON form for the manifest
        return make(std::in_place_index<3>, v);
      }
    case DataTypeKind::Float64:
      if (physical != PT::DOUBLE) return std::nullopt;
      {
        const auto& s = static_cast<const parquet::DoubleStatistics&>(stats);
        const double v = want_min ? s.min() : s.max();
        if (!std::isfinite(v)) return std::nullopt;
        return make(std::in_place_index<4>, v);
      }
    case DataTypeKind::Utf8:
    case DataTypeKind::LargeUtf8:
    case DataTypeKind::Binary:
    case DataTypeKind::Json:
      if (physical != PT::BYTE_ARRAY) return std::nullopt;
      {
        const auto& s = static_cast<const parquet::ByteArrayStatistics&>(stats);
        const parquet::ByteArray v = want_min ? s.min() : s.max();
        // A ByteArray is only a pointer and a length, so the bytes are copied out before the
        // statistics object that backs them goes away.
        std::string bytes(reinterpret_cast<const char*>(v.ptr), v.len);
        if (type.kind == DataTypeKind::Utf8 || type.kind == DataTypeKind::LargeUtf8) {
          // A text bound that is not valid UTF-8 is given up rather than stored.
          if (!Env::is_utf8(bytes)) return std::nullopt;
          if (type.kind == DataTypeKind::Utf8)
            return make(std::in_place_index<5>, std::move(bytes));
          return make(std::in_place_index<6>, std::move(bytes));
        }
        // Binary and Json both end here and keep their bound as raw bytes.
        return make(std::in_place_index<7>, std::vector<uint8_t>(bytes.begin(), bytes.end()));
      }
    // The vector kinds have no minimum or maximum.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Returns one entry per property, in the order given, or an error and no entries at all.
StorageResult<std::vector<PropertyColumnStats>> collect_property_column_stats(
    std::span<const PropertyDef> properties, const SharedBytes& file,
    const std::map<std::string, HllSketch>& sketches) {
  std::vector<PropertyColumnStats> out;
  if (properties.empty()) return out;
  std::shared_ptr<parquet::FileMetaData> meta;
  try {
    // The reader is needed only to parse the footer; the metadata is shared and outlives it.
    // Parquet reports failures by throwing, so both try blocks turn exceptions into a
    // StorageError.
    auto reader = parquet::ParquetFileReader::Open(reader_over(file));
    meta = reader->metadata();
  } catch (...) {
    return std::unexpected(invariant(m::kStatsOpen, {status_from_current_exception().message()}));
  }
  try {
    const parquet::SchemaDescriptor* schema = meta->schema();
    for (const auto& def : properties) {
      PropertyColumnStats stats;
      stats.name = node_sst_property_column(def.name);
      int leaf = -1;
      // The search compares leaf names, not paths, and the first match wins.
      for (int i = 0; i < schema->num_columns(); ++i)
        if (schema->Column(i)->name() == stats.name) {
          leaf = i;
          break;
        }
      // A FloatVector column ends here: its leaf is the list's inner field, which does not bear
      // the property's column name. Such an entry has its name and otherwise default values.
      if (leaf < 0) {
        out.push_back(std::move(stats));
        continue;
      }
      const auto physical = schema->Column(leaf)->physical_type();
      for (int rg = 0; rg < meta->num_row_groups(); ++rg) {
        auto chunk = meta->RowGroup(rg)->ColumnChunk(leaf);
        if (!chunk->is_stats_set()) continue;
        const auto s = chunk->statistics();
        if (!s) continue;
        // Nulls are added before the bounds are looked at, since a chunk holding only nulls has a
        // null count but no minimum or maximum.
        if (s->HasNullCount()) {
          const auto nulls = static_cast<uint64_t>(s->null_count());
          // The sum saturates instead of wrapping: with a total of UINT64_MAX - 2 and 5 more
          // nulls, the total exceeds UINT64_MAX - 5 and becomes UINT64_MAX.
          stats.null_count =
              stats.null_count > UINT64_MAX - nulls ? UINT64_MAX : stats.null_count + nulls;
        }
        if (!s->HasMinMax()) continue;
        if (auto lo = stat_value(def.data_type, physical, *s, true)) {
          // The new value wins unless the current one is strictly smaller. Row group minimums 7,
          // 3, 5 give 7, then 3, and 3 stays because 3 < 5.
          if (!stats.min || !stat_less(*stats.min, *lo)) stats.min = std::move(lo);
        }
        if (auto hi = stat_value(def.data_type, physical, *s, false)) {
          // The maximum moves only for a strictly larger value: 9, 12, 10 give 9, then 12, and 12
          // stays.
          if (!stats.max || stat_less(*stats.max, *hi)) stats.max = std::move(hi);
        }
      }
      auto sk = sketches.find(stats.name);
      // With no sketch, or an empty one, as for a column of nulls, the estimate is left unset.
      if (sk != sketches.end() && !sk->second.empty()) stats.ndv_estimate = sk->second.encode();
      out.push_back(std::move(stats));
    }
  } catch (...) {
    return std::unexpected(invariant(m::kStatsOpen, {status_from_current_exception().message()}));
  }
  return out;
}

}  // namespace tavrin
