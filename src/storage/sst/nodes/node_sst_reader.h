// Reads of node SSTs (node_sst_schema.h) held whole in memory: the footer
// check against the declared schema, row-group pruning by node-id
// statistics, projections, reads by row ordinal and by node id, point
// lookups and row decoding.
//
// Every Parquet failure is StorageError Invariant with the operation's
// prefix; a file whose schema differs from the declared one is Corrupted at
// "<in-memory>". Arrow types appear only as forward declarations here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/shared_bytes.h"
#include "core/value.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/manifest/schema.h"
#include "storage/object_store/object_store.h"
#include "storage/sst/predicates.h"
#include "storage/storage_error.h"

namespace arrow {
class Array;
class BooleanArray;
class RecordBatch;
class Schema;
}  // namespace arrow

namespace tavrin {

inline constexpr std::string_view kInMemoryLocation = "<in-memory>";

namespace node_read_msg {
inline constexpr std::string_view kParquetOpen = "parquet open: {}";
inline constexpr std::string_view kColumnCount = "node SST has {} columns, expected {}";
inline constexpr std::string_view kColumnMismatch = "node SST column mismatch: got {}, want {}";
inline constexpr std::string_view kNodeIdNotInSchema = "node_id column not in parquet schema";
// Corrupted: the row group, then the manifest's key range of the SST.
inline constexpr std::string_view kOutsideKeyRange =
    "node SST row group {} holds node ids outside manifest key range {} to {}";
inline constexpr std::string_view kMetadataReuse = "parquet metadata reuse: {}";
inline constexpr std::string_view kBuild = "parquet build: {}";
inline constexpr std::string_view kRead = "parquet read: {}";
inline constexpr std::string_view kSplitTooMany =
    "row-group split: decoded more rows than the footer declares";
inline constexpr std::string_view kSplitTooFew =
    "row-group split: decoded fewer rows than the footer declares";
inline constexpr std::string_view kOrdinalBeyond = "node locator row ordinal exceeds SST";
inline constexpr std::string_view kOrdinalBuild = "parquet ordinal batch build: {}";
inline constexpr std::string_view kOrdinalRead = "parquet ordinal batch read: {}";
inline constexpr std::string_view kSparseBuild = "parquet sparse batch build: {}";
inline constexpr std::string_view kSparseRead = "parquet sparse batch read: {}";
inline constexpr std::string_view kSparseType =
    "node_id sparse predicate expected FixedSizeBinary(16)";
inline constexpr std::string_view kNodeIdMissing = "node_id column missing";
inline constexpr std::string_view kNodeIdWidth = "node_id row length != 16";
inline constexpr std::string_view kTombstoneMissing = "tombstone column missing";
inline constexpr std::string_view kLsnMissing = "lsn column missing";
inline constexpr std::string_view kMissingColumn = "missing column {}";
inline constexpr std::string_view kOverflowMissing = "__overflow_json column missing";
inline constexpr std::string_view kSchemaVersionMissing = "__schema_version column missing";
inline constexpr std::string_view kOverflowNotObject = "__overflow_json is not a JSON object";
// property_value_from_array
inline constexpr std::string_view kExpectedBoolean = "expected BooleanArray";
inline constexpr std::string_view kExpectedInt32 = "expected Int32Array";
inline constexpr std::string_view kExpectedInt64 = "expected Int64Array";
inline constexpr std::string_view kExpectedFloat32 = "expected Float32Array";
inline constexpr std::string_view kExpectedFloat64 = "expected Float64Array";
inline constexpr std::string_view kExpectedString = "expected StringArray";
inline constexpr std::string_view kExpectedLargeString = "expected LargeStringArray";
inline constexpr std::string_view kExpectedBinary = "expected BinaryArray";
inline constexpr std::string_view kExpectedDate32 = "expected Date32Array";
inline constexpr std::string_view kExpectedTimestamp = "expected TimestampMicrosecondArray";
inline constexpr std::string_view kExpectedFixedSizeList = "expected FixedSizeListArray";
inline constexpr std::string_view kExpectedInnerFloat32 = "expected inner Float32Array";
inline constexpr std::string_view kFloatVectorDim = "FloatVector dim mismatch: expected {}, got {}";
inline constexpr std::string_view kExpectedFixedSizeBinary = "expected FixedSizeBinaryArray";
inline constexpr std::string_view kInt8Width =
    "Int8Vector byte width mismatch: expected {}, got {}";
inline constexpr std::string_view kExpectedJsonString = "expected StringArray for Json";
// Ranged reads (Corrupted at the object's path unless noted).
inline constexpr std::string_view kHeadLocation =
    "node SST HEAD returned metadata for unexpected location {}";
inline constexpr std::string_view kHeadSize =
    "node SST object size {} differs from descriptor size {}";
inline constexpr std::string_view kLimitedOpen = "parquet limited open async {}: {}";  // Invariant
inline constexpr std::string_view kStreamSchema =
    "node SST schema does not match the declared node schema";
inline constexpr std::string_view kLimitedBuild =
    "parquet limited build async {}: {}";                                            // Invariant
inline constexpr std::string_view kRangedRowGroup = "parquet ranged row group: {}";  // Invariant
// Invariant: the row group asked for, then the SST's count of them.
inline constexpr std::string_view kRowGroupIndex = "node SST row group {} is not below {}";
// Reads of an object by ranges name it: its path, then the reader's error
// (Invariant; Corrupted at the path for a page that failed its CRC).
inline constexpr std::string_view kAsyncMetadata = "parquet metadata async {}: {}";
inline constexpr std::string_view kAsyncOpen = "parquet open async {}: {}";
inline constexpr std::string_view kAsyncBuild = "parquet build async {}: {}";
inline constexpr std::string_view kAsyncCollect = "parquet stream collect async {}: {}";
inline constexpr std::string_view kOrdinalAsyncOpen = "parquet ordinal open async {}: {}";
inline constexpr std::string_view kOrdinalAsyncBuild = "parquet ordinal build async {}: {}";
inline constexpr std::string_view kOrdinalAsyncCollect = "parquet ordinal collect async {}: {}";
}  // namespace node_read_msg

// The failure texts of a read's three steps: opening the reader over the
// object, building the stream of the selection, collecting its batches. A
// text with two placeholders names the object's path before the reader's
// error; one with a single placeholder, the error alone.
struct NodeSstStepTexts {
  std::string_view open;
  std::string_view build;
  std::string_view read;
};
// The texts of one kind of read: for an object held whole, and for one read
// by ranges.
struct NodeSstReadTexts {
  NodeSstStepTexts whole;
  NodeSstStepTexts ranged;
};
inline constexpr NodeSstReadTexts kRowGroupTexts{
    {node_read_msg::kMetadataReuse, node_read_msg::kBuild, node_read_msg::kRead},
    {node_read_msg::kAsyncOpen, node_read_msg::kAsyncBuild, node_read_msg::kAsyncCollect}};
inline constexpr NodeSstReadTexts kSparseTexts{
    {node_read_msg::kMetadataReuse, node_read_msg::kSparseBuild, node_read_msg::kSparseRead},
    {node_read_msg::kAsyncOpen, node_read_msg::kAsyncBuild, node_read_msg::kAsyncCollect}};
inline constexpr NodeSstReadTexts kOrdinalTexts{
    {node_read_msg::kMetadataReuse, node_read_msg::kOrdinalBuild, node_read_msg::kOrdinalRead},
    {node_read_msg::kOrdinalAsyncOpen, node_read_msg::kOrdinalAsyncBuild,
     node_read_msg::kOrdinalAsyncCollect}};

using RecordBatchList = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Where a read finds a node SST's bytes: whole in memory, or by byte ranges
// through a pinned source (and so through the range cache). Readers take
// either; failures of a ranged read keep their own StorageError.
class NodeSstBytes {
 public:
  NodeSstBytes(SharedBytes whole) : whole_(std::move(whole)) {}  // NOLINT: implicit
  explicit NodeSstBytes(std::shared_ptr<PinnedObjectRangeSource> ranged)
      : ranged_(std::move(ranged)) {}

