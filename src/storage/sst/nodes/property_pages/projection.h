// Projected property reads through an opened NodePropertyReader: for one
// record batch of a node SST and a set of property names, the values those
// rows have, read from the pages that hold the batch's NodeIds instead of the
// SST's property columns; and the scrub that proves named properties
// readable by decoding every page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/sst/nodes/property_pages/reader.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
}

namespace tavrin {

// A live node as a projection returns it.
struct ProjectedNode {
  NodeId id;
  std::vector<std::string> labels;  // sorted, distinct
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
  ValueMap properties;  // the requested names the node has (Null for explicit nulls)
};

// One batch row: a tombstone (node absent) or a live node.
struct ProjectedNodeRow {
  NodeId id;
  uint64_t lsn = 0;
  std::optional<ProjectedNode> node;

  bool tombstone() const { return !node; }
};

struct NodePropertyProjection {
  std::vector<ProjectedNodeRow> rows;  // one per batch row, in batch order
  uint64_t pages_read = 0;
  uint64_t probe_bytes = 0;  // stored bytes of the pages read
  // Growth of the object identity's two read counters during the call.
  uint64_t counter_growth_first = 0;
  uint64_t counter_growth_second = 0;
};

struct NodePropertyScrub {
  uint64_t pages = 0;
  uint64_t bytes = 0;
  uint64_t counter_growth_first = 0;
  uint64_t counter_growth_second = 0;
};

// Projects `names` (duplicates allowed, counted against max_properties) for
// the rows of `batch`, a record batch of the reader's node SST whose first
// row has row ordinal `base_ordinal`. The batch needs "node_id"
// (FixedSizeBinary(16)), "tombstone" (Boolean), "lsn" and "__schema_version"
// (UInt64); "__labels" (List<UInt32>) is optional. Labels map through
// `labels`; a row without a known label gets `scope` when it is not empty.
//
// nullopt ("no rows") when the pages cannot answer for this batch: damaged,
// inconsistent or vanished pages, or cells whose ordinals say the batch is
// not the rows the pages describe. The caller then reads the node SST's own
// columns. Errors: Precondition for requests beyond max_query_rows,
// max_properties, max_name_bytes or max_index_query_bytes; Timeout,
// Cancelled and other store errors unchanged; Invariant when a row ordinal
// passes u64.
StorageResult<std::optional<NodePropertyProjection>> project_node_properties(
    const NodePropertyReader& reader, const arrow::RecordBatch& batch,
    std::span<const std::string> names, uint64_t base_ordinal, const LabelDict& labels,
    std::string_view scope);

// Reads and decodes every page of the named properties the object holds,
// keeping nothing. Every error is returned (nothing is filtered).
StorageResult<NodePropertyScrub> scrub_node_properties(const NodePropertyReader& reader,
                                                       std::span<const std::string> names);

}  // namespace tavrin
