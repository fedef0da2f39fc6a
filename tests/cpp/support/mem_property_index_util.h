// Test views of a MemPropertyIndex as plain ordered containers, and a check
// of its shape rules (key_count equals the number of keys, no empty set).
#pragma once

#include <map>
#include <set>
#include <string>

#include "storage/cache/engine_state.h"

namespace tavrin::testing {

using IndexContents = std::map<std::string, std::set<NodeId>>;

inline std::set<NodeId> nodes_under(const MemPropertyIndex& index, const std::string& key) {
  std::set<NodeId> out;
  if (const NodeIdSet* nodes = index.find(key)) {
    for (const auto& [id, unit] : *nodes) out.insert(id);
  }
  return out;
}

inline IndexContents contents(const MemPropertyIndex& index) {
  IndexContents out;
  for (const auto& [key, nodes] : index.keys) {
    auto& ids = out[key];
    for (const auto& [id, unit] : nodes) ids.insert(id);
  }
  return out;
}

inline bool well_formed(const MemPropertyIndex& index) {
  if (index.key_count != index.keys.size()) return false;
  for (const auto& [key, nodes] : index.keys)
    if (nodes.empty()) return false;
  return true;
}

}  // namespace tavrin::testing
