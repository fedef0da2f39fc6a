// An in-memory SnapshotReads for executor tests: nodes in insertion order,
// edge counts per type, and a count of the reads made.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "storage/read/snapshot_reads.h"

namespace tavrin::exec_test {

// Answers storage reads by walking a plain vector of nodes from front to back, so results come out
// in the order of the add() calls and a single-node lookup returns the first match. Tests fill
// nodes and edge_counts first, run a plan against the object, then inspect the counters and
// recorded requests. Property lookups, single or batched, all end in matching(), while the two
// batched forms that return node lists share multi(). The override bodies build no error
// themselves: a miss is an empty optional, a null pointer, an empty list or a zero count.
class FakeSnapshot : public SnapshotReads {
 public:
  std::vector<NodeView> nodes;
  std::map<std::string, uint64_t> edge_counts;
  // Counts passes over the stored data, not calls: a batched property request for three strings
  // adds 3 here but one entry to batches. Listing the edge types adds nothing.
  uint64_t reads = 0;
  uint64_t scans = 0;
  // Raised by count_nodes() alone; counting edges shows up only in reads.
  uint64_t count_calls = 0;
  std::vector<std::vector<std::string>> batches;  // the strings of every batched request
  std::vector<Value> single_lookups;              // the values of every single lookup
  // When set, batched answers drop their last entry (a misaligned answer).
  bool drop_last_batch_entry = false;

  // The number becomes the last byte of an otherwise zero id, so ids sort by n. Nothing rejects a
  // repeated n; a lookup by id then finds the node added first. The returned reference points into
  // the vector, so a later add() may invalidate it.
  NodeView& add(uint8_t n, std::vector<std::string> labels, ValueMap props = {}) {
    NodeView v;
    NodeId::Bytes b{};
    b[15] = n;
    v.id = NodeId(b);
    v.labels = std::move(labels);
    v.properties = std::move(props);
    nodes.push_back(std::move(v));
    return nodes.back();
  }

