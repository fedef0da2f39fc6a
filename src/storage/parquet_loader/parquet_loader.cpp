#include "storage/parquet_loader/parquet_loader.h"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/properties.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/text_format.h"
#include "core/value_json.h"

namespace tavrin {

namespace {

StorageError fault(ParquetLoadFault f, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(parquet_load_text(f), args));
}

std::string status_text(const arrow::Status& s) { return s.ToString(); }

// How a property column's cells become Values; Unsupported fails at the
// first non-null cell, so an all-null column of any type loads.
enum class CellKind : uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  Float32,
  Float64,
  Timestamp,
  Date32,
  Binary,
  LargeBinary,
  Utf8,
  LargeUtf8,
  VecF32,
  Unsupported,
};

CellKind cell_kind(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::BOOL:
      return CellKind::Bool;
    case arrow::Type::INT8:
      return CellKind::Int8;
    case arrow::Type::INT16:
      return CellKind::Int16;
    case arrow::Type::INT32:
      return CellKind::Int32;
    case arrow::Type::INT64:
      return CellKind::Int64;
    case arrow::Type::UINT8:
      return CellKind::UInt8;
    case arrow::Type::UINT16:
      return CellKind::UInt16;
    case arrow::Type::UINT32:
      return CellKind::UInt32;
    case arrow::Type::FLOAT:
      return CellKind::Float32;
    case arrow::Type::DOUBLE:
      return CellKind::Float64;
    case arrow::Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO
                 ? CellKind::Timestamp
                 : CellKind::Unsupported;
    case arrow::Type::DATE32:
      return CellKind::Date32;
    case arrow::Type::BINARY:
      return CellKind::Binary;
    case arrow::Type::LARGE_BINARY:
      return CellKind::LargeBinary;
    case arrow::Type::STRING:
      return CellKind::Utf8;
    case arrow::Type::LARGE_STRING:
      return CellKind::LargeUtf8;
    case arrow::Type::FIXED_SIZE_LIST:
      return static_cast<const arrow::FixedSizeListType&>(type).value_type()->id() ==
                     arrow::Type::FLOAT
                 ? CellKind::VecF32
                 : CellKind::Unsupported;
    default:
      return CellKind::Unsupported;
  }
}

struct PropertyColumn {
  const arrow::Array* array = nullptr;
  std::string name;
  CellKind kind = CellKind::Unsupported;
};

template <class A>
const A& as(const arrow::Array* a) {
  return *static_cast<const A*>(a);
}

StorageError unsupported(const PropertyColumn& c) {
  const arrow::DataType& type = *c.array->type();
  if (type.id() == arrow::Type::FIXED_SIZE_LIST) {
    const auto& list = static_cast<const arrow::FixedSizeListType&>(type);
    return fault(ParquetLoadFault::VecElementNotFloat32, {c.name, list.value_type()->ToString()});
  }
  return fault(ParquetLoadFault::UnsupportedType, {c.name, type.ToString()});
}

// The value of a non-null cell.
StorageResult<Value> convert_cell(const PropertyColumn& c, int64_t r) {
  const arrow::Array* a = c.array;
  switch (c.kind) {
    case CellKind::Bool:
      return Value::boolean(as<arrow::BooleanArray>(a).Value(r));
    case CellKind::Int8:
      return Value::i64(as<arrow::Int8Array>(a).Value(r));
    case CellKind::Int16:
      return Value::i64(as<arrow::Int16Array>(a).Value(r));
    case CellKind::Int32:
      return Value::i64(as<arrow::Int32Array>(a).Value(r));
    case CellKind::Int64:
      return Value::i64(as<arrow::Int64Array>(a).Value(r));
    case CellKind::UInt8:
      return Value::i64(as<arrow::UInt8Array>(a).Value(r));
    case CellKind::UInt16:
      return Value::i64(as<arrow::UInt16Array>(a).Value(r));
    case CellKind::UInt32:
      return Value::i64(as<arrow::UInt32Array>(a).Value(r));
    case CellKind::Float32:
      return Value::f64(as<arrow::FloatArray>(a).Value(r));
    case CellKind::Float64:
      return Value::f64(as<arrow::DoubleArray>(a).Value(r));
    case CellKind::Timestamp:
      return Value::i64(as<arrow::TimestampArray>(a).Value(r));
    case CellKind::Date32:
      return Value::i64(as<arrow::Date32Array>(a).Value(r));
    case CellKind::Binary: {
      std::string_view v = as<arrow::BinaryArray>(a).GetView(r);
      return Value::bytes(std::vector<uint8_t>(v.begin(), v.end()));
    }
    case CellKind::LargeBinary: {
      std::string_view v = as<arrow::LargeBinaryArray>(a).GetView(r);
      return Value::bytes(std::vector<uint8_t>(v.begin(), v.end()));
    }
    case CellKind::Utf8:
      return Value::str(std::string(as<arrow::StringArray>(a).GetView(r)));
    case CellKind::LargeUtf8:
      return Value::str(std::string(as<arrow::LargeStringArray>(a).GetView(r)));
    case CellKind::VecF32: {
      const auto& list = as<arrow::FixedSizeListArray>(a);
      const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
      const int64_t n = list.value_length(r);
      const int64_t start = list.value_offset(r);
      // Validate() has checked the child holds every list of the parent.
      const float* p = values.raw_values() + start;
      return Value::vec(std::vector<float>(p, p + n));
    }
    case CellKind::Unsupported:
      break;
  }
  return std::unexpected(unsupported(c));
}

