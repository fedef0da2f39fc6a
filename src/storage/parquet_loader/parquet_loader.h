// Parquet bulk loader: turns one local Parquet file into staged upserts of a
// writer session, one upsert per row, every node with one label or every
// edge with one edge type. Rows become durable only through commit_batch;
// the loader commits by itself at record-batch ends once `commit_every`
// rows have accumulated, and leaves the rows after its last commit staged
// for the caller.
//
// Columns: "node_id" (nodes) or "src" and "dst" (edges), the first column of
// that name in schema order, of Arrow type FixedSizeBinary(16), holding the
// 16 bytes of a NodeId. Every other column is a property named after the
// column ("lsn" and "tombstone" are refused). Null cells add no property.
// Cells convert as follows; any other type fails at its first non-null cell:
//   Boolean                               -> Bool
//   Int8..Int64, UInt8..UInt32            -> I64 (sign- / zero-extended)
//   Float32, Float64                      -> F64
//   Timestamp(us, any zone), Date32       -> I64 (the stored number)
//   Binary, LargeBinary                   -> Bytes
//   Utf8, LargeUtf8                       -> Str
//   FixedSizeList<Float32>(n)             -> Vec (n components)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/ingest/writer_session.h"
#include "storage/storage_error.h"

namespace tavrin {

// The loader's own failures, each a fault of its input: OpenFile an Io
// StorageError (with the system's error number where there is one), the
// others Precondition StorageErrors; the message is the template of
// kParquetLoadTexts filled with the arguments named.
enum class ParquetLoadFault : uint8_t {
  OpenFile,              // path, operating-system error text
  OpenReader,            // reader error text
  BuildReader,           // reader error text
  ReadBatch,             // reader error text
  MissingIdColumn,       // column name
  IdColumnNotFixed,      // column name, Arrow type
  IdColumnWidth,         // column name, width
  ReservedColumn,        // column name
  NullNodeId,            // row within its record batch
  NullEdgeEndpoint,      // row within its record batch
  VecElementNotFloat32,  // column name, element Arrow type
  UnsupportedType,       // column name, Arrow type
};

inline constexpr std::string_view kParquetLoadTexts[] = {
    "open parquet file {}: {}",
    "open parquet reader: {}",
    "build parquet reader: {}",
    "read parquet batch: {}",
    "parquet schema is missing required '{}' column",
    "'{}' column must be FixedSizeBinary(16), got {}",
    "'{}' FixedSizeBinary width must be 16, got {}",
    "parquet column '{}' collides with engine-managed column",
    "row {}: 'node_id' is null; null ids are not allowed",
    "row {}: edge 'src'/'dst' endpoints must be non-null",
    "column '{}' FixedSizeList element must be Float32, got {}",
    "column '{}': unsupported Arrow type {}",
};

inline std::string_view parquet_load_text(ParquetLoadFault f) {
  return kParquetLoadTexts[static_cast<size_t>(f)];
}

// The reasons the loader puts in the last argument of OpenFile, OpenReader
// and ReadBatch where no system or reader text applies.
inline constexpr std::string_view kParquetPathHasNul = "path contains a NUL byte";
// Row group index, its row count.
inline constexpr std::string_view kParquetRowGroupRows = "row group {} counts {} rows";
// Rows the row groups hold, rows the footer counts.
inline constexpr std::string_view kParquetFooterRows =
    "row groups hold {} rows, the footer counts {}";
// Rows read, rows the footer counts.
inline constexpr std::string_view kParquetRowsRead =
    "file ended after {} rows, the footer counts {}";
// Row group index, column path, values its pages count, values the footer
// counts for the column chunk.
inline constexpr std::string_view kParquetPageValues =
    "row group {} column '{}': the pages count {} values, the footer {}";
// Row group index, column path, values the footer counts for the column
// chunk, rows of the row group (a column without repetition holds one value
// per row).
inline constexpr std::string_view kParquetColumnRows =
    "row group {} column '{}' counts {} values for {} rows";
// Path, the memory budget, the file's size.
inline constexpr std::string_view kParquetMemoryBudget =
    "decoding {} would hold more than {} bytes at once, the most a file of {} bytes may take";

// Invariant text for a label dictionary that changed under a load (which
// holds exclusive access): label, id interned, id the rows were encoded with.
inline constexpr std::string_view kParquetLabelMoved =
    "label '{}' was interned as {} while its rows were encoded with {}";

// Rows per record batch: commit_every when 1 <= commit_every <= 8191, else 8192.
inline constexpr uint64_t kParquetLoadBatchRows = 8192;

// The memory that decoding one file may hold at once (its pages read and
// decompressed, dictionaries, the record batches read ahead): the larger of
// `memory_floor` and `memory_per_file_byte` times the file's size. A file
// that needs more (a page that decompresses to gigabytes, a dictionary value
// repeated into huge batches, a header declaring such sizes) fails with
// kParquetMemoryBudget before its allocation is made.
struct ParquetLoadLimits {
  uint64_t memory_floor = uint64_t{1} << 30;
  uint64_t memory_per_file_byte = 16;
};

// What a load did; `rows` is the count the call returns to the user.
struct ParquetLoadStats {
  uint64_t rows = 0;     // rows staged by this call, committed or not
  uint64_t commits = 0;  // commit_batch calls made by the loader
};

// Stages one node upsert per row of the file at `path` (a regular local file;
// a path holding a NUL byte, a FIFO or a device is refused),
// each with the single label `label` and schema_version 1, committing after
// every record batch that brings the rows since the last commit to at least
// `commit_every` (0: never commits). Returns the rows staged.
//
// Record batches are read, decoded, converted and encoded ahead on the
// process worker pool, several side by side (a bounded window of batches;
// the file is read by one task at a time, in file order), then staged in
// row order with one WriterSession::stage_encoded call per batch, so LSNs,
// staged bytes, commits and the first failing row are those of staging the
// rows one by one.
//
// Locking: calls the session's public operations one at a time and holds no
// lock of its own, so it may run inside a caller's hold that serialises
// writers, but never inside the session's own mutex. Pool tasks never touch
// the session.
//
// Errors end the call at once; nothing is undone: earlier commits stay, and
// rows staged since the last commit (the failing row excluded) stay staged.
// A footer whose row-group row counts are negative or do not add up to its
// file row count, a column chunk whose pages count other values than its
// footer, or a column without repetition whose values are not its row
// group's rows, fails before any row is staged; so does a file that would
// take more memory than `limits` allow while its pages are counted. A file
// that needs more while its batches are decoded fails after staging the
// rows before.
// Io or Precondition with a kParquetLoadTexts message for the loader's own
// faults (see ParquetLoadFault);
// the Core Type error of validate_storable for a value that cannot be stored
// (e.g. a NaN vector component, text that is not UTF-8); staging and
// commit_batch errors unchanged (a failed commit may poison the session).
StorageResult<ParquetLoadStats> load_parquet_nodes(WriterSession& session, std::string_view label,
                                                   const std::string& path,
                                                   uint64_t commit_every = 0,
                                                   const ParquetLoadLimits& limits = {});

// The same for edges: columns "src" and "dst" instead of "node_id", each row
// an upsert of the edge (`edge_type`, src, dst).
StorageResult<ParquetLoadStats> load_parquet_edges(WriterSession& session,
                                                   std::string_view edge_type,
                                                   const std::string& path,
                                                   uint64_t commit_every = 0,
                                                   const ParquetLoadLimits& limits = {});

}  // namespace tavrin
