// NodeView: what a node read returns: the node's id, its label names, the
// LSN of the winning write, the schema version of that write and its
// properties.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"

namespace tavrin {

struct NodeView {
  NodeId id;
  std::vector<std::string> labels;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
  ValueMap properties;

  bool operator==(const NodeView&) const = default;
};

}  // namespace tavrin
