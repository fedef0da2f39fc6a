#include "storage/parquet_loader/parquet_loader.h"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/heap_trim.h"
#include "core/text_format.h"
#include "core/value_json.h"
#include "core/worker_pool.h"
#include "core/write_record.h"
#include "storage/arrow_fence.h"
#include "storage/arrow_pool.h"

namespace tavrin {

namespace {

// The loader's faults are faults of its input, never of the engine: a file
// that cannot be opened is an io error with the system's text, anything
// else (not Parquet, a bad schema, a bad cell) a failed precondition.
StorageError fault(ParquetLoadFault f, std::initializer_list<std::string_view> args,
                   int os_errno = 0) {
  std::string text = fill(parquet_load_text(f), args);
  if (f == ParquetLoadFault::OpenFile) return StorageError::io(std::move(text), os_errno);
  return StorageError::precondition(std::move(text));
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

// The property columns as a row's properties visit them: the positions of
// the columns in name order (when no two share a name), and the columns whose
// type cannot be converted, in schema order.
struct ColumnOrder {
  std::vector<size_t> by_name;      // empty when names repeat
  std::vector<size_t> unsupported;  // in schema order
};

ColumnOrder column_order(const std::vector<PropertyColumn>& columns) {
  ColumnOrder out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].kind == CellKind::Unsupported) out.unsupported.push_back(i);
  }
  out.by_name.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) out.by_name[i] = i;
  std::sort(out.by_name.begin(), out.by_name.end(),
            [&](size_t a, size_t b) { return columns[a].name < columns[b].name; });
  for (size_t i = 1; i < out.by_name.size(); ++i) {
    if (columns[out.by_name[i - 1]].name == columns[out.by_name[i]].name) {
      out.by_name.clear();
      break;
    }
  }
  return out;
}

// Makes `v` the value of the non-null cell r of `c`, reusing the text buffer
// `v` already holds (the property of a row an earlier batch put here).
void assign_cell(const PropertyColumn& c, int64_t r, Value& v) {
  if (v.kind() == ValueKind::Str) {
    if (c.kind == CellKind::Utf8) {
      v.as_str().assign(as<arrow::StringArray>(c.array).GetView(r));
      return;
    }
    if (c.kind == CellKind::LargeUtf8) {
      v.as_str().assign(as<arrow::LargeStringArray>(c.array).GetView(r));
      return;
    }
  }
  // Only an unsupported column fails, and those are checked first.
  if (auto converted = convert_cell(c, r)) v = std::move(*converted);
}

// Makes `props` the properties of row r; a later column of the same name
// wins. A cell of an unsupported type fails, the first in schema order. With
// distinct column names, `props` (the row an earlier batch put in this slot)
// is walked beside the columns in name order: its entries are assigned in
// place rather than freed and allocated again, and only the names without a
// value in row r are erased. Otherwise `props` is built afresh.
StorageResult<void> row_properties(const std::vector<PropertyColumn>& columns,
                                   const ColumnOrder& order, int64_t r, ValueMap& props) {
  for (size_t i : order.unsupported) {
    if (!columns[i].array->IsNull(r)) return std::unexpected(unsupported(columns[i]));
  }
  if (order.by_name.empty()) {
    props.clear();
    for (const PropertyColumn& c : columns) {
      if (c.array->IsNull(r)) continue;
      TRY_ASSIGN(Value v, convert_cell(c, r));
      props.insert_or_assign(c.name, std::move(v));
    }
    return {};
  }
  auto it = props.begin();
  for (size_t i : order.by_name) {
    const PropertyColumn& c = columns[i];
    while (it != props.end() && it->first < c.name) it = props.erase(it);
    const bool held = it != props.end() && it->first == c.name;
    if (c.array->IsNull(r)) {
      if (held) it = props.erase(it);
      continue;
    }
    if (held) {
      assign_cell(c, r, it->second);
      ++it;
    } else {
      TRY_ASSIGN(Value v, convert_cell(c, r));
      it = std::next(props.emplace_hint(it, c.name, std::move(v)));
    }
  }
  props.erase(it, props.end());
  return {};
}

