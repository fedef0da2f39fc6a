// Schema: the declared schema of a namespace at one manifest version (labels
// with their properties, edge types, unique constraints, indexes), stored as
// the manifest's "schema" member and nowhere else. JSON form:
//
//   {"version":N,"labels":{name:LabelDef,...},"edge_types":{name:EdgeTypeDef,...},
//    "constraints":[Constraint,...],"indexes":[IndexDef,...]}
//   LabelDef     {"name":S,"properties":[PropertyDefRepr,...]}        both required
//   EdgeTypeDef  {"name":S,"src_label":S,"dst_label":S,"properties":[...]}
//                                                       properties default []
//   PropertyDefRepr {"name":S,"data_type":D,"nullable":B,"unique":B,"indexed":B}
//                                         name, data_type required; flags false
//   Constraint   {"name":S,"label":S,"properties":[S,...],"kind":"Unique"}
//   IndexDef     {"name":S,"label":S,"properties":[S,...]}
//
// `version`, `labels` and `edge_types` are required, `constraints` and
// `indexes` default to empty. Map keys are held in byte order; a key given
// twice keeps its later value; a key and the `name` inside its value are not
// compared. Property names are checked by validate_property_name when read
// (failing with "schema error: {rule}" placed after the property); no other
// name is checked here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/json_forms.h"

namespace tavrin {

// The declared type of a property, in this order.
enum class DataTypeKind : uint8_t {
  Bool,
  Int32,
  Int64,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Binary,
  Date32,
  TimestampMicrosUtc,
  FloatVector,
  Int8Vector,
  Json,
};
inline constexpr std::array<std::string_view, 13> kDataTypeNames = {
    "Bool",        "Int32",      "Int64",  "Float32", "Float64",
    "Utf8",        "LargeUtf8",  "Binary", "Date32",  "TimestampMicrosUtc",
    "FloatVector", "Int8Vector", "Json"};

// A declared type; `dim` is the vector dimension of FloatVector and
// Int8Vector and 0 for every other kind.
//
// JSON: the name as a string ("Json"), the vector kinds as
// {"FloatVector":{"dim":384}}. Read also as {"Bool":null} and
// {"FloatVector":[384]}; a vector kind named by a bare string fails with
// "invalid type: unit variant, expected struct variant"; a value that is
// neither a string nor an object, or an object with a second member, with
// "expected value".
struct DataType {
  DataTypeKind kind = DataTypeKind::Bool;
  uint32_t dim = 0;

  static constexpr DataType of(DataTypeKind k) { return DataType{k, 0}; }
  static constexpr DataType float_vector(uint32_t dim) {
    return DataType{DataTypeKind::FloatVector, dim};
  }
  static constexpr DataType int8_vector(uint32_t dim) {
    return DataType{DataTypeKind::Int8Vector, dim};
  }
  constexpr bool is_vector() const {
    return kind == DataTypeKind::FloatVector || kind == DataTypeKind::Int8Vector;
  }
  std::string_view name() const { return kDataTypeNames[static_cast<size_t>(kind)]; }

  bool operator==(const DataType&) const = default;
};

// One declared property. Its JSON record is "struct PropertyDefRepr".
struct PropertyDef {
  std::string name;  // obeys validate_property_name
  DataType data_type;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;

  bool operator==(const PropertyDef&) const = default;
};

struct LabelDef {
  std::string name;
  std::vector<PropertyDef> properties;

  // The property named `name`, or nullptr; valid while the label is unchanged.
  const PropertyDef* property(std::string_view name) const;

  bool operator==(const LabelDef&) const = default;
};

struct EdgeTypeDef {
  std::string name;
  std::string src_label;
  std::string dst_label;
  std::vector<PropertyDef> properties;

  const PropertyDef* property(std::string_view name) const;

  bool operator==(const EdgeTypeDef&) const = default;
};

enum class ConstraintKind : uint8_t { Unique };

struct Constraint {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  ConstraintKind kind = ConstraintKind::Unique;

  bool operator==(const Constraint&) const = default;
};

struct IndexDef {
  std::string name;
  std::string label;
  std::vector<std::string> properties;

  bool operator==(const IndexDef&) const = default;
};

struct Schema {
  uint64_t version = 0;
  std::map<std::string, LabelDef, std::less<>> labels;
  std::map<std::string, EdgeTypeDef, std::less<>> edge_types;
  std::vector<Constraint> constraints;
  std::vector<IndexDef> indexes;

  bool operator==(const Schema&) const = default;
};

template <>
struct JsonEnumDef<ConstraintKind> {
  static constexpr std::string_view description = "enum ConstraintKind";
  static constexpr std::array<std::string_view, 1> names = {"Unique"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};

TAVRIN_DECLARE_JSON_CODEC(DataType);
TAVRIN_DECLARE_JSON_CODEC(PropertyDef);
TAVRIN_DECLARE_JSON_CODEC(LabelDef);
TAVRIN_DECLARE_JSON_CODEC(EdgeTypeDef);
TAVRIN_DECLARE_JSON_CODEC(Constraint);
TAVRIN_DECLARE_JSON_CODEC(IndexDef);
TAVRIN_DECLARE_JSON_CODEC(Schema);

}  // namespace tavrin
