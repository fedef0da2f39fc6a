// The node SST batch builder: pending node rows become one Arrow record
// batch of the node SST schema (node_sst_schema.h). Each row's write record
// is decoded once; labels go to the list column, each declared property to
// its typed column after a type check, every other property to the row's
// __overflow_json object. A tombstone gets an empty label list, nulls and
// schema version 0. The first failing row ends the build.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/node_id.h"
#include "core/write_record.h"
#include "storage/manifest/schema.h"
#include "storage/sst/nodes/node_sst_messages.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace tavrin {

// One row: `payload` is the node's NodeWriteRecord JSON, nullopt for a
// tombstone.
struct PendingNodeRow {
  std::optional<std::string> payload;
  NodeId node_id;
  uint64_t lsn = 0;
};

// One row whose record is already decoded (by a caller that hands the same
// decoded record to other consumers): `record` null for a tombstone. The
// record is only read, so other threads may read it at the same time.
struct DecodedNodeRow {
  const NodeWriteRecord* record = nullptr;
  NodeId node_id;
  uint64_t lsn = 0;
};

// One record batch of `rows` over `schema` (node_sst_arrow_schema of
// `properties`): tombstones get an empty label list, nulls and schema
// version 0; live rows their decoded record's labels, typed cells and an
// __overflow_json object of every undeclared property (null when none).
StorageResult<std::shared_ptr<arrow::RecordBatch>> build_node_sst_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDef> properties,
    std::span<const PendingNodeRow> rows);
// The same from decoded rows; the batch is the one the encoded rows give.
StorageResult<std::shared_ptr<arrow::RecordBatch>> build_decoded_node_sst_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDef> properties,
    std::span<const DecodedNodeRow> rows);

}  // namespace tavrin
