// Whole-namespace reads of one snapshot that the procedures list from: the
// edge types it knows and the ids of every live node.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "storage/read/snapshot.h"
#include "storage/storage_error.h"

namespace tavrin {

// Invariant details of all_live_node_ids for a node SST batch without the
// column, or with a node_id value that is not 16 bytes wide.
inline constexpr std::string_view kLiveIdsNodeIdMissing = "node_id column missing";
inline constexpr std::string_view kLiveIdsTombstoneMissing = "tombstone column missing";
inline constexpr std::string_view kLiveIdsLsnMissing = "lsn column missing";
inline constexpr std::string_view kLiveIdsNodeIdWidth = "node_id row length != 16";

// Every edge type the snapshot knows: declared in the schema, used by an
// edge key of the memtable or the staged batch (tombstones included), or the
// scope of a forward or inverse edge SST; ascending byte order, each once.
std::vector<std::string> edge_type_names(const Snapshot& snapshot);

// The ids of every live node, ascending: the staged batch, the memtable and
// every node SST folded by id, the highest LSN winning and, on equal LSNs,
// the entry met first (staged, memtable, then SSTs in manifest order). Node
// SSTs are read whole but only their node_id, tombstone and lsn columns are
// decoded. The query limits are tested before every SST's record batch:
// Cancelled or Timeout. Other failures: the reads' errors and the Invariant
// details above.
StorageResult<std::vector<NodeId>> all_live_node_ids(const Snapshot& snapshot);

}  // namespace tavrin
