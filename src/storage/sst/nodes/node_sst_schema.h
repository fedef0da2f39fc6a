// The node SST: one immutable Parquet file of node rows (upserts and
// tombstones), one row per node, strictly ascending by node id, zstd-
// compressed, with the Arrow schema embedded under "ARROW:schema" and min/max
// statistics on every column chunk.
//
// Columns, in order (the schema and every field carry no metadata):
//
//   #       column               Arrow type                       nullable
//   1       node_id              FixedSizeBinary(16)              no
//   2       tombstone            Boolean                          no
//   3       lsn                  UInt64                           no
//   4       __labels             List<UInt32> (item nullable)     no
//   5..4+P  prop_{name}          by the declared type (below)     yes
//   5+P     __overflow_json      Utf8                             yes
//   6+P     __schema_version     UInt64                           no
//
// Declared type -> column: Bool Boolean, Int32 Int32, Int64 Int64, Float32
// Float32, Float64 Float64, Utf8 Utf8, LargeUtf8 LargeUtf8, Binary Binary,
// Date32 Date32, TimestampMicrosUtc Timestamp(us, "UTC"), FloatVector(d)
// FixedSizeList<item: Float32 not null>(d), Int8Vector(d)
// FixedSizeBinary(d + 4) (LE f32 scale then d signed codes), Json Utf8.
//
// Objects live at "sst/level{L}/{uuid}-nodes.parquet" (flush) or
// "{uuid}-nodes-{suffix}.parquet" (compaction).
//
// This header keeps Arrow out: schemas are handed around as shared pointers
// of forward-declared types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/manifest/schema.h"

namespace arrow {
class Schema;
class DataType;
}  // namespace arrow

namespace tavrin {

inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kTombstoneColumn = "tombstone";
inline constexpr std::string_view kLsnColumn = "lsn";
inline constexpr std::string_view kLabelsColumn = "__labels";
inline constexpr std::string_view kOverflowJsonColumn = "__overflow_json";
inline constexpr std::string_view kSchemaVersionColumn = "__schema_version";
inline constexpr std::string_view kPropertyColumnPrefix = "prop_";

inline constexpr std::string_view kEnvNodeSstRowGroupRows = "TAVRIN_NODE_SST_ROW_GROUP_ROWS";
inline constexpr uint64_t kDefaultNodeSstRowGroupRows = 131072;

// "prop_{name}".
std::string node_sst_property_column(std::string_view property);

// The schema above for `properties`, in their order.
std::shared_ptr<arrow::Schema> node_sst_arrow_schema(std::span<const PropertyDef> properties);
// The column type of one declared type.
std::shared_ptr<arrow::DataType> node_sst_column_type(const DataType& type);

// TAVRIN_NODE_SST_ROW_GROUP_ROWS read at each call: one optional leading
// "+" then decimal digits, nothing else (no trimming), within 64 bits and
// not 0; anything else (unset, not UTF-8, empty, a sign alone, "-5", " 100",
// "1e6", overflow, 0) gives 131,072.
uint64_t node_sst_row_group_rows(const Env& env = process_env());

// "{uuid}-nodes.parquet" without a suffix, "{uuid}-nodes-{suffix}.parquet"
// with one.
std::string node_sst_object_name(const Uuid& sst_id,
                                 std::optional<std::string_view> suffix = std::nullopt);

// The first 4 bytes of `id` as 8 lower-case hex digits followed by U+2026.
std::string short_node_id_hex(const NodeId& id);

}  // namespace tavrin
