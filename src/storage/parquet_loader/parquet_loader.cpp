#include "storage/parquet_loader/parquet_loader.h"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/text_format.h"
#include "core/value_json.h"
#include "core/worker_pool.h"
#include "core/write_record.h"
#include "storage/arrow_fence.h"

namespace tavrin {

namespace {

StorageError fault(ParquetLoadFault f, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(parquet_load_text(f), args));
}

std::string status_text(const arrow::Status& s) { return s.ToString(); }

// A failed status as the load's error for step `f`.
StorageError status_fault(ParquetLoadFault f, const arrow::Status& st) {
  return error_from_status(st, [&](const arrow::Status& s) { return fault(f, {status_text(s)}); });
}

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

// Whether no two property columns share a name.
bool distinct_names(const std::vector<PropertyColumn>& columns) {
  std::vector<std::string_view> names;
  names.reserve(columns.size());
  for (const PropertyColumn& c : columns) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// Makes `props` the properties of row r; a later column of the same name
// wins. With distinct column names, the entries `props` holds (the row an
// earlier batch put in this slot) are assigned in place rather than freed
// and allocated again, and only the names without a value in row r are
// erased; otherwise `props` is cleared first.
StorageResult<void> row_properties(const std::vector<PropertyColumn>& columns, bool distinct,
                                   int64_t r, ValueMap& props) {
  if (!distinct) props.clear();
  size_t present = 0;
  for (const PropertyColumn& c : columns) {
    if (c.array->IsNull(r)) continue;
    TRY_ASSIGN(Value v, convert_cell(c, r));
    props.insert_or_assign(c.name, std::move(v));
    ++present;
  }
  if (props.size() > present) {
    std::erase_if(props, [&](const auto& entry) {
      auto c = std::find_if(columns.begin(), columns.end(),
                            [&](const PropertyColumn& c) { return c.name == entry.first; });
      return c == columns.end() || c->array->IsNull(r);
    });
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
    return std::unexpected(status_fault(ParquetLoadFault::OpenReader, st_open));
  }
  parquet::ArrowReaderProperties props;
  props.set_batch_size(batch_rows);
  builder.properties(props);
  OpenedFile out;
  auto reader = builder.Build();
  if (!reader.ok()) {
    return std::unexpected(status_fault(ParquetLoadFault::OpenReader, reader.status()));
  }
  out.reader = std::move(*reader);
  auto batches = out.reader->GetRecordBatchReader();
  if (!batches.ok()) {
    return std::unexpected(status_fault(ParquetLoadFault::BuildReader, batches.status()));
  }
  out.batches = std::move(*batches);
  return out;
}

enum class Target : uint8_t { Nodes, Edges };

// Rows one pool task converts and encodes.
constexpr int64_t kRowsPerTask = 256;

// The LSN row r of a batch gets when every row before it is staged: the
// session's counter saturates at 2^64-1.
uint64_t lsn_of_row(uint64_t first, int64_t r) {
  const uint64_t step = static_cast<uint64_t>(r);
  return first > std::numeric_limits<uint64_t>::max() - step ? std::numeric_limits<uint64_t>::max()
                                                             : first + step;
}

// What every row of one record batch shares.
struct BatchRows {
  Target target = Target::Nodes;
  const arrow::FixedSizeBinaryArray* ids = nullptr;   // node_id, or src
  const arrow::FixedSizeBinaryArray* dsts = nullptr;  // edges
  const std::vector<PropertyColumn>* columns = nullptr;
  bool distinct_names = false;  // of the columns
  std::string_view edge_type;
  uint32_t label_id = 0;
  uint64_t first_lsn = 0;
};

// Row r as the session would stage it: its properties (kept in `props`, for
// a node's unique claims and for a later batch to reuse) and its encoded
// entry, or the failure that ends the load at this row. Reads only the
// batch, so rows encode in parallel.
StorageResult<void> encode_row(const BatchRows& b, int64_t r, EncodedEntry& out, ValueMap& props) {
  if (b.target == Target::Nodes) {
    if (b.ids->IsNull(r)) return std::unexpected(fault(ParquetLoadFault::NullNodeId, {dec(r)}));
  } else if (b.ids->IsNull(r) || b.dsts->IsNull(r)) {
    return std::unexpected(fault(ParquetLoadFault::NullEdgeEndpoint, {dec(r)}));
  }
  TRY(row_properties(*b.columns, b.distinct_names, r, props));
  // Refused before an LSN is taken, so a bad row leaves no gap.
  TRY(validate_storable(props));
  const uint64_t lsn = lsn_of_row(b.first_lsn, r);
  if (b.target == Target::Nodes) {
    NodeWriteRecord record{std::move(props), 1, {b.label_id}};
    out = encode_upsert(MemKey::node(id_at(*b.ids, r)), record, lsn);
    props = std::move(record.properties);
  } else {
    EdgeWriteRecord record{std::move(props), 1};
    out = encode_upsert(MemKey::edge(std::string(b.edge_type), id_at(*b.ids, r), id_at(*b.dsts, r)),
                        record, lsn);
    props = std::move(record.properties);
  }
  return {};
}

// The rows of one record batch, encoded on the worker pool, ready to stage.
// Buffers are kept from batch to batch.
struct EncodedRows {
  std::vector<EncodedEntry> entries;
  std::vector<ValueMap> properties;     // each row's properties (a node claims them)
  int64_t ready = 0;                    // rows [0, ready) are encoded
  std::optional<StorageError> failure;  // of row `ready`, when it failed
};

void encode_rows(const BatchRows& b, int64_t n, EncodedRows& out) {
  out.entries.resize(static_cast<size_t>(n));
  out.properties.resize(static_cast<size_t>(n));
  const size_t tasks = static_cast<size_t>((n + kRowsPerTask - 1) / kRowsPerTask);
  // Per task, its first failing row and why; later rows of a task that
  // failed are not encoded.
  std::vector<std::pair<int64_t, std::optional<StorageError>>> failed(tasks, {n, std::nullopt});
  std::atomic<int64_t> first_failed{n};
  parallel_for(tasks, [&](size_t t) {
    const int64_t begin = static_cast<int64_t>(t) * kRowsPerTask;
    const int64_t end = std::min(n, begin + kRowsPerTask);
    for (int64_t r = begin; r < end; ++r) {
      // Rows after a known failure are never staged.
      if (r > first_failed.load(std::memory_order_relaxed)) return;
      auto done = encode_row(b, r, out.entries[r], out.properties[r]);
      if (!done) {
        failed[t] = {r, std::move(done.error())};
        int64_t seen = first_failed.load(std::memory_order_relaxed);
        while (r < seen && !first_failed.compare_exchange_weak(seen, r)) {
        }
        return;
      }
    }
  });
  out.ready = n;
  out.failure.reset();
  for (auto& [row, error] : failed) {
    if (!error) continue;
    out.ready = row;
    out.failure = std::move(error);
    break;
  }
}

// The label id the rows of a node file carry: the session's id of `label`,
// or the id interning it will give.
uint32_t expected_label_id(WriterSession& session, std::string_view label) {
  LabelDict dict = session.label_dict();
  return dict.id_of(label).value_or(static_cast<uint32_t>(dict.size()));
}

// The next non-empty record batch, checked; null at the end of the file.
StorageResult<std::shared_ptr<arrow::RecordBatch>> read_batch(arrow::RecordBatchReader& reader) {
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status read = reader.ReadNext(&batch);
    if (!read.ok()) {
      return std::unexpected(status_fault(ParquetLoadFault::ReadBatch, read));
    }
    if (!batch) return batch;
    // The file is outside input: check that every buffer covers its array
    // before cells are read by index.
    arrow::Status valid = batch->Validate();
    if (!valid.ok()) {
      return std::unexpected(status_fault(ParquetLoadFault::ReadBatch, valid));
    }
    if (batch->num_rows() > 0) return batch;  // an empty file checks no column
  }
}

// One record batch on its way to the session: read and checked, its rows
// being encoded on the pool; or the failure of reading or checking it, which
// ends the load once the batches before it are staged; or the end of file.
// Not movable: the encoding task refers to its fields.
struct BatchJob {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<PropertyColumn> columns;
  BatchRows rows;
  EncodedRows encoded;
  std::optional<StorageError> failure;
  // Last, so that it is destroyed first: waits for the task before the
  // fields it uses go.
  TaskFuture<void> encoding;

