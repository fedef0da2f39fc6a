// The per-source edge fetch of pattern expansion: for one node and one edge
// type, the edges in one direction or both, read by the mode the executor
// picks. Storage failures become query errors here (a storage Timeout the
// query Timeout, everything else, Cancelled included, a Storage error).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/node_id.h"
#include "storage/query_error.h"
#include "storage/read/edge_lookup.h"
#include "storage/read/snapshot.h"

namespace tavrin {

enum class ExpandDirection : uint8_t { Out = 0, In = 1, Both = 2 };

// What an Expand reads. Any other byte reads as Adjacency.
enum class ExpandFetch : uint8_t {
  // The adjacency (LSNs, no properties) when TAVRIN_ADJACENCY is on and the
  // snapshot carries the cache; otherwise as Partners.
  Adjacency = 0,
  // The full lookup through the SSTs: properties and LSNs.
  Edges = 1,
  // The sorted partner list, adjacency bypassed: no properties, LSN 0.
  Partners = 2,
};

// Out or In: that direction's rows, ascending by partner. Both: the Out rows,
// then the In rows without self-loops (the Out part already holds them).
// The first failing fetch ends the call.
QueryResult<std::vector<EdgeRow>> expand_edges(const Snapshot& snapshot, const NodeId& source,
                                               std::string_view edge_type,
                                               ExpandDirection direction, ExpandFetch fetch,
                                               const Env& env = process_env());

// The far ends of expand_edges(snapshot, source, edge_type, direction,
// Adjacency, env) in its order (the source itself for a self-loop), read
// without making a row per edge: for a hop that binds no relationship.
QueryResult<std::vector<NodeId>> expand_partners(const Snapshot& snapshot, const NodeId& source,
                                                 std::string_view edge_type,
                                                 ExpandDirection direction,
                                                 const Env& env = process_env());

// expand_partners(snapshot, sources[i], edge_type, direction, env) for each i;
// one pass over the memtable for an Out read. The first error ends the call.
QueryResult<std::vector<std::vector<NodeId>>> expand_partners_many(const Snapshot& snapshot,
                                                                   std::span<const NodeId> sources,
                                                                   std::string_view edge_type,
                                                                   ExpandDirection direction,
                                                                   const Env& env = process_env());

}  // namespace tavrin
