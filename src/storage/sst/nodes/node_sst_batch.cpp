#include "storage/sst/nodes/node_sst_batch.h"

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
#include "storage/arrow_pool.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/scratch_file.h"

namespace tavrin {

namespace m = node_sst_msg;

namespace {

StorageError invariant(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(tmpl, args));
}
StorageError status_error(std::string_view tmpl, const arrow::Status& st) {
  return error_from_status(
      st, [&](const arrow::Status& s) { return invariant(tmpl, {status_text(s)}); });
}

// Decimal text of an f64 as the messages show it (shortest round trip).
std::string f64_text(double v) {
  std::string out;
  Value::f64(v).append_debug(out);  // "F64(1e39)"
  return out.substr(4, out.size() - 5);
}

// The first double that rounds to infinity as a float: 2^128 - 2^103.
constexpr double kFloat32Overflow = 340282356779733661637539395458142568448.0;

// Appends one present, non-null value to the builder of a declared column.
StorageResult<void> append_typed(arrow::ArrayBuilder& builder, const PropertyDef& def,
                                 const Value& v) {
  const std::string& name = def.name;
  auto mismatch = [&]() {
    return std::unexpected(
        invariant(m::kTypeMismatch, {name, v.debug_string(), def.data_type.name()}));
  };
  arrow::Status st;
  switch (def.data_type.kind) {
    case DataTypeKind::Bool:
      if (v.kind() != ValueKind::Bool) return mismatch();
      st = static_cast<arrow::BooleanBuilder&>(builder).Append(v.as_bool());
      break;
    case DataTypeKind::Int32: {
      if (v.kind() != ValueKind::I64) return mismatch();
      const int64_t i = v.as_i64();
      if (i < INT32_MIN || i > INT32_MAX)
        return std::unexpected(invariant(m::kInt32Range, {name, dec(i)}));
      st = static_cast<arrow::Int32Builder&>(builder).Append(static_cast<int32_t>(i));
      break;
    }
    case DataTypeKind::Int64:
      if (v.kind() != ValueKind::I64) return mismatch();
      st = static_cast<arrow::Int64Builder&>(builder).Append(v.as_i64());
      break;
    case DataTypeKind::Float32: {
      if (v.kind() != ValueKind::F64) return mismatch();
      const double d = v.as_f64();
      if (std::isfinite(d) && std::fabs(d) >= kFloat32Overflow)
        return std::unexpected(invariant(m::kFloat32Overflow, {name, f64_text(d)}));
      st = static_cast<arrow::FloatBuilder&>(builder).Append(static_cast<float>(d));
      break;
    }
    case DataTypeKind::Float64:
      if (v.kind() != ValueKind::F64) return mismatch();
      st = static_cast<arrow::DoubleBuilder&>(builder).Append(v.as_f64());
      break;
    case DataTypeKind::Utf8:
      if (v.kind() != ValueKind::Str) return mismatch();
      st = static_cast<arrow::StringBuilder&>(builder).Append(v.as_str());
      break;
    case DataTypeKind::LargeUtf8:
      if (v.kind() != ValueKind::Str) return mismatch();
      st = static_cast<arrow::LargeStringBuilder&>(builder).Append(v.as_str());
      break;
    case DataTypeKind::Binary: {
      if (v.kind() != ValueKind::Bytes) return mismatch();
      const auto& b = v.as_bytes();
      st = static_cast<arrow::BinaryBuilder&>(builder).Append(b.data(),
                                                              static_cast<int32_t>(b.size()));
      break;
    }
    case DataTypeKind::Date32: {
      int32_t days;
      if (v.kind() == ValueKind::Date) {
        days = v.as_date();
      } else if (v.kind() == ValueKind::I64) {
        const int64_t i = v.as_i64();
        if (i < INT32_MIN || i > INT32_MAX)
          return std::unexpected(invariant(m::kDateRange, {name, dec(i)}));
        days = static_cast<int32_t>(i);
      } else {
        return mismatch();
      }
      st = static_cast<arrow::Date32Builder&>(builder).Append(days);
      break;
    }
    case DataTypeKind::TimestampMicrosUtc: {
      int64_t us;
      if (v.kind() == ValueKind::DateTime) {
        us = v.as_date_time();
      } else if (v.kind() == ValueKind::I64) {
        us = v.as_i64();
      } else {
        return mismatch();
      }
      st = static_cast<arrow::TimestampBuilder&>(builder).Append(us);
      break;
    }
    case DataTypeKind::FloatVector: {
      if (v.kind() != ValueKind::Vec) return mismatch();
      const auto& c = v.as_vec();
      if (c.size() != def.data_type.dim)
        return std::unexpected(
            invariant(m::kFloatVectorDim, {name, dec(uint64_t{c.size()}), dec(def.data_type.dim)}));
      auto& list = static_cast<arrow::FixedSizeListBuilder&>(builder);
      st = list.Append();
      if (st.ok())
        st = static_cast<arrow::FloatBuilder*>(list.value_builder())
                 ->AppendValues(c.data(), static_cast<int64_t>(c.size()));
      break;
    }
    case DataTypeKind::Int8Vector: {
      VecI8 q;
      if (v.kind() == ValueKind::VecI8) {
        q = v.as_vec_i8();
        if (q.codes.size() != def.data_type.dim)
          return std::unexpected(invariant(
              m::kInt8VectorDim, {name, dec(uint64_t{q.codes.size()}), dec(def.data_type.dim)}));
      } else if (v.kind() == ValueKind::Vec) {
        const auto& c = v.as_vec();
        if (c.size() != def.data_type.dim)
          return std::unexpected(invariant(
              m::kVectorForInt8Dim, {name, dec(uint64_t{c.size()}), dec(def.data_type.dim)}));
        q = quantize_int8(c);
      } else {
        return mismatch();
      }
      std::string cell(4 + q.codes.size(), '\0');
      uint32_t bits;
      std::memcpy(&bits, &q.scale, 4);
      for (int i = 0; i < 4; ++i) cell[i] = static_cast<char>(bits >> (8 * i));
      std::memcpy(cell.data() + 4, q.codes.data(), q.codes.size());
      auto s = static_cast<arrow::FixedSizeBinaryBuilder&>(builder).Append(
          reinterpret_cast<const uint8_t*>(cell.data()));
      if (!s.ok())
        return std::unexpected(error_from_status(s, [&](const arrow::Status& e) {
          return invariant(m::kInt8Append, {name, status_text(e)});
        }));
      return {};
    }
    case DataTypeKind::Json: {
      std::string text;
      v.to_json(text);
      st = static_cast<arrow::StringBuilder&>(builder).Append(text);
      break;
    }
  }
  if (!st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
  return {};
}

}  // namespace

StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_sst_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDef> properties,
    std::span<const PendingNodeRow> rows) {
  std::vector<NodeWriteRecord> records(rows.size());
  std::vector<DecodedNodeRow> decoded(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    decoded[i].node_id = rows[i].node_id;
    decoded[i].lsn = rows[i].lsn;
    if (!rows[i].payload) continue;
    auto record = NodeWriteRecord::deserialize(*rows[i].payload);
    if (!record) {
      // The rows before it fail first if one of them does.
      TRY(build_decoded_node_sst_batch(schema, properties, std::span(decoded).first(i)));
      return std::unexpected(std::move(record).error());
    }
    records[i] = std::move(*record);
    decoded[i].record = &records[i];
  }
  return build_decoded_node_sst_batch(schema, properties, decoded);
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> build_decoded_node_sst_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDef> properties,
    std::span<const DecodedNodeRow> rows) {
  arrow::MemoryPool* pool = storage_memory_pool();
  const auto n = static_cast<int64_t>(rows.size());
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
  builders.reserve(schema->num_fields());
  for (const auto& f : schema->fields()) {
    std::unique_ptr<arrow::ArrayBuilder> b;
    auto st = arrow::MakeBuilder(pool, f->type(), &b);
    if (st.ok()) st = b->Reserve(n);
    if (!st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
    builders.push_back(std::move(b));
  }
  const size_t p_count = properties.size();
  auto& ids = static_cast<arrow::FixedSizeBinaryBuilder&>(*builders[0]);
  auto& tombstones = static_cast<arrow::BooleanBuilder&>(*builders[1]);
  auto& lsns = static_cast<arrow::UInt64Builder&>(*builders[2]);
  auto& labels = static_cast<arrow::ListBuilder&>(*builders[3]);
  auto& label_items = static_cast<arrow::UInt32Builder&>(*labels.value_builder());
  auto& overflow = static_cast<arrow::StringBuilder&>(*builders[4 + p_count]);
  auto& versions = static_cast<arrow::UInt64Builder&>(*builders[5 + p_count]);

  // Declared names in byte order with their column slots.
  std::vector<std::pair<std::string_view, size_t>> declared;
  for (size_t i = 0; i < p_count; ++i) declared.emplace_back(properties[i].name, i);
  std::stable_sort(declared.begin(), declared.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Value*> slot_value(p_count, nullptr);
  std::string overflow_text;
  for (const auto& row : rows) {
    if (auto st = ids.Append(row.node_id.bytes().data()); !st.ok())
      return std::unexpected(status_error(m::kNodeIdAppend, st));
    arrow::Status st;
    if (!row.record) {
      st = tombstones.Append(true);
      if (st.ok()) st = lsns.Append(row.lsn);
      if (st.ok()) st = labels.Append();
      for (size_t i = 0; i < p_count && st.ok(); ++i) st = builders[4 + i]->AppendNull();
      if (st.ok()) st = overflow.AppendNull();
      if (st.ok()) st = versions.Append(0);
      if (!st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
      continue;
    }
    const NodeWriteRecord& record = *row.record;
    st = tombstones.Append(false);
    if (st.ok()) st = lsns.Append(row.lsn);
    if (st.ok()) st = labels.Append();
    if (st.ok() && !record.labels.empty())
      st = label_items.AppendValues(record.labels.data(),
                                    static_cast<int64_t>(record.labels.size()));
    if (!st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
    // One merge pass of the record's (sorted) properties with the sorted
    // declared names: each property goes to its column or to the overflow.
    std::fill(slot_value.begin(), slot_value.end(), nullptr);
    size_t matched = 0;
    {
      size_t d = 0;
      for (const auto& [name, value] : record.properties) {
        while (d < declared.size() && declared[d].first < name) ++d;
        if (d < declared.size() && declared[d].first == name) {
          for (size_t e = d; e < declared.size() && declared[e].first == name; ++e)
            slot_value[declared[e].second] = &value;
          ++matched;
        }
      }
    }
    for (size_t i = 0; i < p_count; ++i) {
      const Value* v = slot_value[i];
      if (v == nullptr || v->is_null()) {
        if (auto s = builders[4 + i]->AppendNull(); !s.ok())
          return std::unexpected(status_error(m::kBatchBuild, s));
        continue;
      }
      TRY(append_typed(*builders[4 + i], properties[i], *v));
    }
    if (matched == record.properties.size()) {
      st = overflow.AppendNull();
    } else {
      overflow_text.clear();
      if (matched == 0) {
        // Nothing declared: the overflow is the whole map, written in place.
        properties_to_json(record.properties, overflow_text);
      } else {
        ValueMap undeclared;
        size_t d = 0;
        for (const auto& [name, value] : record.properties) {
          while (d < declared.size() && declared[d].first < name) ++d;
          if (d < declared.size() && declared[d].first == name) continue;
          undeclared.emplace_hint(undeclared.end(), name, value);
        }
        properties_to_json(undeclared, overflow_text);
      }
      st = overflow.Append(overflow_text);
      if (!st.ok()) return std::unexpected(status_error(m::kOverflowEncode, st));
    }
    if (st.ok()) st = versions.Append(record.schema_version);
    if (!st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
  }
  arrow::ArrayVector arrays;
  arrays.reserve(builders.size());
  for (auto& b : builders) {
    std::shared_ptr<arrow::Array> a;
    if (auto st = b->Finish(&a); !st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
    arrays.push_back(std::move(a));
  }
  auto batch = arrow::RecordBatch::Make(schema, n, std::move(arrays));
  if (auto st = batch->Validate(); !st.ok())
    return std::unexpected(status_error(m::kBatchBuild, st));
  return batch;
}

}  // namespace tavrin
