// Shortest paths between bound ends: the grouped level search of the
// expansion engine (walker::execute_expand_shortest_grouped, declared in
// expand.h) and the search from both ends it uses for one target.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "query/exec/expand.h"

namespace tavrin {

// One result path: node, relationship, node, ... (empty without a path
// binding) and the relationships in path order.
struct FoundPath {
  RuntimeValue::List path_elements;
  RuntimeValue::List rels;
};

// The node value of the first row binding `target` to the node `id`.
std::optional<NodeValue> find_bound_node_value(const Rows& rows, std::string_view target,
                                               const NodeId& id);

// One shortest path from `source` to `target` (distinct) of at most `max`
// relationships, searching from both ends and widening the smaller frontier
// (the forward one on ties). `rels` is always filled; `path_elements` only
// with `with_path`, the ends taken from the given values.
QueryResult<std::optional<FoundPath>> bidirectional_shortest_path(
    const std::optional<RuntimeValue>& source_value, const std::optional<NodeValue>& target_value,
    SnapshotReads& snapshot, std::span<const std::string> types, const NodeId& source,
    const NodeId& target, uint32_t max, bool with_path, uint8_t dir, int rel_mode);

}  // namespace tavrin
