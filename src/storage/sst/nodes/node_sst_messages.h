// Error texts of the node SST writer, its batch builder and its footer
// statistics (StorageError Invariant unless noted).
#pragma once

#include <string_view>

namespace tavrin {

namespace node_sst_msg {
// Writer (Invariant unless noted).
inline constexpr std::string_view kInvalidProperty =
    "label '{}' contains invalid property '{}': {}";
inline constexpr std::string_view kSpoolCreate = "node SST spool create: {}";  // Io
inline constexpr std::string_view kWriterInit = "parquet writer init: {}";
inline constexpr std::string_view kSchemaMismatch =
    "node SST batch schema mismatch: expected {}, got {}";
inline constexpr std::string_view kMissingNodeId = "missing node_id column";
inline constexpr std::string_view kNodeIdType = "node_id column has wrong array type";
inline constexpr std::string_view kMissingTombstone = "missing tombstone column";
inline constexpr std::string_view kTombstoneType = "tombstone column has wrong array type";
inline constexpr std::string_view kMissingLsn = "missing lsn column";
inline constexpr std::string_view kLsnType = "lsn column has wrong array type";
inline constexpr std::string_view kMissingSchemaVersion = "missing __schema_version column";
inline constexpr std::string_view kSchemaVersionType =
    "__schema_version column has wrong array type";
inline constexpr std::string_view kNullNodeId = "node_id may not be null";
inline constexpr std::string_view kNodeIdWidth = "node_id row length != 16";
inline constexpr std::string_view kNotSorted =
    "node SST rows must be sorted by node_id ascending; observed {} after {} at row {}";
inline constexpr std::string_view kParquetWrite = "parquet write: {}";
inline constexpr std::string_view kParquetClose = "parquet close: {}";
inline constexpr std::string_view kSpoolSync = "node SST spool sync: {}";          // Io
inline constexpr std::string_view kSpoolMetadata = "node SST spool metadata: {}";  // Io
inline constexpr std::string_view kEmptySpool = "parquet close produced an empty node SST spool";
inline constexpr std::string_view kSpoolMmap = "node SST spool mmap: {}";  // Io
inline constexpr std::string_view kMmapLength =
    "node SST mmap length disagrees with spool metadata";
inline constexpr std::string_view kStatsOpen = "parquet open for stats: {}";
// Batch builder.
inline constexpr std::string_view kTypeMismatch =
    "property '{}' value {} does not match declared type {}";
inline constexpr std::string_view kInt32Range = "property '{}' i64={} does not fit Int32";
inline constexpr std::string_view kFloat32Overflow = "property '{}' f64={} overflows Float32";
inline constexpr std::string_view kDateRange = "property '{}' date i64={} does not fit i32";
inline constexpr std::string_view kFloatVectorDim =
    "property '{}' float vector dim={} != declared {}";
inline constexpr std::string_view kInt8VectorDim =
    "property '{}' int8 vector dim={} != declared {}";
inline constexpr std::string_view kVectorForInt8Dim =
    "property '{}' vector dim={} != declared int8 vector {}";
inline constexpr std::string_view kInt8Append = "int8 vector append for '{}': {}";
inline constexpr std::string_view kJsonEncode = "json encode for '{}': {}";
inline constexpr std::string_view kOverflowEncode = "overflow encode: {}";
inline constexpr std::string_view kNodeIdAppend = "node_id append: {}";
inline constexpr std::string_view kBatchBuild = "node batch build: {}";
}  // namespace node_sst_msg

}  // namespace tavrin
