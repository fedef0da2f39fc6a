/*
 * Builds result columns cell by cell and reads them back as runtime values. A ResultColumnBuilder
 * starts by only counting nulls, opens an Arrow builder for the kind of the first non-null value,
 * and falls back to a plain list of values when a cell does not fit that kind. Typed cells are
 * sealed into a new Arrow chunk every kResultChunkRows rows. finish() hands the chunks or the list
 * to a ResultColumn, which finds a row's chunk by binary search, and ResultTable puts such columns
 * together by name.
 */
#include "query/columnar/result_columns.h"

#include <algorithm>
#include <limits>

#include "query/columnar/column_filter.h"
#include "query/exec/query_memory.h"

namespace tavrin::columnar {

namespace {

// The bytes of an array's buffers.
uint64_t array_bytes(const arrow::Array& a) {
  // Counts allocated capacity, not used length. A buffer pointer may be null, as Arrow can leave
  // out the validity bitmap when an array has no nulls.
  uint64_t n = 0;
  for (const auto& b : a.data()->buffers)
    if (b) n += static_cast<uint64_t>(b->capacity());
  return n;
}

// The heap an element of a list of values holds.
uint64_t listed_value_bytes(const RuntimeValue& v) { return approximate_value_bytes(v); }

}  // namespace

// The bytes one Arrow string array holds at most; past them the column
// keeps values, as a single array's builder refuses them.
constexpr uint64_t kStringArrayBytes = std::numeric_limits<int32_t>::max() - 1;

ResultColumn::ResultColumn(std::shared_ptr<arrow::Array> array)
    : ResultColumn(std::vector<std::shared_ptr<arrow::Array>>{std::move(array)}) {}

ResultColumn::ResultColumn(std::vector<std::shared_ptr<arrow::Array>> chunks)
    : chunks_(std::move(chunks)) {
  // `starts_` holds the first row of each chunk: lengths 3 and 2 give starts 0 and 3, and 5 rows
  // in all.
  starts_.reserve(chunks_.size());
  for (const auto& c : chunks_) {
    starts_.push_back(rows_);
    rows_ += static_cast<size_t>(c->length());
  }
}

const std::shared_ptr<arrow::Array>& ResultColumn::array() const {
  // The function returns a reference, so a column without chunks needs an empty pointer that
  // outlives the call.
  static const std::shared_ptr<arrow::Array> none;
  return chunks_.empty() ? none : chunks_.front();
}

size_t ResultColumn::size() const { return chunks_.empty() ? values_.size() : rows_; }

std::pair<const arrow::Array*, int64_t> ResultColumn::locate(size_t row) const {
  if (chunks_.empty()) return {nullptr, static_cast<int64_t>(row)};
  // The chunk is the last one whose start is not past `row`, which must be below size(). With
  // starts 0 and 3, row 2 gives chunk 0, index 2, and row 3 gives chunk 1, index 0.
  const size_t c =
      static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), row) - starts_.begin()) -
      1;
  return {chunks_[c].get(), static_cast<int64_t>(row - starts_[c])};
}

RuntimeValue ResultColumn::cell(size_t row) const {
  if (chunks_.empty()) return values_[row];
  const auto [array, i] = locate(row);
  if (array->IsNull(i)) return RuntimeValue::null();
  switch (array->type_id()) {
    case arrow::Type::BOOL:
      return RuntimeValue::boolean(static_cast<const arrow::BooleanArray&>(*array).Value(i));
    case arrow::Type::INT64:
      return RuntimeValue::integer(static_cast<const arrow::Int64Array&>(*array).Value(i));
    case arrow::Type::DOUBLE:
      return RuntimeValue::floating(static_cast<const arrow::DoubleArray&>(*array).Value(i));
    case arrow::Type::STRING:
      return RuntimeValue::string(
          std::string(static_cast<const arrow::StringArray&>(*array).GetView(i)));
    default:
      return RuntimeValue::null();
  }
}

uint64_t ResultColumn::bytes() const {
  uint64_t n = 0;
  for (const auto& c : chunks_) n += array_bytes(*c);
  for (const RuntimeValue& v : values_) n += listed_value_bytes(v);
  return n;
}

bool ResultColumnBuilder::append(RuntimeValue v) {
  switch (v.kind()) {
    case RuntimeKind::Null:
      return append_null();
    case RuntimeKind::Bool:
      return append_bool(v.as_bool());
    case RuntimeKind::Integer:
      return append_int(v.as_integer());
    case RuntimeKind::Float:
      return append_float(v.as_float());
    case RuntimeKind::String:
      // Tested here so that a string going to the list is moved, where append_string would copy
      // it.
      if (kind_ == Kind::Values) return push_value(std::move(v));
      return append_string(v.as_string());
    default:
      // The remaining kinds have no Arrow builder here, so a single one turns the whole column
      // into values.
      if (kind_ != Kind::Values && !to_values()) return false;
      return push_value(std::move(v));
  }
}