NodeId id_at(const arrow::FixedSizeBinaryArray& a, int64_t r) {
  NodeId::Bytes bytes;
  std::memcpy(bytes.data(), a.GetValue(r), bytes.size());
  return NodeId(bytes);
}

// The pool a load decodes its file through: what it holds at once may not
// pass the budget. A file's headers declare the sizes the decoder allocates
// (a page's uncompressed size, a dictionary's values) and a page of a few
// kilobytes can decompress to gigabytes, so without a bound a small file
// takes the process's memory. An allocation past the budget fails with the
// loader's own error, carried through Arrow; only a failure of the
// underlying allocator is an allocation failure.
class LoadMemory final : public arrow::MemoryPool {
 public:
  LoadMemory(const std::string& path, uint64_t file_size, const ParquetLoadLimits& limits)
      : path_(path), file_size_(file_size), budget_(budget(file_size, limits)) {}
  LoadMemory(const LoadMemory&) = delete;
  LoadMemory& operator=(const LoadMemory&) = delete;

  // The step whose error text an allocation past the budget carries: the
  // file is opened, then its batches are read (set before the reading
  // starts).
  void set_step(ParquetLoadFault step) { step_ = step; }

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (!take(size)) return over_budget();
    arrow::Status st = base_->Allocate(size, alignment, out);
    if (!st.ok()) {
      give(size);
    } else {
      count_.fetch_add(1, std::memory_order_relaxed);
    }
    return st;
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override {
    const int64_t grow = new_size - old_size;
    if (grow > 0 && !take(grow)) return over_budget();
    arrow::Status st = base_->Reallocate(old_size, new_size, alignment, ptr);
    if (!st.ok()) {
      if (grow > 0) give(grow);
    } else if (grow < 0) {
      give(-grow);
    }
    return st;
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    base_->Free(buffer, size, alignment);
    give(size);
  }

  void ReleaseUnused() override { base_->ReleaseUnused(); }
  int64_t bytes_allocated() const override { return held_.load(std::memory_order_relaxed); }
  int64_t max_memory() const override { return peak_.load(std::memory_order_relaxed); }
  int64_t total_bytes_allocated() const override { return total_.load(std::memory_order_relaxed); }
  int64_t num_allocations() const override { return count_.load(std::memory_order_relaxed); }
  std::string backend_name() const override { return base_->backend_name(); }

 private:
  static int64_t budget(uint64_t file_size, const ParquetLoadLimits& limits) {
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    const uint64_t per_byte = limits.memory_per_file_byte;
    const uint64_t scaled =
        per_byte != 0 && file_size > kMax / per_byte ? kMax : file_size * per_byte;
    return static_cast<int64_t>(std::min(std::max(limits.memory_floor, scaled), kMax));
  }

