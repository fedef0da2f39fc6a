// Declared types of schema properties and the property and label
// definitions that carry them: what a node SST's typed columns are built
// from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The thirteen declared types, in this order (the codes are stable).
enum class DataTypeKind : uint8_t {
  Bool = 0,
  Int32 = 1,
  Int64 = 2,
  Float32 = 3,
  Float64 = 4,
  Utf8 = 5,
  LargeUtf8 = 6,
  Binary = 7,
  Date32 = 8,
  TimestampMicrosUtc = 9,
  FloatVector = 10,  // with a dimension
  Int8Vector = 11,   // with a dimension
  Json = 12,         // any value, stored as its JSON text
};

inline constexpr std::string_view kDataTypeNames[] = {
    "Bool",   "Int32",  "Int64",     "Float32", "Float64", "Utf8",
    "LargeUtf8", "Binary", "Date32", "TimestampMicrosUtc", "FloatVector", "Int8Vector",
    "Json",
};

// A declared type; `dim` is meaningful for the two vector kinds only.
struct DataType {
  DataTypeKind kind = DataTypeKind::Bool;
  uint32_t dim = 0;

  static DataType of(DataTypeKind k) { return DataType{k, 0}; }
  static DataType float_vector(uint32_t dim) { return DataType{DataTypeKind::FloatVector, dim}; }
  static DataType int8_vector(uint32_t dim) { return DataType{DataTypeKind::Int8Vector, dim}; }

  std::string_view name() const { return kDataTypeNames[static_cast<size_t>(kind)]; }
  bool has_dim() const {
    return kind == DataTypeKind::FloatVector || kind == DataTypeKind::Int8Vector;
  }
  bool operator==(const DataType& o) const {
    return kind == o.kind && (!has_dim() || dim == o.dim);
  }
};

// The declaration of one property.
struct PropertyDef {
  std::string name;
  DataType data_type;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;

  bool operator==(const PropertyDef&) const = default;
};

// A label's declared properties (name used in messages).
struct LabelDef {
  std::string name;
  std::vector<PropertyDef> properties;

  bool operator==(const LabelDef&) const = default;
};

}  // namespace tavrin