bool ResultColumnBuilder::append(const PropertyColumn& column, size_t row) {
  // Tested before the typed read, so an absent cell becomes null whatever its slot holds.
  if (!column.present(row)) return append_null();
  switch (column.kind()) {
    case ColumnKind::Bool:
      return append_bool(column.bools()[row] != 0);
    case ColumnKind::Int:
      return append_int(column.ints()[row]);
    case ColumnKind::Float:
      return append_float(column.floats()[row]);
    case ColumnKind::String:
      return append_string(column.strings()[row]);
    default:
      return append(column_cell(column, row));
  }
}

bool ResultColumnBuilder::append_null() {
  switch (kind_) {
    case Kind::Null:
      // No kind is known yet, so the null is only counted; open() or to_values() writes it out
      // later.
      ++nulls_;
      return true;
    case Kind::Bool:
      return bools_.AppendNull().ok() && seal_if_full();
    case Kind::Int:
      return ints_.AppendNull().ok() && seal_if_full();
    case Kind::Float:
      return floats_.AppendNull().ok() && seal_if_full();
    case Kind::String:
      return strings_.AppendNull().ok() && seal_if_full();
    case Kind::Values:
      return push_value(RuntimeValue::null());
  }
  return false;
}

bool ResultColumnBuilder::append_bool(bool v) {
  if (kind_ == Kind::Null && !open(Kind::Bool)) return false;
  if (kind_ == Kind::Bool) return bools_.Append(v).ok() && seal_if_full();
  if (kind_ != Kind::Values && !to_values()) return false;
  return push_value(RuntimeValue::boolean(v));
}

bool ResultColumnBuilder::append_int(int64_t v) {
  if (kind_ == Kind::Null && !open(Kind::Int)) return false;
  if (kind_ == Kind::Int) return ints_.Append(v).ok() && seal_if_full();
  if (kind_ != Kind::Values && !to_values()) return false;
  return push_value(RuntimeValue::integer(v));
}

// Kinds are not widened: an integer 1 followed by 2.5 turns the column into values holding the
// integer 1 and the float 2.5.
bool ResultColumnBuilder::append_float(double v) {
  if (kind_ == Kind::Null && !open(Kind::Float)) return false;
  if (kind_ == Kind::Float) return floats_.Append(v).ok() && seal_if_full();
  if (kind_ != Kind::Values && !to_values()) return false;
  return push_value(RuntimeValue::floating(v));
}

bool ResultColumnBuilder::append_string(std::string_view v) {
  if (kind_ == Kind::Null && !open(Kind::String)) return false;
  if (kind_ == Kind::String) {
    // Past the bytes one Arrow string array can hold: the column keeps
    // values from here on.
    if (v.size() <= kStringArrayBytes - string_bytes_) {
      if (!strings_.Append(v).ok()) return false;
      // seal() does not reset this count, so the limit covers the column's strings across chunks.
      // The count never passes the limit, so the subtraction above cannot wrap.
      string_bytes_ += v.size();
      return seal_if_full();
    }
    if (!to_values()) return false;
  }
  if (kind_ != Kind::Values && !to_values()) return false;
  return push_value(RuntimeValue::string(std::string(v)));
}

bool ResultColumnBuilder::open(Kind kind) {
  // Set first, because open_rows() and seal() pick the builder by `kind_`.
  kind_ = kind;
  // The nulls so far, chunk by chunk.
  while (nulls_ > 0) {
    // Never zero, since a full chunk is sealed at once. With chunks of K rows, 2K + 5 counted
    // nulls make two sealed chunks and leave 5 rows open.
    const int64_t n = std::min(nulls_, kResultChunkRows - open_rows());
    nulls_ -= n;
    bool ok = false;
    switch (kind) {
      case Kind::Bool:
        ok = bools_.AppendNulls(n).ok();
        break;
      case Kind::Int:
        ok = ints_.AppendNulls(n).ok();
        break;
      case Kind::Float:
        ok = floats_.AppendNulls(n).ok();
        break;
      case Kind::String:
        ok = strings_.AppendNulls(n).ok();
        break;
      case Kind::Null:
      case Kind::Values:
        return true;
    }
    if (!ok || !seal_if_full()) return false;
  }
  return true;
}

int64_t ResultColumnBuilder::open_rows() const {
  switch (kind_) {
    case Kind::Bool:
      return bools_.length();
    case Kind::Int:
      return ints_.length();
    case Kind::Float:
      return floats_.length();
    case Kind::String:
      return strings_.length();
    case Kind::Null:
    case Kind::Values:
      break;
  }
  return 0;
}

