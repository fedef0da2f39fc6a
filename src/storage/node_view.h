// NodeView: what a node read returns: the node's id, its label names, the
// LSN of the winning write, the schema version of that write and its
// properties.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/value.h"
#include "core/write_record.h"
#include "storage/storage_error.h"

namespace tavrin {

struct NodeView {
  NodeId id;
  std::vector<std::string> labels;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
  ValueMap properties;

  bool operator==(const NodeView&) const = default;
};

// A view shared by the caches and the answers that hold it; never changed
// once built, so a cache hit hands out the pointer, not a copy. Null in an
// answer list means "no such node".
using NodeViewPtr = std::shared_ptr<const NodeView>;

// Invariant text of a node write naming a label id outside the label
// dictionary: node id, label id.
inline constexpr std::string_view kStagedUnknownLabel =
    "staged node {} references unknown label id {}";

// The view of node `id` as `record` (written at `lsn`) describes it, its
// label ids named through `labels`. Errors: Invariant kStagedUnknownLabel.
StorageResult<NodeView> node_view_from_record(const NodeId& id, uint64_t lsn,
                                              NodeWriteRecord record, const LabelDict& labels);

}  // namespace tavrin