  bool ranged() const { return ranged_ != nullptr; }
  const SharedBytes& whole() const { return whole_; }
  const std::shared_ptr<PinnedObjectRangeSource>& source() const { return ranged_; }
  // The location errors name: the object's path, or "<in-memory>".
  std::string location() const;

 private:
  SharedBytes whole_;
  std::shared_ptr<PinnedObjectRangeSource> ranged_;
};

// The decoded footer of one node SST, shared by reference count and reused
// by every read of that SST.
class NodeSstMetadata {
 public:
  struct Impl;
  explicit NodeSstMetadata(std::unique_ptr<Impl> impl);
  ~NodeSstMetadata();
  NodeSstMetadata(const NodeSstMetadata&) = delete;
  NodeSstMetadata& operator=(const NodeSstMetadata&) = delete;

  int num_row_groups() const;
  uint64_t row_group_rows(int row_group) const;
  uint64_t num_rows() const;
  // The Arrow schema the file embeds.
  const std::shared_ptr<arrow::Schema>& arrow_schema() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using NodeSstMetadataPtr = std::shared_ptr<const NodeSstMetadata>;

// Decodes the footer and checks the embedded schema against
// node_sst_arrow_schema(properties): field count, then each field's name,
// type, nullability and metadata (Corrupted at the object's location). An
// undecodable footer is Invariant "parquet open: {}" for an object held
// whole, `ranged_failure` (path, error) for one read by ranges.
StorageResult<NodeSstMetadataPtr> open_node_sst_metadata(
    const NodeSstBytes& object, std::span<const PropertyDef> properties,
    std::string_view ranged_failure = node_read_msg::kAsyncOpen);
// The schema check of open_node_sst_metadata on a decoded footer, with the
// Corrupted error placed at `location`.
StorageResult<void> check_node_sst_columns(const NodeSstMetadata& metadata,
                                           std::span<const PropertyDef> properties,
                                           std::string_view location);
// The footer without the schema check; failures as open_node_sst_metadata.
StorageResult<NodeSstMetadataPtr> decode_node_sst_metadata(
    const NodeSstBytes& object, std::string_view ranged_failure = node_read_msg::kAsyncMetadata);
// Checks that the node_id statistics of every row group lie within
// [min_key, max_key], the range the manifest records for the SST (row groups
// without statistics pass). Corrupted at `location`, kOutsideKeyRange,
// otherwise: the object is not the one the manifest describes.
StorageResult<void> check_node_sst_key_range(const NodeSstMetadata& metadata, const NodeId& min_key,
                                             const NodeId& max_key, std::string_view location);

// Row groups that may hold one of `ids` (ascending): those whose node_id
// chunk lacks statistics, and those whose [min, max] brackets a wanted id.
StorageResult<std::vector<int>> row_groups_for_node_ids(const NodeSstMetadata& metadata,
                                                        std::span<const NodeId> ids);

// Leaf columns to decode. `all` reads every column.
struct NodeSstProjection {
  bool all = true;
  std::vector<int> leaves;
};

// Without `keep`, every column. With it: node_id, tombstone, lsn,
// __schema_version, __labels, the typed column of every kept or predicated
// property that has one, and __overflow_json whenever a kept or predicated
// property has no typed column (its values live there).
NodeSstProjection node_sst_projection_mask(const NodeSstMetadata& metadata,
                                           std::span<const PropertyDef> properties,
                                           std::span<const PropertyPredicate> predicates,
                                           const std::optional<std::vector<std::string>>& keep);

// The batches of the selected row groups (ascending indexes), projected. A
// failed step is Invariant with its text of `texts`; a page that failed its
// CRC is Corrupted at the object's location; a failed range read keeps its
// own error.
StorageResult<RecordBatchList> read_node_sst_row_groups(
    const NodeSstMetadata& metadata, const NodeSstBytes& object, std::span<const int> selection,
    const NodeSstProjection& projection = {}, const NodeSstReadTexts& texts = kRowGroupTexts);
// Hands the batches of the selected row groups (ascending indexes),
// projected and of at most `batch_rows` rows each, to `each` one at a time as
// they are decoded; stops early when `each` answers false or fails (its
// error is returned). Read failures as read_node_sst_row_groups.
using NodeSstBatchFn =
    std::function<StorageResult<bool>(const std::shared_ptr<arrow::RecordBatch>&)>;
StorageResult<void> for_each_node_sst_batch(const NodeSstMetadata& metadata,
                                            const NodeSstBytes& object,
                                            std::span<const int> selection,
                                            const NodeSstProjection& projection,
                                            const NodeSstReadTexts& texts, int64_t batch_rows,
                                            const NodeSstBatchFn& each);
// Cuts the batches of a selection into one list per selected row group by
// the row counts of the footer (groups of 0 rows are skipped).
StorageResult<std::vector<RecordBatchList>> decode_row_groups_checked(
    std::span<const int> selection, const NodeSstMetadata& metadata,
    const RecordBatchList& batches);

// Every batch of the SST, projected.
StorageResult<RecordBatchList> read_node_sst_batches(const NodeSstMetadata& metadata,
                                                     const NodeSstBytes& object,
                                                     const NodeSstProjection& projection = {});

// A Parquet row selection: alternating runs to skip and to select.
struct RowSelector {
  uint64_t rows = 0;
  bool skip = false;
  bool operator==(const RowSelector&) const = default;
};
// Ordinals sorted and deduplicated as runs; an ordinal at or beyond
// `row_count` fails (kOrdinalBeyond).
StorageResult<std::vector<RowSelector>> row_selection_for_ordinals(uint64_t row_count,
                                                                   std::vector<uint64_t> ordinals);
// Batches holding exactly the rows of `ordinals`, each once, ascending, of
// the projected columns. Each column decodes only its data pages that hold a
// selected row (located by the file's page index); a file without a usable
// page index, or whose pages disagree with it, is decoded by whole row
// groups. Memory is bounded by the ordinals asked for and the decoded rows,
// never by the row counts the footer claims.
StorageResult<RecordBatchList> read_node_sst_rows_by_ordinal(
    const NodeSstMetadata& metadata, const NodeSstBytes& object, std::vector<uint64_t> ordinals,
    const NodeSstProjection& projection = {});

// The filter the sparse read applies: rows whose node id is wanted.
class NodeIdSparsePredicate {
 public:
  explicit NodeIdSparsePredicate(std::span<const NodeId> wanted);
  // One valid boolean per row of `batch`, whose first column must be the
  // node-id column (else Invariant kSparseType).
  StorageResult<std::shared_ptr<arrow::BooleanArray>> evaluate(
      const arrow::RecordBatch& batch) const;