  bool at_end() const { return !batch && !failure; }
};

// What the load needs to start on the next batch.
struct BatchSource {
  arrow::RecordBatchReader& reader;
  Target target;
  std::string_view name;
  uint32_t label_id = 0;
  uint64_t next_lsn = 0;  // of the next batch's first row, its predecessors staged in full
};

// Reads the next batch, checks its columns and starts encoding its rows,
// reusing `buffers` (the rows of a batch already staged).
void start_batch(BatchSource& src, BatchJob& job, EncodedRows buffers) {
  auto fail = [&](StorageError e) { job.failure = std::move(e); };
  // Only allocation failure may end the load at once; any other exception
  // of a damaged file is this batch's failure, reported in its turn.
  try {
    auto batch = read_batch(src.reader);
    if (!batch) return fail(std::move(batch.error()));
    if (!*batch) return;
    job.batch = std::move(*batch);
  } catch (...) {
    return fail(fault(ParquetLoadFault::ReadBatch, {status_from_current_exception().message()}));
  }
  const arrow::RecordBatch& batch = *job.batch;
  BatchRows& b = job.rows;
  b.target = src.target;
  if (src.target == Target::Nodes) {
    auto id_col = require_id_column(batch, "node_id");
    if (!id_col) return fail(std::move(id_col.error()));
    auto columns = property_columns(batch, {*id_col});
    if (!columns) return fail(std::move(columns.error()));
    job.columns = std::move(*columns);
    b.ids = &static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(*id_col));
    b.label_id = src.label_id;
  } else {
    auto src_col = require_id_column(batch, "src");
    if (!src_col) return fail(std::move(src_col.error()));
    auto dst_col = require_id_column(batch, "dst");
    if (!dst_col) return fail(std::move(dst_col.error()));
    auto columns = property_columns(batch, {*src_col, *dst_col});
    if (!columns) return fail(std::move(columns.error()));
    job.columns = std::move(*columns);
    b.ids = &static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(*src_col));
    b.dsts = &static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(*dst_col));
    b.edge_type = src.name;
  }
  b.columns = &job.columns;
  b.distinct_names = distinct_names(job.columns);
  b.first_lsn = src.next_lsn;
  src.next_lsn = lsn_of_row(src.next_lsn, batch.num_rows());
  job.encoded = std::move(buffers);
  job.encoding = global_worker_pool().submit(
      [&job] { encode_rows(job.rows, job.batch->num_rows(), job.encoded); });
}

