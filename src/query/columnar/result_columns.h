// A projection's result held as columns instead of rows: what the batch
// path hands a query run whose top operator is a plain projection, so that
// the result's table outputs take the columns as they are, with no row and
// no Python object per value. A column whose values are all null or of one
// kind among bool, integer, float and string is an Arrow array of the
// matching type (boolean, int64, double, utf8; a null array when every value
// is null), the type pyarrow infers for those values; any other column
// (mixed kinds, lists, maps, dates, ...) keeps its values. Either way
// cell() gives back exactly the value the row would have held. A typed
// column is held in chunks of kResultChunkRows rows, so that building it
// never copies what it holds already (a single growing buffer would be
// reallocated, both copies live at once, and copied again when finished).
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/exec/runtime_value.h"
#include "storage/arrow_pool.h"
#include "storage/read/column_scan.h"

namespace tavrin::columnar {

// Rows per chunk of a typed result column.
inline constexpr int64_t kResultChunkRows = 64 * 1024;

class ResultColumn {
 public:
  explicit ResultColumn(std::shared_ptr<arrow::Array> array);
  // Chunks of one type, at least one.
  explicit ResultColumn(std::vector<std::shared_ptr<arrow::Array>> chunks);
  explicit ResultColumn(std::vector<RuntimeValue> values) : values_(std::move(values)) {}

  // The first chunk (the whole array of a column of at most one chunk);
  // null when the column keeps its values.
  const std::shared_ptr<arrow::Array>& array() const;
  // The Arrow chunks in row order; empty when the column keeps its values.
  const std::vector<std::shared_ptr<arrow::Array>>& chunks() const { return chunks_; }
  // The values when there are no chunks.
  const std::vector<RuntimeValue>& values() const { return values_; }

  size_t size() const;
  // The chunk holding `row` and the row's index in it; the chunk is null
  // when the column keeps its values.
  std::pair<const arrow::Array*, int64_t> locate(size_t row) const;
  RuntimeValue cell(size_t row) const;
  // The heap the column holds (an estimate for the values).
  uint64_t bytes() const;

 private:
  std::vector<std::shared_ptr<arrow::Array>> chunks_;
  std::vector<size_t> starts_;  // the first row of each chunk
  size_t rows_ = 0;
  std::vector<RuntimeValue> values_;
};

// Builds one column a row at a time. A column starts as an Arrow array of
// the first non-null value's kind, sealed in chunks as they fill, and turns
// into a list of values at the first value that does not fit it (another
// kind, or strings past the 2 GiB an Arrow string array holds, counted over
// the whole column as one array would).
class ResultColumnBuilder {
 public:
  ResultColumnBuilder() = default;
  ResultColumnBuilder(const ResultColumnBuilder&) = delete;
  ResultColumnBuilder& operator=(const ResultColumnBuilder&) = delete;
  ResultColumnBuilder(ResultColumnBuilder&&) = default;

  // Each append returns false when memory ran out (the column is then
  // unusable).
  bool append(RuntimeValue v);
  // Row `row` of a scanned batch's column, as the row path reads the
  // property (column_cell), without making a value for the typed kinds.
  bool append(const PropertyColumn& column, size_t row);

  // The heap held so far (an estimate for the values).
  uint64_t bytes() const;
  // nullopt when memory ran out.
  std::optional<ResultColumn> finish();

 private:
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Values };
  bool append_null();
  bool append_bool(bool v);
  bool append_int(int64_t v);
  bool append_float(double v);
  bool append_string(std::string_view v);
  // Opens the typed array of `kind` for the first non-null value.
  bool open(Kind kind);
  // The chunks built so far become values.
  bool to_values();
  // The open chunk of the typed kind; null for no typed kind or when memory
  // ran out.
  std::shared_ptr<arrow::Array> finish_array();
  // Rows in the open chunk.
  int64_t open_rows() const;
  // Seals the open chunk once it holds kResultChunkRows rows.
  bool seal_if_full();
  // Seals the open chunk when it holds a row.
  bool seal();
  bool push_value(RuntimeValue v);

  Kind kind_ = Kind::Null;
  int64_t nulls_ = 0;  // rows while every one is null
  // The storage pool: its system allocator keeps what a column frees for
  // the next one.
  arrow::BooleanBuilder bools_{storage_memory_pool()};
  arrow::Int64Builder ints_{storage_memory_pool()};
  arrow::DoubleBuilder floats_{storage_memory_pool()};
  arrow::StringBuilder strings_{storage_memory_pool()};
  std::vector<std::shared_ptr<arrow::Array>> chunks_;  // sealed, in row order
  uint64_t sealed_bytes_ = 0;                          // the sealed chunks' buffers
  uint64_t string_bytes_ = 0;                          // every string appended
  std::vector<RuntimeValue> values_;
  uint64_t value_bytes_ = 0;
};

// The columns of a result, named in projection order, all of `rows` rows.
struct ResultTable {
  std::vector<std::string> names;
  std::vector<ResultColumn> columns;
  size_t rows = 0;

  uint64_t bytes() const;
  // Row `i` as the row path would have made it.
  Row row(size_t i) const;
};

}  // namespace tavrin::columnar