  // Counts `size` bytes as held, unless that passes the budget.
  bool take(int64_t size) {
    if (size < 0) return true;
    int64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (size > budget_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
    const int64_t now = held + size;
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    total_.fetch_add(size, std::memory_order_relaxed);
    return true;
  }
  void give(int64_t size) {
    if (size > 0) held_.fetch_sub(size, std::memory_order_relaxed);
  }

  arrow::Status over_budget() const {
    return status_from_storage_error(
        fault(step_, {fill(kParquetMemoryBudget, {path_, dec(budget_), dec(file_size_)})}));
  }

  arrow::MemoryPool* const base_ = storage_memory_pool();
  const std::string path_;
  const uint64_t file_size_;
  const int64_t budget_;
  ParquetLoadFault step_ = ParquetLoadFault::OpenReader;
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> peak_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> count_{0};
};

// The record-batch reader over a whole local file, with the file and the
// Parquet reader it depends on.
struct OpenedFile {
  // First, so that it goes last: every buffer of the readers below is
  // handed back to it.
  std::unique_ptr<LoadMemory> memory;
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  std::optional<uint64_t> rows;  // as the footer counts them, when it has one
};

// The rows the footer counts, once its row groups agree: the reader takes
// each row group's count as the number of rows to decode, so a footer whose
// counts disagree would load more or fewer rows than the file holds.
StorageResult<uint64_t> footer_rows(const parquet::FileMetaData& meta) {
  auto bad = [](std::string why) {
    return std::unexpected(fault(ParquetLoadFault::OpenReader, {why}));
  };
  uint64_t held = 0;  // saturates
  for (int i = 0; i < meta.num_row_groups(); ++i) {
    const int64_t rows = meta.RowGroup(i)->num_rows();
    if (rows < 0) return bad(fill(kParquetRowGroupRows, {dec(i), dec(rows)}));
    const uint64_t n = static_cast<uint64_t>(rows);
    held = n > std::numeric_limits<uint64_t>::max() - held ? std::numeric_limits<uint64_t>::max()
                                                           : held + n;
  }
  if (meta.num_rows() < 0 || held != static_cast<uint64_t>(meta.num_rows())) {
    return bad(fill(kParquetFooterRows, {dec(held), dec(meta.num_rows())}));
  }
  return held;
}

// The bytes of the file's metadata as its last eight bytes state them (a
// length and the magic "PAR1"), at most the file's size; the file's size
// when they state none (the reader then refuses the file).
uint64_t metadata_bytes(int fd, uint64_t file_size) {
  unsigned char tail[8];
  if (file_size < sizeof(tail) ||
      ::pread(fd, tail, sizeof(tail), static_cast<off_t>(file_size - sizeof(tail))) !=
          static_cast<ssize_t>(sizeof(tail)) ||
      std::memcmp(tail + 4, "PAR1", 4) != 0) {
    return file_size;
  }
  const uint64_t length = uint64_t{tail[0]} | uint64_t{tail[1]} << 8 | uint64_t{tail[2]} << 16 |
                          uint64_t{tail[3]} << 24;
  return std::min(length, file_size);
}

// Parquet reader properties for a file whose metadata takes `metadata_bytes`:
// every element of a Thrift list takes at least a byte, so a list claiming
// more elements than the metadata has bytes is refused before it is sized
// (a footer of a few hundred bytes could otherwise make the reader allocate
// a million schema elements). Page headers hold no lists.
parquet::ReaderProperties reader_properties(arrow::MemoryPool* pool, uint64_t metadata_bytes) {
  parquet::ReaderProperties props(pool);
  props.set_thrift_container_size_limit(static_cast<int32_t>(std::min<uint64_t>(
      metadata_bytes, static_cast<uint64_t>(props.thrift_container_size_limit()))));
  return props;
}

// Counts the values the data pages of every column chunk hold, from their
// headers alone (data pages are skipped, not decompressed), against the
// footer. The reader decodes the rows the footer counts from whatever values
// the pages hold, across row groups, so counts that agree with each other but
// not with the pages would load a table shortened or shifted without an
// error.
StorageResult<void> check_page_values(const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                      const std::shared_ptr<parquet::FileMetaData>& meta,
                                      LoadMemory& memory, uint64_t metadata_bytes) {
  auto bad = [](std::string why) {
    return std::unexpected(fault(ParquetLoadFault::OpenReader, {why}));
  };
  parquet::ReaderProperties props = reader_properties(&memory, metadata_bytes);
  // Reads each chunk through a small buffer rather than whole.
  props.enable_buffered_stream();
  std::unique_ptr<parquet::ParquetFileReader> pages;
  arrow::Status st = arrow_call([&] {
    pages = parquet::ParquetFileReader::Open(file, props, meta);
    return arrow::Status::OK();
  });
  if (!st.ok()) return std::unexpected(status_fault(ParquetLoadFault::OpenReader, st));
  const parquet::SchemaDescriptor& schema = *meta->schema();
  for (int g = 0; g < meta->num_row_groups(); ++g) {
    const auto group = meta->RowGroup(g);
    std::shared_ptr<parquet::RowGroupReader> group_reader;
    for (int c = 0; c < group->num_columns(); ++c) {
      const int64_t declared = group->ColumnChunk(c)->num_values();
      const parquet::ColumnDescriptor& column = *schema.Column(c);
      if (column.max_repetition_level() == 0 && declared != group->num_rows()) {
        return bad(fill(kParquetColumnRows, {dec(g), column.path()->ToDotString(), dec(declared),
                                             dec(group->num_rows())}));
      }
      int64_t counted = 0;
      st = arrow_call([&] {
        if (!group_reader) group_reader = pages->RowGroup(g);
        std::unique_ptr<parquet::PageReader> reader = group_reader->GetColumnPageReader(c);
        reader->set_data_page_filter([&](const parquet::DataPageStats& page) {
          counted += page.num_values;
          return true;
        });
        // Dictionary pages come back; data pages are counted and skipped.
        while (reader->NextPage()) {
        }
        return arrow::Status::OK();
      });
      if (!st.ok()) return std::unexpected(status_fault(ParquetLoadFault::OpenReader, st));
      if (counted != declared) {
        return bad(fill(kParquetPageValues,
                        {dec(g), column.path()->ToDotString(), dec(counted), dec(declared)}));
      }
    }
  }
  return {};
}

StorageResult<OpenedFile> open_file(const std::string& path, int64_t batch_rows,
                                    const ParquetLoadLimits& limits) {
  // The system would open the name cut at the first NUL: another file.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(fault(ParquetLoadFault::OpenFile, {path, kParquetPathHasNul}));
  }
  // Non-blocking, so that opening a FIFO without a writer returns at once
  // and is refused below rather than waiting forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(fault(ParquetLoadFault::OpenFile, {path, std::strerror(e)}, e));
  }
  // A FIFO or device would block or stream forever; only plain files load.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : 0;
    std::string why = e ? std::strerror(e) : "not a regular file";
    ::close(fd);
    return std::unexpected(fault(ParquetLoadFault::OpenFile, {path, why}, e));
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  const uint64_t meta_bytes = metadata_bytes(fd, file_size);
  auto file = arrow::io::ReadableFile::Open(fd, storage_memory_pool());  // owns fd from here on
  if (!file.ok()) {
    return std::unexpected(fault(ParquetLoadFault::OpenFile, {path, file.status().message()}));
  }

  OpenedFile out;
  out.memory = std::make_unique<LoadMemory>(path, file_size, limits);

  parquet::arrow::FileReaderBuilder builder;
  arrow::Status st_open = builder.Open(*file, reader_properties(out.memory.get(), meta_bytes));
  if (!st_open.ok()) {
    return std::unexpected(status_fault(ParquetLoadFault::OpenReader, st_open));
  }
  parquet::ArrowReaderProperties props;
  props.set_batch_size(batch_rows);
  builder.properties(props);
  builder.memory_pool(out.memory.get());
  auto reader = builder.Build();
  if (!reader.ok()) {
    return std::unexpected(status_fault(ParquetLoadFault::OpenReader, reader.status()));
  }
  out.reader = std::move(*reader);
  if (const auto meta = out.reader->parquet_reader()->metadata()) {
    TRY_ASSIGN(out.rows, footer_rows(*meta));
    TRY(check_page_values(*file, meta, *out.memory, meta_bytes));
  }
  out.memory->set_step(ParquetLoadFault::ReadBatch);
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
  const ColumnOrder* order = nullptr;  // of the columns
  std::string_view edge_type;
  uint32_t label_id = 0;
  uint64_t first_lsn = 0;
};

