#include "query/columnar/result_columns.h"

#include <algorithm>

#include "query/columnar/column_filter.h"
#include "query/exec/query_memory.h"

namespace tavrin::columnar {

namespace {

// The bytes of an array's buffers.
uint64_t array_bytes(const arrow::Array& a) {
  uint64_t n = 0;
  for (const auto& b : a.data()->buffers)
    if (b) n += static_cast<uint64_t>(b->capacity());
  return n;
}

// The heap an element of a list of values holds.
uint64_t listed_value_bytes(const RuntimeValue& v) { return approximate_value_bytes(v); }

}  // namespace

size_t ResultColumn::size() const {
  return array_ ? static_cast<size_t>(array_->length()) : values_.size();
}

RuntimeValue ResultColumn::cell(size_t row) const {
  if (!array_) return values_[row];
  const auto i = static_cast<int64_t>(row);
  if (array_->IsNull(i)) return RuntimeValue::null();
  switch (array_->type_id()) {
    case arrow::Type::BOOL:
      return RuntimeValue::boolean(static_cast<const arrow::BooleanArray&>(*array_).Value(i));
    case arrow::Type::INT64:
      return RuntimeValue::integer(static_cast<const arrow::Int64Array&>(*array_).Value(i));
    case arrow::Type::DOUBLE:
      return RuntimeValue::floating(static_cast<const arrow::DoubleArray&>(*array_).Value(i));
    case arrow::Type::STRING:
      return RuntimeValue::string(
          std::string(static_cast<const arrow::StringArray&>(*array_).GetView(i)));
    default:
      return RuntimeValue::null();
  }
}

uint64_t ResultColumn::bytes() const {
  if (array_) return array_bytes(*array_);
  uint64_t n = 0;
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
      if (kind_ == Kind::Values) return push_value(std::move(v));
      return append_string(v.as_string());
    default:
      if (kind_ != Kind::Values && !to_values()) return false;
      return push_value(std::move(v));
  }
}

bool ResultColumnBuilder::append(const PropertyColumn& column, size_t row) {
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
      ++nulls_;
      return true;
    case Kind::Bool:
      return bools_.AppendNull().ok();
    case Kind::Int:
      return ints_.AppendNull().ok();
    case Kind::Float:
      return floats_.AppendNull().ok();
    case Kind::String:
      return strings_.AppendNull().ok();
    case Kind::Values:
      return push_value(RuntimeValue::null());
  }
  return false;
}

bool ResultColumnBuilder::append_bool(bool v) {
  if (kind_ == Kind::Null && !open(Kind::Bool)) return false;
  if (kind_ == Kind::Bool) return bools_.Append(v).ok();
  if (kind_ != Kind::Values && !to_values()) return false;
  return push_value(RuntimeValue::boolean(v));
}

bool ResultColumnBuilder::append_int(int64_t v) {
  if (kind_ == Kind::Null && !open(Kind::Int)) return false;
  if (kind_ == Kind::Int) return ints_.Append(v).ok();
  if (kind_ != Kind::Values && !to_values()) return false;
  return push_value(RuntimeValue::integer(v));
}

bool ResultColumnBuilder::append_float(double v) {
  if (kind_ == Kind::Null && !open(Kind::Float)) return false;
  if (kind_ == Kind::Float) return floats_.Append(v).ok();
  if (kind_ != Kind::Values && !to_values()) return false;
  return push_value(RuntimeValue::floating(v));
}

bool ResultColumnBuilder::append_string(std::string_view v) {
  if (kind_ == Kind::Null && !open(Kind::String)) return false;
  if (kind_ == Kind::String) {
    const arrow::Status st = strings_.Append(v);
    if (st.ok()) return true;
    // Past the offsets an Arrow string array can hold: the column keeps
    // values from here on.
    if (!st.IsCapacityError() || !to_values()) return false;
  }
  if (kind_ != Kind::Values && !to_values()) return false;
  return push_value(RuntimeValue::string(std::string(v)));
}

bool ResultColumnBuilder::open(Kind kind) {
  kind_ = kind;
  const int64_t nulls = nulls_;
  nulls_ = 0;
  switch (kind) {
    case Kind::Bool:
      return bools_.AppendNulls(nulls).ok();
    case Kind::Int:
      return ints_.AppendNulls(nulls).ok();
    case Kind::Float:
      return floats_.AppendNulls(nulls).ok();
    case Kind::String:
      return strings_.AppendNulls(nulls).ok();
    case Kind::Null:
    case Kind::Values:
      break;
  }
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
  const std::shared_ptr<arrow::Array> built = finish_array();
  if (!built) return false;
  kind_ = Kind::Values;
  const ResultColumn column(std::move(built));
  values_.reserve(column.size() + 1);
  for (size_t i = 0; i < column.size(); ++i)
    if (!push_value(column.cell(i))) return false;
  return true;
}

bool ResultColumnBuilder::push_value(RuntimeValue v) {
  value_bytes_ += listed_value_bytes(v);
  values_.push_back(std::move(v));
  return true;
}

uint64_t ResultColumnBuilder::bytes() const {
  const auto capacity = static_cast<uint64_t>(
      std::max({bools_.capacity(), ints_.capacity(), floats_.capacity(), strings_.capacity()}));
  // A validity bit and the slot of the kind: a bit, a word or an offset.
  switch (kind_) {
    case Kind::Bool:
      return capacity / 4;
    case Kind::Int:
    case Kind::Float:
      return capacity * 8 + capacity / 8;
    case Kind::String:
      return capacity * 4 + capacity / 8 + static_cast<uint64_t>(strings_.value_data_capacity());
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
  return st.ok() ? built : nullptr;
}

std::optional<ResultColumn> ResultColumnBuilder::finish() {
  switch (kind_) {
    case Kind::Null:
      return ResultColumn(std::make_shared<arrow::NullArray>(nulls_));
    case Kind::Values:
      value_bytes_ = 0;
      return ResultColumn(std::move(values_));
    default:
      break;
  }
  std::shared_ptr<arrow::Array> built = finish_array();
  if (!built) return std::nullopt;
  return ResultColumn(std::move(built));
}

uint64_t ResultTable::bytes() const {
  uint64_t n = 0;
  for (const ResultColumn& c : columns) n += c.bytes();
  return n;
}

Row ResultTable::row(size_t i) const {
  Row out;
  out.reserve(names.size());
  for (size_t c = 0; c < names.size(); ++c) out.insert_or_assign(names[c], columns[c].cell(i));
  return out;
}

}  // namespace tavrin::columnar