 private:
  std::unordered_set<NodeId> wanted_;
};

// Batches of the rows whose node id is in `ids` (in file order), of the
// projected columns, among the row groups `groups` (all whose statistics
// bracket a wanted id when absent). The node-id column is decoded first;
// the other columns then only in the pages that hold a wanted row, as by
// read_node_sst_rows_by_ordinal.
StorageResult<RecordBatchList> read_node_sst_sparse_batch(
    const NodeSstMetadata& metadata, const NodeSstBytes& object, std::span<const NodeId> ids,
    std::optional<std::span<const int>> groups = std::nullopt,
    const NodeSstProjection& projection = {});

// One node row as a read returns it.
struct SstNodeRow {
  enum class State : uint8_t { NotFound, Tombstone, Node };
  State state = State::NotFound;
  uint64_t lsn = 0;
  std::vector<std::string> labels;  // names, sorted and deduplicated
  ValueMap properties;
  uint64_t schema_version = 0;
};

// Finds `id` in decoded batches: typed columns first, then __overflow_json
// entries (which replace typed values of the same name). Labels are the
// row's label ids mapped through `labels` (unknown ids dropped); a row
// without any gives `requested_label` alone (nothing when it is empty).
StorageResult<SstNodeRow> decode_node_row(const RecordBatchList& batches, const NodeId& id,
                                          std::span<const PropertyDef> properties,
                                          std::string_view requested_label,
                                          const LabelDict& labels);

// Point lookup: decodes only the row groups whose statistics bracket `id`.
StorageResult<SstNodeRow> read_node_from_sst(const SharedBytes& object, const NodeId& id,
                                             std::span<const PropertyDef> properties,
                                             std::string_view requested_label,
                                             const LabelDict& labels);

// HEADs the node SST at `path` and opens a pinned range source on it. The
// store's answer must name `path` and give `descriptor_size` (Corrupted at
// the path otherwise); store failures are ObjectStore errors.
StorageResult<std::shared_ptr<PinnedObjectRangeSource>> fetch_node_sst_object(
    const ObjectStoreHandle& store, const ObjectPath& path, uint64_t descriptor_size);

// A node SST read by byte ranges, one row group at a time, through the range
// cache. The footer is read once when the stream opens.
class NodeSstStream {
 public:
  // Fetches the object, opens the Parquet reader over it (kLimitedOpen),
  // checks the embedded schema (Corrupted kStreamSchema at the path) and
  // prepares the projection of node_sst_projection_mask.
  static StorageResult<NodeSstStream> open(const ObjectStoreHandle& store, const ObjectPath& path,
                                           uint64_t descriptor_size,
                                           std::span<const PropertyDef> properties,
                                           std::span<const PropertyPredicate> predicates,
                                           const std::optional<std::vector<std::string>>& keep);

  NodeSstStream(NodeSstStream&&) noexcept;
  NodeSstStream& operator=(NodeSstStream&&) noexcept;
  ~NodeSstStream();

  // The next row group's batches, or nullopt after the last. A failed range
  // read is returned as its own StorageError, a page that failed its CRC as
  // Corrupted; other faults Invariant `read_failure` (one placeholder: the
  // reader's error).
  StorageResult<std::optional<RecordBatchList>> next_row_group(
      std::string_view read_failure = node_read_msg::kRangedRowGroup);

  // The batches of row group `row_group`, failing as next_row_group does
  // (Invariant kRowGroupIndex for an index out of range). Safe to call from
  // several threads at once, each call on a reader of its own; the stream
  // must outlive the calls. Independent of next_row_group's position.
  StorageResult<RecordBatchList> read_row_group(
      int row_group, std::string_view read_failure = node_read_msg::kRangedRowGroup) const;

  const NodeSstMetadata& metadata() const;

 private:
  struct Impl;
  explicit NodeSstStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The value of one cell of a typed column; nullopt for a null cell.
StorageResult<std::optional<Value>> property_value_from_array(const arrow::Array& array,
                                                              int64_t row, const DataType& type);

}  // namespace tavrin