// Runs after each typed append, so between appends the open chunk stays below kResultChunkRows.
bool ResultColumnBuilder::seal_if_full() { return open_rows() < kResultChunkRows || seal(); }

bool ResultColumnBuilder::seal() {
  // Adds no empty chunk; Null and Values columns also stop here, as they have no open rows.
  if (open_rows() == 0) return true;
  // Arrow's Finish resets the builder, so the same one goes on to fill the next chunk.
  std::shared_ptr<arrow::Array> built = finish_array();
  if (!built) return false;
  sealed_bytes_ += array_bytes(*built);
  chunks_.push_back(std::move(built));
  return true;
}

bool ResultColumnBuilder::to_values() {
  if (kind_ == Kind::Null) {
    kind_ = Kind::Values;
    values_.resize(static_cast<size_t>(nulls_));
    value_bytes_ = nulls_ * listed_value_bytes(RuntimeValue::null());
    nulls_ = 0;
    return true;
  }
  // The open rows must become a chunk first, or they would be missing from the values made below.
  if (!seal()) return false;
  std::vector<std::shared_ptr<arrow::Array>> chunks = std::move(chunks_);
  chunks_.clear();
  sealed_bytes_ = 0;
  kind_ = Kind::Values;
  size_t rows = 0;
  for (const auto& c : chunks) rows += static_cast<size_t>(c->length());
  // One more than the rows held, for the value that forced the change.
  values_.reserve(rows + 1);
  // Each chunk goes as soon as its values are made.
  for (auto& c : chunks) {
    // Takes the array over from the list, so it can be freed at the end of this pass, before the
    // next chunk is converted.
    const ResultColumn column(std::move(c));
    for (size_t i = 0; i < column.size(); ++i)
      if (!push_value(column.cell(i))) return false;
  }
  return true;
}

bool ResultColumnBuilder::push_value(RuntimeValue v) {
  value_bytes_ += listed_value_bytes(v);
  values_.push_back(std::move(v));
  // A failed allocation throws from push_back and does not return false, so callers must let the
  // exception through or catch it.
  return true;
}

uint64_t ResultColumnBuilder::bytes() const {
  // At most one builder is filled, so the largest capacity is that builder's. For 1024 slots a
  // Bool column counts 256 bytes, an Int or Float column 8320, and a String column 4224 plus its
  // character data.
  const auto capacity = static_cast<uint64_t>(
      std::max({bools_.capacity(), ints_.capacity(), floats_.capacity(), strings_.capacity()}));
  // A validity bit and the slot of the kind: a bit, a word or an offset.
  switch (kind_) {
    case Kind::Bool:
      return sealed_bytes_ + capacity / 4;
    case Kind::Int:
    case Kind::Float:
      return sealed_bytes_ + capacity * 8 + capacity / 8;
    case Kind::String:
      return sealed_bytes_ + capacity * 4 + capacity / 8 +
             static_cast<uint64_t>(strings_.value_data_capacity());
    case Kind::Values:
      return value_bytes_;
    case Kind::Null:
      break;
  }
  return 0;
}

std::shared_ptr<arrow::Array> ResultColumnBuilder::finish_array() {
  std::shared_ptr<arrow::Array> built;
  arrow::Status st;
  switch (kind_) {
    case Kind::Bool:
      st = bools_.Finish(&built);
      break;
    case Kind::Int:
      st = ints_.Finish(&built);
      break;
    case Kind::Float:
      st = floats_.Finish(&built);
      break;
    case Kind::String:
      st = strings_.Finish(&built);
      break;
    case Kind::Null:
    case Kind::Values:
      return nullptr;
  }
  // A failed Finish becomes nullptr, which seal() reports as false.
  return st.ok() ? built : nullptr;
}

std::optional<ResultColumn> ResultColumnBuilder::finish() {
  switch (kind_) {
    case Kind::Null:
      // Also the result for a column with no rows, as an array of length 0.
      return ResultColumn(std::make_shared<arrow::NullArray>(nulls_));
    case Kind::Values:
      value_bytes_ = 0;
      return ResultColumn(std::move(values_));
    default:
      break;
  }
  // A typed column holds a row: the open chunk is empty only when the last
  // one was sealed full.
  if (!seal()) return std::nullopt;
  sealed_bytes_ = 0;
  return ResultColumn(std::move(chunks_));
}

uint64_t ResultTable::bytes() const {
  uint64_t n = 0;
  for (const ResultColumn& c : columns) n += c.bytes();
  return n;
}

Row ResultTable::row(size_t i) const {
  Row out;
  out.reserve(names.size());
  // Should two columns share a name, the later one's cell stays in the row.
  for (size_t c = 0; c < names.size(); ++c) out.insert_or_assign(names[c], columns[c].cell(i));
  return out;
}

}  // namespace tavrin::columnar
