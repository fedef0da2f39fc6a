#include "storage/sst/nodes/node_sst_writer.h"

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

StorageError invariant(std::string_view text) { return StorageError::invariant(text); }
StorageError invariant(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(tmpl, args));
}
StorageError status_error(std::string_view tmpl, const arrow::Status& st) {
  return error_from_status(st, [&](const arrow::Status& s) { return invariant(tmpl, {status_text(s)}); });
}

// Decimal text of an f64 as the messages show it (shortest round trip).
std::string f64_text(double v) {
  std::string out;
  Value::f64(v).append_debug(out);  // "F64(1e39)"
  return out.substr(4, out.size() - 5);
}

// The first double that rounds to infinity as a float: 2^128 - 2^103.
constexpr double kFloat32Overflow = 340282356779733661637539395458142568448.0;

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

// Appends one present, non-null value to the builder of a declared column.
StorageResult<void> append_typed(arrow::ArrayBuilder& builder, const PropertyDef& def,
                                 const Value& v) {
  const std::string& name = def.name;
  auto mismatch = [&]() {
    return std::unexpected(invariant(m::kTypeMismatch, {name, v.debug_string(), def.data_type.name()}));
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
      if (i < INT32_MIN || i > INT32_MAX) return std::unexpected(invariant(m::kInt32Range, {name, dec(i)}));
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
      st = static_cast<arrow::BinaryBuilder&>(builder).Append(b.data(), static_cast<int32_t>(b.size()));
      break;
    }
    case DataTypeKind::Date32: {
      int32_t days;
      if (v.kind() == ValueKind::Date) {
        days = v.as_date();
      } else if (v.kind() == ValueKind::I64) {
        const int64_t i = v.as_i64();
        if (i < INT32_MIN || i > INT32_MAX) return std::unexpected(invariant(m::kDateRange, {name, dec(i)}));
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
      if (!s.ok()) return std::unexpected(error_from_status(
          s, [&](const arrow::Status& e) { return invariant(m::kInt8Append, {name, status_text(e)}); }));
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

std::map<std::string, HllSketch> new_property_sketches(std::span<const PropertyDef> properties) {
  std::map<std::string, HllSketch> out;
  for (const auto& p : properties)
    if (sketched(p.data_type.kind)) out.insert_or_assign(node_sst_property_column(p.name), HllSketch());
  return out;
}

StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_sst_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDef> properties,
    std::span<const PendingNodeRow> rows) {
  arrow::MemoryPool* pool = arrow::default_memory_pool();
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
    if (!row.payload) {
      st = tombstones.Append(true);
      if (st.ok()) st = lsns.Append(row.lsn);
      if (st.ok()) st = labels.Append();
      for (size_t i = 0; i < p_count && st.ok(); ++i) st = builders[4 + i]->AppendNull();
      if (st.ok()) st = overflow.AppendNull();
      if (st.ok()) st = versions.Append(0);
      if (!st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
      continue;
    }
    TRY_ASSIGN(NodeWriteRecord record, NodeWriteRecord::deserialize(*row.payload));
    st = tombstones.Append(false);
    if (st.ok()) st = lsns.Append(row.lsn);
    if (st.ok()) st = labels.Append();
    if (st.ok() && !record.labels.empty())
      st = label_items.AppendValues(record.labels.data(), static_cast<int64_t>(record.labels.size()));
    if (!st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
    // One merge pass of the record's (sorted) properties with the sorted
    // declared names: each property goes to its column or to the overflow.
    std::fill(slot_value.begin(), slot_value.end(), nullptr);
    ValueMap undeclared;
    {
      size_t d = 0;
      for (auto it = record.properties.begin(); it != record.properties.end();) {
        while (d < declared.size() && declared[d].first < it->first) ++d;
        if (d < declared.size() && declared[d].first == it->first) {
          for (size_t e = d; e < declared.size() && declared[e].first == it->first; ++e)
            slot_value[declared[e].second] = &it->second;
          ++it;
        } else {
          auto next = std::next(it);
          undeclared.insert(record.properties.extract(it));
          it = next;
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
    if (undeclared.empty()) {
      st = overflow.AppendNull();
    } else {
      overflow_text.clear();
      properties_to_json(undeclared, overflow_text);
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
  if (auto st = batch->Validate(); !st.ok()) return std::unexpected(status_error(m::kBatchBuild, st));
  return batch;
}

void update_property_sketches(const arrow::RecordBatch& batch,
                              std::span<const PropertyDef> properties,
                              std::map<std::string, HllSketch>& sketches) {
  for (const auto& def : properties) {
    const std::string column = node_sst_property_column(def.name);
    auto sk = sketches.find(column);
    if (sk == sketches.end()) continue;
    const auto array = batch.GetColumnByName(column);
    if (!array || array->length() == 0) continue;
    if (!array->type()->Equals(*node_sst_column_type(def.data_type))) continue;
    HllSketch& s = sk->second;
    const int64_t n = array->length();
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

std::optional<StatScalar> stat_value(const DataType& type, parquet::Type::type physical,
                                     const parquet::Statistics& stats, bool want_min) {
  using PT = parquet::Type;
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
        std::string bytes(reinterpret_cast<const char*>(v.ptr), v.len);
        if (type.kind == DataTypeKind::Utf8 || type.kind == DataTypeKind::LargeUtf8) {
          if (!Env::is_utf8(bytes)) return std::nullopt;
          if (type.kind == DataTypeKind::Utf8) return make(std::in_place_index<5>, std::move(bytes));
          return make(std::in_place_index<6>, std::move(bytes));
        }
        return make(std::in_place_index<7>, std::vector<uint8_t>(bytes.begin(), bytes.end()));
      }
    default:
      return std::nullopt;
  }
}

}  // namespace

StorageResult<std::vector<PropertyColumnStats>> collect_property_column_stats(
    std::span<const PropertyDef> properties, const SharedBytes& file,
    const std::map<std::string, HllSketch>& sketches) {
  std::vector<PropertyColumnStats> out;
  if (properties.empty()) return out;
  std::shared_ptr<parquet::FileMetaData> meta;
  try {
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
      for (int i = 0; i < schema->num_columns(); ++i)
        if (schema->Column(i)->name() == stats.name) {
          leaf = i;
          break;
        }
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
        if (s->HasNullCount()) {
          const auto nulls = static_cast<uint64_t>(s->null_count());
          stats.null_count = stats.null_count > UINT64_MAX - nulls ? UINT64_MAX : stats.null_count + nulls;
        }
        if (!s->HasMinMax()) continue;
        if (auto lo = stat_value(def.data_type, physical, *s, true)) {
          if (!stats.min || !stat_less(*stats.min, *lo)) stats.min = std::move(lo);
        }
        if (auto hi = stat_value(def.data_type, physical, *s, false)) {
          if (!stats.max || stat_less(*stats.max, *hi)) stats.max = std::move(hi);
        }
      }
      auto sk = sketches.find(stats.name);
      if (sk != sketches.end() && !sk->second.empty()) stats.ndv_estimate = sk->second.encode();
      out.push_back(std::move(stats));
    }
} catch (...) {
    return std::unexpected(invariant(m::kStatsOpen, {status_from_current_exception().message()}));
  }
  return out;
}

// ---------------------------------------------------------------------------
// NodeSstWriter

namespace {

// A read-only mapping of the finished file; unmapped when the last holder of
// its bytes lets go.
struct Mapping {
  void* address = nullptr;
  size_t length = 0;
  ~Mapping() {
    if (address != nullptr) ::munmap(address, length);
  }
};

}  // namespace

struct NodeSstWriter::Impl {
  LabelDef definition;
  NodeSstWriterOptions options;
  std::shared_ptr<arrow::Schema> schema;
  std::optional<ScratchFile> spool;
  std::shared_ptr<arrow::io::FileOutputStream> file_stream;
  std::shared_ptr<arrow::io::BufferedOutputStream> buffered;
  std::unique_ptr<parquet::arrow::FileWriter> writer;
  BloomFilter bloom = BloomFilter::for_keys(0, 10);
  std::map<std::string, HllSketch> sketches;
  uint64_t rows = 0;
  uint64_t tombstones = 0;
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  uint64_t min_version = UINT64_MAX, max_version = 0;
  std::optional<NodeId> first_id, last_id;
  std::vector<PendingNodeRow> pending;
  uint64_t batch_size = 1;
};

NodeSstWriter::NodeSstWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeSstWriter::NodeSstWriter(NodeSstWriter&&) noexcept = default;
NodeSstWriter& NodeSstWriter::operator=(NodeSstWriter&&) noexcept = default;
NodeSstWriter::~NodeSstWriter() = default;

const std::shared_ptr<arrow::Schema>& NodeSstWriter::schema() const { return impl_->schema; }
const std::map<std::string, HllSketch>& NodeSstWriter::property_sketches() const {
  return impl_->sketches;
}

StorageResult<NodeSstWriter> NodeSstWriter::create(LabelDef definition, NodeSstWriterOptions options,
                                                   uint64_t batch_size) {
  for (const auto& p : definition.properties) {
    auto ok = validate_property_name(p.name);
    if (!ok)
      return std::unexpected(invariant(m::kInvalidProperty, {definition.name, p.name, ok.error().to_string()}));
  }
  auto impl = std::make_unique<Impl>();
  impl->schema = node_sst_arrow_schema(definition.properties);
  auto spool = ScratchFile::create();
  if (!spool)
    return std::unexpected(StorageError::io(fill(m::kSpoolCreate, {spool.error().message()}),
                                            spool.error().os_errno()));
  impl->spool.emplace(std::move(*spool));

  auto init = [&]() -> arrow::Status {
    const int fd = ::dup(impl->spool->fd());
    if (fd < 0) return arrow::Status::IOError("dup: ", std::strerror(errno));
    ARROW_ASSIGN_OR_RAISE(impl->file_stream, arrow::io::FileOutputStream::Open(fd));
    ARROW_ASSIGN_OR_RAISE(impl->buffered, arrow::io::BufferedOutputStream::Create(
                                              8192, arrow::default_memory_pool(), impl->file_stream));
    parquet::WriterProperties::Builder props;
    props.compression(parquet::Compression::ZSTD)
        ->compression_level(options.compression_level)
        ->data_page_version(parquet::ParquetDataPageVersion::V2)
        ->enable_dictionary()
        ->dictionary_pagesize_limit(1 << 20)
        ->encoding(parquet::Encoding::PLAIN)
        ->enable_statistics()
        ->enable_write_page_index()
        ->data_pagesize(static_cast<int64_t>(options.data_page_size_limit))
        ->max_rows_per_page(20000)
        ->write_batch_size(static_cast<int64_t>(options.write_batch_size))
        ->max_row_group_length(static_cast<int64_t>(std::max<uint64_t>(options.row_group_rows, 1)));
    auto arrow_props = parquet::ArrowWriterProperties::Builder()
                           .store_schema()
                           ->disable_compliant_nested_types()
                           ->build();
    ARROW_ASSIGN_OR_RAISE(impl->writer,
                          parquet::arrow::FileWriter::Open(*impl->schema, arrow::default_memory_pool(),
                                                           impl->buffered, props.build(), arrow_props));
    return arrow::Status::OK();
  };
  arrow::Status st;
  try {
    st = init();
  } catch (...) {
    st = status_from_current_exception();
  }
  if (!st.ok()) return std::unexpected(status_error(m::kWriterInit, st));

  impl->bloom = BloomFilter::for_keys(options.expected_keys, options.bloom_bits_per_key);
  impl->sketches = new_property_sketches(definition.properties);
  impl->batch_size = std::max<uint64_t>(batch_size, 1);
  impl->pending.reserve(static_cast<size_t>(std::min<uint64_t>(impl->batch_size, 1 << 16)));
  impl->definition = std::move(definition);
  impl->options = options;
  return NodeSstWriter(std::move(impl));
}

StorageResult<void> NodeSstWriter::push_row(PendingNodeRow row) {
  impl_->pending.push_back(std::move(row));
  if (impl_->pending.size() >= impl_->batch_size) return write_batch();
  return {};
}

StorageResult<void> NodeSstWriter::write_batch() {
  Impl& w = *impl_;
  if (w.pending.empty()) return {};
  TRY_ASSIGN(const auto batch, build_node_sst_batch(w.schema, w.definition.properties, w.pending));
  if (!batch->schema()->Equals(*w.schema, /*check_metadata=*/true))
    return std::unexpected(invariant(m::kSchemaMismatch, {w.schema->ToString(), batch->schema()->ToString()}));

  auto column = [&](std::string_view name, std::string_view missing, std::string_view wrong,
                    arrow::Type::type type) -> StorageResult<std::shared_ptr<arrow::Array>> {
    auto a = batch->GetColumnByName(std::string(name));
    if (!a) return std::unexpected(invariant(missing));
    if (a->type_id() != type) return std::unexpected(invariant(wrong));
    return a;
  };
  TRY_ASSIGN(const auto id_col, column(kNodeIdColumn, m::kMissingNodeId, m::kNodeIdType,
                                       arrow::Type::FIXED_SIZE_BINARY));
  TRY_ASSIGN(const auto tomb_col, column(kTombstoneColumn, m::kMissingTombstone, m::kTombstoneType,
                                         arrow::Type::BOOL));
  TRY_ASSIGN(const auto lsn_col, column(kLsnColumn, m::kMissingLsn, m::kLsnType, arrow::Type::UINT64));
  TRY_ASSIGN(const auto version_col, column(kSchemaVersionColumn, m::kMissingSchemaVersion,
                                            m::kSchemaVersionType, arrow::Type::UINT64));
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*id_col);
  const auto& tombs = static_cast<const arrow::BooleanArray&>(*tomb_col);
  const auto& lsns = static_cast<const arrow::UInt64Array&>(*lsn_col);
  const auto& versions = static_cast<const arrow::UInt64Array&>(*version_col);
  for (int64_t i = 0; i < batch->num_rows(); ++i) {
    if (ids.IsNull(i)) return std::unexpected(invariant(m::kNullNodeId));
    if (ids.byte_width() != 16) return std::unexpected(invariant(m::kNodeIdWidth));
    const NodeId id = *NodeId::from_bytes(ByteView(ids.GetValue(i), 16));
    if (w.last_id && !(*w.last_id < id))
      return std::unexpected(invariant(m::kNotSorted, {short_node_id_hex(id),
                                                       short_node_id_hex(*w.last_id), dec(i)}));
    w.last_id = id;
    if (!w.first_id) w.first_id = id;
    w.bloom.insert(id.bytes());
    if (tombs.Value(i)) ++w.tombstones;
    w.min_lsn = std::min(w.min_lsn, lsns.Value(i));
    w.max_lsn = std::max(w.max_lsn, lsns.Value(i));
    w.min_version = std::min(w.min_version, versions.Value(i));
    w.max_version = std::max(w.max_version, versions.Value(i));
    ++w.rows;
  }
  update_property_sketches(*batch, w.definition.properties, w.sketches);
  arrow::Status st;
  try {
    st = w.writer->WriteRecordBatch(*batch);
  } catch (...) {
    st = status_from_current_exception();
  }
  if (!st.ok()) return std::unexpected(status_error(m::kParquetWrite, st));
  w.pending.clear();
  return {};
}

StorageResult<NodeSstOutput> NodeSstWriter::finish() && {
  TRY(write_batch());
  Impl& w = *impl_;
  arrow::Status st;
  try {
    st = w.writer->Close();
    if (st.ok()) st = w.buffered->Close();  // also closes the file stream
  } catch (...) {
    st = status_from_current_exception();
  }
  if (!st.ok()) return std::unexpected(status_error(m::kParquetClose, st));

  if (auto s = w.spool->sync(); !s)
    return std::unexpected(StorageError::io(fill(m::kSpoolSync, {s.error().message()}), s.error().os_errno()));
  auto size = w.spool->file_size();
  if (!size)
    return std::unexpected(
        StorageError::io(fill(m::kSpoolMetadata, {size.error().message()}), size.error().os_errno()));
  if (*size == 0) return std::unexpected(invariant(m::kEmptySpool));
  if (*size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::unexpected(StorageError::io(fill(m::kSpoolMmap, {"memory map length overflows isize"}), EINVAL));
  auto mapping = std::make_shared<Mapping>();
  void* address = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_SHARED, w.spool->fd(), 0);
  if (address == MAP_FAILED) {
    const int err = errno;
    return std::unexpected(StorageError::io(fill(m::kSpoolMmap, {std::strerror(err)}), err));
  }
  mapping->address = address;
  mapping->length = static_cast<size_t>(*size);
  if (mapping->length != *size) return std::unexpected(invariant(m::kMmapLength));
  w.spool.reset();  // the mapping keeps the data

  NodeSstOutput out;
  out.file = SharedBytes::from_owner(mapping, static_cast<const uint8_t*>(address), mapping->length);
  TRY_ASSIGN(out.property_stats,
             collect_property_column_stats(w.definition.properties, out.file, w.sketches));
  out.row_count = w.rows;
  out.tombstone_count = w.tombstones;
  if (w.first_id) out.min_node_id = *w.first_id;
  if (w.last_id) out.max_node_id = *w.last_id;
  if (w.rows > 0) {
    out.min_lsn = w.min_lsn;
    out.max_lsn = w.max_lsn;
    out.min_schema_version = w.min_version;
    out.max_schema_version = w.max_version;
  }
  if (out.file.size() >= kNodeSstBloomMinFileBytes) out.bloom = std::move(w.bloom);
  return out;
}

}  // namespace tavrin