// The records one task writes, kept between its rows: only the properties
// change from row to row.
struct RowRecords {
  NodeWriteRecord node;
  EdgeWriteRecord edge;
  // An edge key of the batch's type, whose text the rows' keys share: the
  // type is looked up once per task, not once per row.
  MemKey typed;

  explicit RowRecords(const BatchRows& b) {
    node.schema_version = 1;
    node.labels = {b.label_id};
    edge.schema_version = 1;
    if (b.target == Target::Edges) typed = MemKey::edge(b.edge_type, NodeId(), NodeId());
  }
};

// Row r as the session would stage it: its properties (kept in `props`, for
// a node's unique claims and for a later batch to reuse) and its encoded
// entry, added to `run`, or the failure that ends the load at this row.
// Reads only the batch, so rows encode in parallel.
StorageResult<void> encode_row(const BatchRows& b, int64_t r, RowRecords& records, EncodedRun& run,
                               ValueMap& props) {
  if (b.target == Target::Nodes) {
    if (b.ids->IsNull(r)) return std::unexpected(fault(ParquetLoadFault::NullNodeId, {dec(r)}));
  } else if (b.ids->IsNull(r) || b.dsts->IsNull(r)) {
    return std::unexpected(fault(ParquetLoadFault::NullEdgeEndpoint, {dec(r)}));
  }
  TRY(row_properties(*b.columns, *b.order, r, props));
  // Refused before an LSN is taken, so a bad row leaves no gap.
  TRY(validate_storable(props));
  const uint64_t lsn = lsn_of_row(b.first_lsn, r);
  if (b.target == Target::Nodes) {
    records.node.properties.swap(props);
    run.add(MemKey::node(id_at(*b.ids, r)), records.node, lsn);
    records.node.properties.swap(props);
  } else {
    records.edge.properties.swap(props);
    run.add(MemKey::edge_like(records.typed, id_at(*b.ids, r), id_at(*b.dsts, r)), records.edge,
            lsn);
    records.edge.properties.swap(props);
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

// The encoding of one batch's rows in chunks of kRowsPerTask, each chunk a
// pool task: a thread that waits for the batch runs the chunks nobody has
// started. Rows after a known failure are never staged, so a chunk stops at
// its first failing row and skips rows after the earliest failure seen.
class RowEncoding {
 public:
  // Sizes `out` for `n` rows; the chunks are then submitted.
  void start(const BatchRows& b, int64_t n, EncodedRows& out) {
    out.entries.resize(static_cast<size_t>(n));
    out.properties.resize(static_cast<size_t>(n));
    n_ = n;
    first_failed_.store(n, std::memory_order_relaxed);
    const size_t chunks = static_cast<size_t>((n + kRowsPerTask - 1) / kRowsPerTask);
    failed_.assign(chunks, {n, std::nullopt});
    chunks_.reserve(chunks);
    for (size_t t = 0; t < chunks; ++t) {
      chunks_.push_back(global_worker_pool().submit([this, &b, &out, t] { encode(b, t, out); }));
    }
  }

  // Waits for every chunk (running those nobody has started) and settles
  // which rows are ready; rethrows what a chunk threw.
  void finish(EncodedRows& out) {
    for (TaskFuture<void>& chunk : chunks_) chunk.get();
    chunks_.clear();
    out.ready = n_;
    out.failure.reset();
    for (auto& [row, error] : failed_) {
      if (!error) continue;
      out.ready = row;
      out.failure = std::move(error);
      break;
    }
  }

 private:
  void encode(const BatchRows& b, size_t t, EncodedRows& out) {
    const int64_t begin = static_cast<int64_t>(t) * kRowsPerTask;
    const int64_t end = std::min(n_, begin + kRowsPerTask);
    RowRecords records(b);
    EncodedRun run;
    for (int64_t r = begin; r < end; ++r) {
      if (r > first_failed_.load(std::memory_order_relaxed)) break;
      auto done = encode_row(b, r, records, run, out.properties[r]);
      if (!done) {
        failed_[t] = {r, std::move(done.error())};
        int64_t seen = first_failed_.load(std::memory_order_relaxed);
        while (r < seen && !first_failed_.compare_exchange_weak(seen, r)) {
        }
        break;
      }
    }
    // The chunk's rows share one buffer.
    run.finish(std::span<EncodedEntry>(out.entries).subspan(static_cast<size_t>(begin)));
  }

  int64_t n_ = 0;
  std::atomic<int64_t> first_failed_{0};
  // Per chunk, its first failing row and why.
  std::vector<std::pair<int64_t, std::optional<StorageError>>> failed_;
  // Last, so that the chunks are waited for before what they use goes.
  std::vector<TaskFuture<void>> chunks_;
};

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
// encoded; or the failure of reading or checking it, which ends the load once
// the batches before it are staged; or the end of file.
struct BatchJob {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<PropertyColumn> columns;
  ColumnOrder order;
  BatchRows rows;
  EncodedRows encoded;
  std::optional<StorageError> failure;
  // Last, so that its chunks are waited for before the fields they use go.
  RowEncoding encoding;

  bool at_end() const { return !batch && !failure; }
};

// Record batches read and encoded ahead of staging, on the worker pool. One
// reader task at a time reads batches in file order, giving each its number,
// first LSN and label id, and hands each batch's rows to encoding tasks, so
// that several batches encode side by side while the load's own thread
// stages earlier ones. No worker ever waits for the file: the reader
// is the only task that touches it, and it stops once `window` batches are
// ahead (bounded memory); taking a batch starts it again. The load's thread
// collects the batches by number, so staging, errors and commits stay in
// file order.
class ReadAhead {
 public:
  ReadAhead(arrow::RecordBatchReader& reader, Target target, std::string_view name,
            uint32_t label_id, uint64_t first_lsn, size_t window)
      : reader_(reader),
        target_(target),
        name_(name),
        label_id_(label_id),
        window_(window),
        next_lsn_(first_lsn) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // The reader is waited for before the batches it adds to go; each batch's
  // encoding is waited for with the batch.
  ~ReadAhead() {
    {
      std::lock_guard lock(done_mutex_);
      stop_ = true;
    }
    if (reader_task_.valid()) reader_task_.wait();
  }

  // Batch number `seq` (from 0, in file order), its rows encoded; the last
  // one is the end of file or the failure that ends the load.
  std::unique_ptr<BatchJob> take(uint64_t seq) {
    std::unique_ptr<BatchJob> job;
    for (;;) {
      {
        std::unique_lock lock(done_mutex_);
        if (auto it = done_.find(seq); it != done_.end()) {
          job = std::move(it->second);
          done_.erase(it);
          --ahead_;
          // The window has room again: reading goes on while this batch
          // finishes encoding and is staged.
          if (!reader_active_) start_reader(lock);
          break;
        }
        if (!reader_active_) {
          // What made the reader fail (allocation, say) ends the load here.
          if (reader_thrown_) std::rethrow_exception(reader_thrown_);
          // Every batch before `seq` was taken, so the window has room.
          start_reader(lock);
          continue;
        }
      }
      // The reader is at work or queued: run it here if no worker has
      // started it, else wait until it has filled the window.
      reader_task_.wait();
    }
    // What a chunk threw (allocation failure, say) ends the load here, in
    // file order.
    if (job->batch) job->encoding.finish(job->encoded);
    return job;
  }

  // Hands back the buffers of a staged batch for a later one to reuse.
  void recycle(EncodedRows rows) {
    std::lock_guard lock(done_mutex_);
    spare_.push_back(std::move(rows));
  }

 private:
  // Starts a reader task, unless the last batch was read. Called with
  // done_mutex_ held (released around the submission, since a pool without
  // workers runs the task inline).
  void start_reader(std::unique_lock<std::mutex>& lock) {
    if (last_read_ || stop_ || ahead_ >= window_) return;
    reader_active_ = true;
    lock.unlock();
    // The previous reader has ended (it cleared reader_active_ as its last
    // step), so replacing its future waits at most for its return.
    reader_task_ = global_worker_pool().submit([this] { read_batches(); });
    lock.lock();
  }

  // Reads batches in file order until `window_` are ahead, the file ends or
  // the load stops; the reader ends inactive whatever happens.
  void read_batches() {
    try {
      read_until_full();
    } catch (...) {
      std::lock_guard lock(done_mutex_);
      reader_thrown_ = std::current_exception();
      reader_active_ = false;
    }
  }

  void read_until_full() {
    for (;;) {
      EncodedRows spare;
      {
        std::lock_guard lock(done_mutex_);
        if (stop_ || last_read_ || ahead_ >= window_) {
          reader_active_ = false;
          return;
        }
        if (!spare_.empty()) {
          spare = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      auto job = std::make_unique<BatchJob>();
      read_into(*job);
      const bool last = !job->batch;
      if (job->batch) {
        job->encoded = std::move(spare);
        job->encoding.start(job->rows, job->batch->num_rows(), job->encoded);
      }
      std::lock_guard lock(done_mutex_);
      done_.emplace(next_seq_++, std::move(job));
      ++ahead_;
      if (last) last_read_ = true;
    }
  }

  // Reads the next batch and checks its columns; by the reader task only.
  void read_into(BatchJob& job) {
    auto fail = [&](StorageError e) { job.failure = std::move(e); };
    // Any exception of a damaged file is this batch's failure, reported in
    // its turn.
    try {
      auto batch = read_batch(reader_);
      if (!batch) return fail(std::move(batch.error()));
      if (!*batch) return;
      job.batch = std::move(*batch);
    } catch (...) {
      return fail(fault(ParquetLoadFault::ReadBatch, {status_from_current_exception().message()}));
    }
    const arrow::RecordBatch& batch = *job.batch;
    BatchRows& b = job.rows;
    b.target = target_;
    auto failed = [&](StorageError e) {
      job.batch.reset();
      fail(std::move(e));
    };
    if (target_ == Target::Nodes) {
      auto id_col = require_id_column(batch, "node_id");
      if (!id_col) return failed(std::move(id_col.error()));
      auto columns = property_columns(batch, {*id_col});
      if (!columns) return failed(std::move(columns.error()));
      job.columns = std::move(*columns);
      b.ids = &static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(*id_col));
      b.label_id = label_id_;
    } else {
      auto src_col = require_id_column(batch, "src");
      if (!src_col) return failed(std::move(src_col.error()));
      auto dst_col = require_id_column(batch, "dst");
      if (!dst_col) return failed(std::move(dst_col.error()));
      auto columns = property_columns(batch, {*src_col, *dst_col});
      if (!columns) return failed(std::move(columns.error()));
      job.columns = std::move(*columns);
      b.ids = &static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(*src_col));
      b.dsts = &static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(*dst_col));
      b.edge_type = name_;
    }
    b.columns = &job.columns;
    job.order = column_order(job.columns);
    b.order = &job.order;
    b.first_lsn = next_lsn_;
    next_lsn_ = lsn_of_row(next_lsn_, batch.num_rows());
  }

  arrow::RecordBatchReader& reader_;
  const Target target_;
  const std::string_view name_;
  const uint32_t label_id_;
  const size_t window_;

  uint64_t next_lsn_;  // of the next batch's first row; the reader's only

  std::mutex done_mutex_;
  std::map<uint64_t, std::unique_ptr<BatchJob>> done_;  // guarded by done_mutex_
  std::vector<EncodedRows> spare_;                      // guarded by done_mutex_
  uint64_t next_seq_ = 0;                               // guarded by done_mutex_
  size_t ahead_ = 0;                                    // batches in done_; guarded by done_mutex_
  bool reader_active_ = false;                          // guarded by done_mutex_
  bool last_read_ = false;            // the batch that ends the load is read; guarded
  bool stop_ = false;                 // guarded by done_mutex_
  std::exception_ptr reader_thrown_;  // guarded by done_mutex_

  // Last, so that it is destroyed first. Used by the load's thread only.
  TaskFuture<void> reader_task_;
};

// Batches read ahead: each batch's rows are themselves spread over the pool,
// so half as many batches as workers keep them busy while one is staged, and
// memory stays a handful of batches.
size_t read_ahead_window() { return std::clamp<size_t>(global_worker_pool().size() / 2 + 2, 3, 8); }

StorageResult<ParquetLoadStats> load(WriterSession& session, Target target, std::string_view name,
                                     const std::string& path, uint64_t commit_every,
                                     const ParquetLoadLimits& limits) {
  const int64_t batch_rows = commit_every >= 1 && commit_every < kParquetLoadBatchRows
                                 ? static_cast<int64_t>(commit_every)
                                 : static_cast<int64_t>(kParquetLoadBatchRows);
  TRY_ASSIGN(OpenedFile file, open_file(path, batch_rows, limits));

  // Without commits along the way every row of the file stays staged: room
  // for them all up front spares moving the staged writes as they grow.
  if (const uint64_t rows = file.rows.value_or(0); rows > 0) {
    session.reserve_staged(commit_every == 0 || commit_every >= rows
                               ? rows
                               : std::min(rows, commit_every + static_cast<uint64_t>(batch_rows)));
  }
  // Batches are read and encoded ahead with the LSNs and label id they will
  // get once every row before them is staged. Whatever stops the load (a
  // failing row, a failed commit, a later batch's own failure) is still met
  // in file order.
  const uint32_t label_id = target == Target::Nodes ? expected_label_id(session, name) : 0;
  ReadAhead ahead(*file.batches, target, name, label_id, session.next_lsn(), read_ahead_window());
  const std::string_view claim_labels[] = {name};

  ParquetLoadStats stats;
  uint64_t since_commit = 0;
  for (uint64_t seq = 0;; ++seq) {
    std::unique_ptr<BatchJob> job = ahead.take(seq);
    if (job->failure) return std::unexpected(std::move(*job->failure));
    if (job->at_end()) break;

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
    // The rows the buffers still hold are let go on the pool when reused.
    ahead.recycle(std::move(job->encoded));
  }
  // The reader stops where the pages end, which may be short of the rows
  // the footer promised.
  if (file.rows && stats.rows != *file.rows) {
    return std::unexpected(fault(ParquetLoadFault::ReadBatch,
                                 {fill(kParquetRowsRead, {dec(stats.rows), dec(*file.rows)})}));
  }
  return stats;
}

// Arrow and Parquet report through Status, but a corrupt file can still make
// the decoder throw; no exception leaves this module.
StorageResult<ParquetLoadStats> load_guarded(WriterSession& session, Target target,
                                             std::string_view name, const std::string& path,
                                             uint64_t commit_every,
                                             const ParquetLoadLimits& limits) {
  // The batches' buffers stay with the allocator for the next row group;
  // once the file is read they go back to the system.
  struct GiveBack {
    ~GiveBack() { give_freed_heap_back(); }
  } give_back;
  try {
    return load(session, target, name, path, commit_every, limits);
  } catch (...) {
    return std::unexpected(
        fault(ParquetLoadFault::ReadBatch, {status_from_current_exception().message()}));
  }
}

}  // namespace

StorageResult<ParquetLoadStats> load_parquet_nodes(WriterSession& session, std::string_view label,
                                                   const std::string& path, uint64_t commit_every,
                                                   const ParquetLoadLimits& limits) {
  return load_guarded(session, Target::Nodes, label, path, commit_every, limits);
}

StorageResult<ParquetLoadStats> load_parquet_edges(WriterSession& session,
                                                   std::string_view edge_type,
                                                   const std::string& path, uint64_t commit_every,
                                                   const ParquetLoadLimits& limits) {
  return load_guarded(session, Target::Edges, edge_type, path, commit_every, limits);
}

}  // namespace tavrin
