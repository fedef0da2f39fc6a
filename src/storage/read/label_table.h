// A label scan's rows as Arrow columns: "id" (UUID text), "label" (the
// smallest label), "labels", "lsn", "schema_version", then one column per
// property key in ascending byte order. A property column takes the one
// simple kind of its values (bool, int64, double, string, binary, list of
// double for vectors; integers beside doubles become doubles when every one
// is exact as a double, all-null columns are null arrays). Any other column
// (lists, maps, dates, kinds that do not mix) makes finish() answer nullopt:
// the caller then types the column as pyarrow infers it.
//
// Rows can be built in slices on several threads, one builder per slice,
// and joined in slice order into the table one builder over all the rows
// would give: each slice's array becomes a chunk of its column, so that
// joining copies none of them.
#pragma once

#include <arrow/api.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "storage/node_view.h"

namespace tavrin {

// Each column's chunks in row order, of the column's one type, at least one
// chunk per column.
using LabelTableColumns = std::vector<std::pair<std::string, std::shared_ptr<arrow::ChunkedArray>>>;

// The pool of every column built here (the storage pool: it keeps freed
// pages for the next slice instead of faulting fresh ones in).
arrow::MemoryPool* label_table_pool();

// How a property column is built natively.
enum class NativeColumn { Null, Bool, Int, Float, Str, Bytes, FloatList };

// One property column built row by row. Each append returns false when the
// column cannot stay native (the whole table then needs pyarrow).
class PropertyColumnBuilder {
 public:
  // `expected_rows`: the rows the column will likely hold (reserved once
  // its kind is known).
  explicit PropertyColumnBuilder(int64_t rows_before, int64_t expected_rows = 0);

  bool append(const Value* v);  // null or absent: nullptr
  bool append_null();
  bool append_bool(bool v);
  bool append_i64(int64_t v);
  bool append_f64(double v);
  bool append_str(std::string_view v);
  // Rows the current row did not reach: absent.
  bool fill_to(int64_t rows);

  // The column; null when it needs pyarrow.
  std::shared_ptr<arrow::Array> finish();

  // What joining slices needs besides the array.
  struct Part {
    NativeColumn kind = NativeColumn::Null;
    int64_t rows = 0;
    bool any_inexact_int = false;
    bool any_nonempty_vec = false;
    std::shared_ptr<arrow::Array> array;  // null for a Null column
  };
  // The slice's column with its kind; nullopt when it failed.
  std::optional<Part> finish_part();

 private:
  static arrow::MemoryPool* pool() { return label_table_pool(); }
  bool accept(NativeColumn want);
  bool append_nonnull_null();
  bool start(NativeColumn kind);
  bool ints_to_doubles();
  bool append_vector(const Value& v);
  // `f` applied to the builder of the column's kind; a value-initialised
  // result for a Null column.
  template <class F>
  decltype(auto) with_builder(F&& f);

  NativeColumn kind_ = NativeColumn::Null;
  int64_t expected_ = 0;
  int64_t size_ = 0;     // rows appended, nulls included
  int64_t pending_ = 0;  // nulls before the first value
  bool any_inexact_int_ = false;
  bool any_nonempty_vec_ = false;
  arrow::BooleanBuilder bools_{pool()};
  arrow::Int64Builder ints_{pool()};
  arrow::DoubleBuilder doubles_{pool()};
  arrow::StringBuilder strs_{pool()};
  arrow::BinaryBuilder bytes_{pool()};
  std::shared_ptr<arrow::DoubleBuilder> vec_values_ =
      std::make_shared<arrow::DoubleBuilder>(pool());
  std::unique_ptr<arrow::ListBuilder> vecs_;
};

class LabelTableBuilder {
 public:
  // Room for about `rows` rows in every column (none needed).
  bool reserve(int64_t rows);

  // A whole view (labels sorted and distinct, as views carry them).
  bool add(const NodeView& n);

  // A row by parts: begin_row, the row's properties in ascending key order
  // through column(key, k) for the k-th key, then end_row.
  bool begin_row(const NodeId& id, std::span<const std::string> labels, uint64_t lsn,
                 uint64_t schema_version);
  PropertyColumnBuilder& column(std::string_view key, size_t k);
  bool end_row();

  // Or column by column, once every row is in (begin_row and end_row with
  // no properties): the column of `key`, made with `first_row` absent rows
  // before it when new. A column's cells come in ascending rows, each after
  // fill_to(its row); the rows past its last cell are filled when the part
  // is finished.
  PropertyColumnBuilder& column_from(std::string_view key, int64_t first_row);

  int64_t rows() const { return rows_; }

  // Names and columns (one chunk each) in table order; nullopt when a
  // column needs pyarrow.
  std::optional<LabelTableColumns> finish();

  // A slice's columns before joining; nullopt when a column failed.
  struct Part {
    int64_t rows = 0;
    std::vector<std::shared_ptr<arrow::Array>> fixed;  // the five identity columns
    std::map<std::string, PropertyColumnBuilder::Part, std::less<>> properties;
  };
  std::optional<Part> finish_part();

 private:
  static arrow::MemoryPool* pool() { return label_table_pool(); }
  using Columns = std::map<std::string, PropertyColumnBuilder, std::less<>>;
  int64_t rows_ = 0;
  int64_t expected_ = 0;
  // The "id" column's text, 36 bytes a row: its offsets follow from the
  // row count.
  arrow::BufferBuilder ids_{pool()};
  arrow::StringBuilder label_{pool()};
  std::shared_ptr<arrow::StringBuilder> label_values_ =
      std::make_shared<arrow::StringBuilder>(pool());
  arrow::ListBuilder labels_{pool(), label_values_};
  arrow::Int64Builder lsn_{pool()};
  arrow::Int64Builder schema_version_{pool()};
  Columns columns_;
  std::vector<Columns::iterator> recent_;
};

// The slices' columns joined in order, each slice's non-empty array a chunk
// (integers of a column that is double elsewhere converted, a slice
// without the column given nulls of its type); nullopt when a column needs
// pyarrow (as one builder over all their rows would have found). Consumes
// the parts.
std::optional<LabelTableColumns> join_label_table_parts(std::vector<LabelTableBuilder::Part> parts);

}  // namespace tavrin
