// A projection's result held as columns instead of rows: what the batch
// path hands a query run whose top operator is a plain projection, so that
// the result's table outputs take the columns as they are, with no row and
// no Python object per value. A column whose values are all null or of one
// kind among bool, integer, float and string is an Arrow array of the
// matching type (boolean, int64, double, utf8; a null array when every value
// is null), the type pyarrow infers for those values; any other column
// (mixed kinds, lists, maps, dates, ...) keeps its values. Either way
// cell() gives back exactly the value the row would have held.
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/runtime_value.h"
#include "storage/arrow_pool.h"
#include "storage/read/column_scan.h"

namespace tavrin::columnar {

class ResultColumn {
 public:
  explicit ResultColumn(std::shared_ptr<arrow::Array> array) : array_(std::move(array)) {}
  explicit ResultColumn(std::vector<RuntimeValue> values) : values_(std::move(values)) {}

  // The Arrow array; null when the column keeps its values.
  const std::shared_ptr<arrow::Array>& array() const { return array_; }
  // The values when there is no array.
  const std::vector<RuntimeValue>& values() const { return values_; }

  size_t size() const;
  RuntimeValue cell(size_t row) const;
  // The heap the column holds (an estimate for the values).
  uint64_t bytes() const;

 private:
  std::shared_ptr<arrow::Array> array_;
  std::vector<RuntimeValue> values_;
};

// Builds one column a row at a time. A column starts as an Arrow array of
// the first non-null value's kind and turns into a list of values at the
// first value that does not fit it (another kind, or strings past the 2 GiB
// an Arrow string array holds).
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
  // The array built so far becomes values.
  bool to_values();
  // The typed array built so far; null for no typed kind or when memory ran
  // out.
  std::shared_ptr<arrow::Array> finish_array();
  bool push_value(RuntimeValue v);

  Kind kind_ = Kind::Null;
  int64_t nulls_ = 0;  // rows while every one is null
  // The storage pool: its system allocator keeps what a column frees for
  // the next one.
  arrow::BooleanBuilder bools_{storage_memory_pool()};
  arrow::Int64Builder ints_{storage_memory_pool()};
  arrow::DoubleBuilder floats_{storage_memory_pool()};
  arrow::StringBuilder strings_{storage_memory_pool()};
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