  // The last parameter is ignored, so a returned node carries its full property map whatever was
  // asked for. A missing label and an empty one both select every node that passes the predicates.
  StorageResult<std::vector<NodeView>> scan_label(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>&) override {
    ++reads;
    ++scans;
    std::vector<NodeView> out;
    for (const auto& n : nodes) {
      if (label && !has_label(n, *label)) continue;
      if (!all_predicates_match(&n.properties, predicates)) continue;
      out.push_back(n);
    }
    return out;
  }
  StorageResult<std::optional<NodeView>> lookup_node(std::string_view label,
                                                     const NodeId& id) override {
    ++reads;
    for (const auto& n : nodes) {
      if (n.id == id && has_label(n, label)) return std::optional<NodeView>(n);
    }
    return std::optional<NodeView>();
  }
  StorageResult<std::optional<NodeView>> lookup_node_by_id(const NodeId& id) override {
    ++reads;
    for (const auto& n : nodes) {
      if (n.id == id) return std::optional<NodeView>(n);
    }
    return std::optional<NodeView>();
  }
  // Answers line up with ids, with a null pointer for an id that is absent or lacks the label.
  // Each id costs one read through lookup_node(), whose result can be dereferenced unchecked
  // because it always holds a value. These requests are not recorded in batches, and
  // drop_last_batch_entry does not shorten them.
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(std::string_view label,
                                                             std::span<const NodeId> ids) override {
    std::vector<NodeViewPtr> out;
    for (const auto& id : ids) {
      auto found = *lookup_node(label, id);
      out.push_back(found ? std::make_shared<const NodeView>(std::move(*found)) : nullptr);
    }
    return out;
  }
  StorageResult<uint64_t> count_nodes(std::optional<std::string_view> label) override {
    ++reads;
    ++count_calls;
    return static_cast<uint64_t>(std::count_if(nodes.begin(), nodes.end(), [&](const NodeView& n) {
      return !label || has_label(n, *label);
    }));
  }
  StorageResult<std::optional<NodeView>> lookup_node_by_property(std::string_view label,
                                                                 std::string_view property,
                                                                 const Value& value) override {
    // Recorded before the search, so a lookup that finds nothing is still visible to the test.
    single_lookups.push_back(value);
    auto all = matching(label, property, value);
    if (all.empty()) return std::optional<NodeView>();
    return std::optional<NodeView>(all.front());
  }
  StorageResult<std::vector<NodeView>> lookup_nodes_by_property(std::string_view label,
                                                                std::string_view property,
                                                                const Value& value) override {
    single_lookups.push_back(value);
    return matching(label, property, value);
  }
  StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property,
      std::span<const std::string> values) override {
    // Copies the strings, since the span only borrows them from the caller. Duplicates are kept
    // and each is searched again.
    batches.emplace_back(values.begin(), values.end());
    std::vector<std::optional<NodeView>> out;
    for (const auto& s : values) {
      auto all = matching(label, property, Value::str(s));
      out.push_back(all.empty() ? std::optional<NodeView>() : std::optional<NodeView>(all.front()));
    }
    // The emptiness test matters: pop_back() on an empty vector is undefined.
    if (drop_last_batch_entry && !out.empty()) out.pop_back();
    return out;
  }
  StorageResult<std::vector<std::optional<std::vector<NodeView>>>>
  batch_lookup_nodes_by_property_multi(std::string_view label, std::string_view property,
                                       std::span<const std::string> values) override {
    batches.emplace_back(values.begin(), values.end());
    return multi(label, property, values);
  }
  StorageResult<std::vector<std::optional<std::vector<NodeView>>>>
  batch_lookup_nodes_by_property_any_label(std::string_view property,
                                           std::span<const std::string> values) override {
    batches.emplace_back(values.begin(), values.end());
    // The empty label makes has_label() accept every node, which turns the labelled search into
    // one over all labels.
    return multi("", property, values);
  }
  StorageResult<std::vector<NodeView>> indexed_node_ids_by_property_tuple(
      std::string_view label, std::span<const std::string> properties,
      std::span<const Value> values) override {
    ++reads;
    std::vector<NodeView> out;
    for (const auto& n : nodes) {
      if (!has_label(n, label)) continue;
      bool all = true;
      // A node must match every pair, properties[i] with values[i], so values needs at least as
      // many entries as properties. With no properties, every node with the label matches.
      for (size_t i = 0; i < properties.size(); ++i) {
        auto it = n.properties.find(properties[i]);
        if (it == n.properties.end() || !(it->second.debug_string() == values[i].debug_string()))
          all = false;
      }
      if (all) out.push_back(n);
    }
    return out;
  }
  StorageResult<std::vector<std::string>> known_edge_types() override {
    std::vector<std::string> out;
    // Types come out in the map's sorted order, including one stored with a count of 0.
    for (const auto& [t, n] : edge_counts) out.push_back(t);
    return out;
  }
  StorageResult<uint64_t> count_edges_of_type(std::string_view edge_type) override {
    ++reads;
    auto it = edge_counts.find(std::string(edge_type));
    return it == edge_counts.end() ? 0 : it->second;
  }

 private:
  static bool has_label(const NodeView& n, std::string_view label) {
    return label.empty() || std::find(n.labels.begin(), n.labels.end(), label) != n.labels.end();
  }
  std::vector<NodeView> matching(std::string_view label, std::string_view property,
                                 const Value& value) {
    ++reads;
    std::vector<NodeView> out;
    for (const auto& n : nodes) {
      if (!has_label(n, label)) continue;
      auto it = n.properties.find(property);
      // Values are equal when their debug strings are, so the printed form decides a match.
      if (it != n.properties.end() && it->second.debug_string() == value.debug_string())
        out.push_back(n);
    }
    return out;
  }
  std::vector<std::optional<std::vector<NodeView>>> multi(std::string_view label,
                                                          std::string_view property,
                                                          std::span<const std::string> values) {
    std::vector<std::optional<std::vector<NodeView>>> out;
    for (const auto& s : values) {
      auto all = matching(label, property, Value::str(s));
      // A value without a match becomes nullopt rather than an empty list. With one node whose k
      // is "a", the values "missing", "a" give nullopt, then a list of one; with the drop flag set
      // only the nullopt remains, one answer for two values.
      if (all.empty()) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::move(all));
      }
    }
    if (drop_last_batch_entry && !out.empty()) out.pop_back();
    return out;
  }
};

}  // namespace tavrin::exec_test
