// The live partners of one node by edges of one type in one direction, as a
// strictly ascending list of ids (no properties, no LSNs): the leapfrog join
// intersects these lists, and expansion uses them when it needs neighbours
// only. The memtable and staged overlay merged with the adjacency or the
// edge SSTs, last write wins (edge_lookup.h).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "storage/read/adjacency.h"
#include "storage/read/snapshot.h"
#include "storage/storage_error.h"

namespace tavrin {

// `bypass_adjacency` reads the SSTs even when TAVRIN_ADJACENCY is on in
// `env` and the snapshot carries the adjacency cache; both routes give the
// same list. Errors of the bloom check, the reader and the adjacency build
// are returned unchanged.
StorageResult<std::vector<NodeId>> sorted_partners(const Snapshot& snapshot,
                                                   std::string_view edge_type, const NodeId& node,
                                                   EdgeDirection direction, bool bypass_adjacency,
                                                   const Env& env = process_env());

// sorted_partners(snapshot, edge_type, nodes[i], Out, bypass_adjacency, env)
// for each i, the memtable searched for all of them at once (its cache
// misses overlap). The first error ends the call.
StorageResult<std::vector<std::vector<NodeId>>> sorted_partners_out(const Snapshot& snapshot,
                                                                    std::string_view edge_type,
                                                                    std::span<const NodeId> nodes,
                                                                    bool bypass_adjacency,
                                                                    const Env& env = process_env());

}  // namespace tavrin