// The first column named `name` in schema order, which must be
// FixedSizeBinary(16).
StorageResult<int> require_id_column(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::Schema& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() != name) continue;
    const arrow::DataType& type = *schema.field(i)->type();
    if (type.id() != arrow::Type::FIXED_SIZE_BINARY) {
      return std::unexpected(fault(ParquetLoadFault::IdColumnNotFixed, {name, type.ToString()}));
    }
    int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
    if (width != 16) {
      return std::unexpected(fault(ParquetLoadFault::IdColumnWidth, {name, dec(width)}));
    }
    return i;
  }
  return std::unexpected(fault(ParquetLoadFault::MissingIdColumn, {name}));
}

// Every column but the identifier columns, in schema order.
StorageResult<std::vector<PropertyColumn>> property_columns(const arrow::RecordBatch& batch,
                                                            std::initializer_list<int> ids) {
  std::vector<PropertyColumn> out;
  for (int i = 0; i < batch.num_columns(); ++i) {
    if (std::find(ids.begin(), ids.end(), i) != ids.end()) continue;
    const std::string& name = batch.schema()->field(i)->name();
    if (name == "lsn" || name == "tombstone") {
      return std::unexpected(fault(ParquetLoadFault::ReservedColumn, {name}));
    }
    const arrow::Array* array = batch.column(i).get();
    out.push_back(PropertyColumn{array, name, cell_kind(*array->type())});
  }
  return out;
}

// Fills `props` (cleared first) for row r; a later column of the same name wins.
StorageResult<void> row_properties(const std::vector<PropertyColumn>& columns, int64_t r,
                                   ValueMap& props) {
  props.clear();
  for (const PropertyColumn& c : columns) {
    if (c.array->IsNull(r)) continue;
    TRY_ASSIGN(Value v, convert_cell(c, r));
    props.insert_or_assign(c.name, std::move(v));
  }
  return {};
}

NodeId id_at(const arrow::FixedSizeBinaryArray& a, int64_t r) {
  NodeId::Bytes bytes;
  std::memcpy(bytes.data(), a.GetValue(r), bytes.size());
  return NodeId(bytes);
}

// The record-batch reader over a whole local file, with the file and the
// Parquet reader it depends on.
struct OpenedFile {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::unique_ptr<arrow::RecordBatchReader> batches;
};

StorageResult<OpenedFile> open_file(const std::string& path, int64_t batch_rows) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fault(ParquetLoadFault::OpenFile, {path, std::strerror(errno)}));
  }
  // A FIFO or device would block or stream forever; only plain files load.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return std::unexpected(fault(ParquetLoadFault::OpenFile, {path, why}));
  }
  auto file = arrow::io::ReadableFile::Open(fd);  // owns fd from here on
  if (!file.ok()) {
    return std::unexpected(fault(ParquetLoadFault::OpenFile, {path, file.status().message()}));
  }

  parquet::arrow::FileReaderBuilder builder;
  arrow::Status st_open = builder.Open(*file);
  if (!st_open.ok()) {
    return std::unexpected(fault(ParquetLoadFault::OpenReader, {status_text(st_open)}));
  }
  parquet::ArrowReaderProperties props;
  props.set_batch_size(batch_rows);
  builder.properties(props);
  OpenedFile out;
  auto reader = builder.Build();
  if (!reader.ok()) {
    return std::unexpected(fault(ParquetLoadFault::OpenReader, {status_text(reader.status())}));
  }
  out.reader = std::move(*reader);
  auto batches = out.reader->GetRecordBatchReader();
  if (!batches.ok()) {
    return std::unexpected(fault(ParquetLoadFault::BuildReader, {status_text(batches.status())}));
  }
  out.batches = std::move(*batches);
  return out;
}