StorageResult<ParquetLoadStats> load(WriterSession& session, Target target, std::string_view name,
                                     const std::string& path, uint64_t commit_every) {
  const int64_t batch_rows = commit_every >= 1 && commit_every < kParquetLoadBatchRows
                                 ? static_cast<int64_t>(commit_every)
                                 : static_cast<int64_t>(kParquetLoadBatchRows);
  TRY_ASSIGN(OpenedFile file, open_file(path, batch_rows));

  // Batches overlap: while one batch is staged on this thread, the next is
  // already read and its rows encoded on the pool, with the LSNs and label
  // id it will get once every row before it is staged. Whatever stops the
  // load (a failing row, a failed commit, the next batch's own failure) is
  // still met in file order.
  // Without commits along the way every row of the file stays staged: room
  // for them all up front spares moving the staged writes as they grow.
  if (const auto meta = file.reader->parquet_reader()->metadata(); meta && meta->num_rows() > 0) {
    const uint64_t rows = static_cast<uint64_t>(meta->num_rows());
    session.reserve_staged(commit_every == 0 || commit_every >= rows
                               ? rows
                               : std::min(rows, commit_every + static_cast<uint64_t>(batch_rows)));
  }
  BatchSource src{*file.batches, target, name};
  if (target == Target::Nodes) src.label_id = expected_label_id(session, name);
  src.next_lsn = session.next_lsn();
  const std::string_view claim_labels[] = {name};

  ParquetLoadStats stats;
  uint64_t since_commit = 0;
  // The buffers of the last staged batch, for the next one to start: the
  // rows they still hold are then let go on the pool, not here.
  EncodedRows spare;
  auto job = std::make_unique<BatchJob>();
  start_batch(src, *job, {});
  for (;;) {
    if (job->failure) return std::unexpected(std::move(*job->failure));
    if (job->at_end()) break;
    auto next = std::make_unique<BatchJob>();
    start_batch(src, *next, std::move(spare));
    job->encoding.get();

    // Rows are staged in row order up to the first row that failed, whose
    // error then ends the load.
    EncodedRows& rows = job->encoded;
    if (rows.ready > 0) {
      std::span<EncodedEntry> ready(rows.entries.data(), static_cast<size_t>(rows.ready));
      if (target == Target::Nodes) {
        const uint32_t id = session.intern_label(name);
        if (id != job->rows.label_id) {
          return std::unexpected(StorageError::invariant(
              fill(kParquetLabelMoved, {name, dec(id), dec(job->rows.label_id)})));
        }
        TRY(session.stage_encoded(ready, claim_labels,
                                  std::span<const ValueMap>(rows.properties).first(ready.size())));
      } else {
        TRY(session.stage_encoded(ready, {}, {}));
      }
      stats.rows += static_cast<uint64_t>(rows.ready);
    }
    if (rows.failure) return std::unexpected(std::move(*rows.failure));

    since_commit += static_cast<uint64_t>(job->batch->num_rows());
    if (commit_every > 0 && since_commit >= commit_every) {
      TRY(session.commit_batch());
      ++stats.commits;
      since_commit = 0;
    }
    spare = std::move(job->encoded);
    job = std::move(next);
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
  } catch (...) {
    return std::unexpected(
        fault(ParquetLoadFault::ReadBatch, {status_from_current_exception().message()}));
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
