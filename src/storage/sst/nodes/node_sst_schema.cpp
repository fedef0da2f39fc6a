/*
 * Fixes the names, order and Arrow types of the columns in a node SST, plus its object names and
 * row group size. The schema builder makes each property field from two helpers, one for the
 * column name and one for the type. The statistics code calls the same two helpers to find and
 * check those columns, so a change to either one moves both sides together. Nothing here keeps
 * state between calls.
 */
#include "storage/sst/nodes/node_sst_schema.h"

#include <arrow/api.h>

#include "core/hex.h"
#include "core/int_parse.h"
#include "core/text_format.h"

namespace tavrin {

std::string node_sst_property_column(std::string_view property) {
  std::string out(kPropertyColumnPrefix);
  out.append(property);
  return out;
}

std::shared_ptr<arrow::DataType> node_sst_column_type(const DataType& type) {
  switch (type.kind) {
    case DataTypeKind::Bool:
      return arrow::boolean();
    case DataTypeKind::Int32:
      return arrow::int32();
    case DataTypeKind::Int64:
      return arrow::int64();
    case DataTypeKind::Float32:
      return arrow::float32();
    case DataTypeKind::Float64:
      return arrow::float64();
    case DataTypeKind::Utf8:
      return arrow::utf8();
    case DataTypeKind::LargeUtf8:
      return arrow::large_utf8();
    case DataTypeKind::Binary:
      return arrow::binary();
    case DataTypeKind::Date32:
      return arrow::date32();
    case DataTypeKind::TimestampMicrosUtc:
      return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    case DataTypeKind::FloatVector:
      // The floats inside a vector may not be null; a missing vector is a null list slot, since
      // the schema makes each property field nullable.
      return arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                    static_cast<int32_t>(type.dim));
    case DataTypeKind::Int8Vector:
      // The width is in bytes, so a dim of 128 gives 132-byte values.
      return arrow::fixed_size_binary(static_cast<int32_t>(type.dim) + 4);
    case DataTypeKind::Json:
      // Same Arrow type as Utf8, so a reader needs the declared kind to tell the two apart.
      return arrow::utf8();
  }
  // Reached only by a kind that matches no case above.
  return arrow::null();
}

std::shared_ptr<arrow::Schema> node_sst_arrow_schema(std::span<const PropertyDef> properties) {
  arrow::FieldVector fields;
  // Four fixed columns come before the properties and two after them.
  fields.reserve(6 + properties.size());
  fields.push_back(arrow::field(std::string(kNodeIdColumn), arrow::fixed_size_binary(16), false));
  fields.push_back(arrow::field(std::string(kTombstoneColumn), arrow::boolean(), false));
  fields.push_back(arrow::field(std::string(kLsnColumn), arrow::uint64(), false));
  fields.push_back(arrow::field(std::string(kLabelsColumn),
                                arrow::list(arrow::field("item", arrow::uint32(), true)), false));
  for (const auto& p : properties)
    fields.push_back(
        arrow::field(node_sst_property_column(p.name), node_sst_column_type(p.data_type), true));
  fields.push_back(arrow::field(std::string(kOverflowJsonColumn), arrow::utf8(), true));
  fields.push_back(arrow::field(std::string(kSchemaVersionColumn), arrow::uint64(), false));
  return arrow::schema(std::move(fields));
}

uint64_t node_sst_row_group_rows(const Env& env) {
  const auto raw = env.get(kEnvNodeSstRowGroupRows);
  if (!raw || !Env::is_utf8(*raw)) return kDefaultNodeSstRowGroupRows;
  // A rejected value falls back without telling the caller.
  auto parsed = parse_u64(*raw);
  if (!parsed || *parsed == 0) return kDefaultNodeSstRowGroupRows;
  return *parsed;
}

std::string node_sst_object_name(const Uuid& sst_id, std::optional<std::string_view> suffix) {
  if (suffix) return fill("{}-{}-{}.parquet", {sst_id.to_string(), "nodes", *suffix});
  return fill("{}-{}.parquet", {sst_id.to_string(), "nodes"});
}

std::string short_node_id_hex(const NodeId& id) {
  // The escape is the UTF-8 form of U+2026, so the result is 11 bytes long but shows as 9
  // characters.
  return hex_encode(ByteView(id.bytes().data(), 4)) + "\xe2\x80\xa6";
}

}  // namespace tavrin