enum class Target : uint8_t { Nodes, Edges };

StorageResult<ParquetLoadStats> load(WriterSession& session, Target target, std::string_view name,
                                     const std::string& path, uint64_t commit_every) {
  const int64_t batch_rows = commit_every >= 1 && commit_every < kParquetLoadBatchRows
                                 ? static_cast<int64_t>(commit_every)
                                 : static_cast<int64_t>(kParquetLoadBatchRows);
  TRY_ASSIGN(OpenedFile file, open_file(path, batch_rows));

  ParquetLoadStats stats;
  uint64_t since_commit = 0;
  ValueMap props;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status read = file.batches->ReadNext(&batch);
    if (!read.ok()) {
      return std::unexpected(fault(ParquetLoadFault::ReadBatch, {status_text(read)}));
    }
    if (!batch) break;
    // The file is outside input: check that every buffer covers its array
    // before cells are read by index.
    arrow::Status valid = batch->Validate();
    if (!valid.ok()) {
      return std::unexpected(fault(ParquetLoadFault::ReadBatch, {status_text(valid)}));
    }

    const int64_t n = batch->num_rows();
    if (n == 0) continue;  // an empty file checks no column
    if (target == Target::Nodes) {
      TRY_ASSIGN(int id_col, require_id_column(*batch, "node_id"));
      TRY_ASSIGN(std::vector<PropertyColumn> columns, property_columns(*batch, {id_col}));
      const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(id_col));
      for (int64_t r = 0; r < n; ++r) {
        if (ids.IsNull(r)) return std::unexpected(fault(ParquetLoadFault::NullNodeId, {dec(r)}));
        TRY(row_properties(columns, r, props));
        // Refused before an LSN is taken, so a bad row leaves no gap.
        TRY(validate_storable(props));
        TRY(session.upsert_node(name, id_at(ids, r), props, 1));
        ++stats.rows;
      }
    } else {
      TRY_ASSIGN(int src_col, require_id_column(*batch, "src"));
      TRY_ASSIGN(int dst_col, require_id_column(*batch, "dst"));
      TRY_ASSIGN(std::vector<PropertyColumn> columns, property_columns(*batch, {src_col, dst_col}));
      const auto& srcs = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(src_col));
      const auto& dsts = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(dst_col));
      for (int64_t r = 0; r < n; ++r) {
        if (srcs.IsNull(r) || dsts.IsNull(r)) {
          return std::unexpected(fault(ParquetLoadFault::NullEdgeEndpoint, {dec(r)}));
        }
        TRY(row_properties(columns, r, props));
        TRY(validate_storable(props));
        TRY(session.upsert_edge(name, id_at(srcs, r), id_at(dsts, r), props, 1));
        ++stats.rows;
      }
    }

    since_commit += static_cast<uint64_t>(n);
    if (commit_every > 0 && since_commit >= commit_every) {
      TRY(session.commit_batch());
      ++stats.commits;
      since_commit = 0;
    }
  }
  return stats;
}

// Arrow and Parquet report through Status, but a corrupt file can still make
// the decoder throw; no exception leaves this module.
StorageResult<ParquetLoadStats> load_guarded(WriterSession& session, Target target,
                                             std::string_view name, const std::string& path,
                                             uint64_t commit_every) {
  try {
    return load(session, target, name, path, commit_every);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(fault(ParquetLoadFault::ReadBatch, {e.what()}));
  }
}

}  // namespace

StorageResult<ParquetLoadStats> load_parquet_nodes(WriterSession& session, std::string_view label,
                                                   const std::string& path, uint64_t commit_every) {
  return load_guarded(session, Target::Nodes, label, path, commit_every);
}

StorageResult<ParquetLoadStats> load_parquet_edges(WriterSession& session,
                                                   std::string_view edge_type,
                                                   const std::string& path, uint64_t commit_every) {
  return load_guarded(session, Target::Edges, edge_type, path, commit_every);
}

}  // namespace tavrin
