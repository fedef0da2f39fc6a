// Node counts from SST metadata: the node SSTs of a manifest in reading
// order, the pushdown list of node SSTs that can each be taken as the only
// holder of their nodes, the exact live-node count those lists prove from the
// descriptors' statistics alone, and the label names a read view knows.
//
// Descriptor statistics come from a stored manifest and are untrusted: every
// inconsistency (tombstones above the rows, per-label counts that disagree
// with the label index's totals or the label dictionary, an overflow) makes
// the count answer nothing, so the caller counts by scanning instead. Nothing
// here fails or reads an object.
//
// All functions are pure reads of their arguments; any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/label_dict.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable/memtable.h"

namespace tavrin {

// What a read view holds that these answers depend on. Everything is
// borrowed and must outlive the call; `staged` is null when the view does
// not include a staged batch. `labels` is the view's label dictionary (it
// may have grown past the manifest's).
struct NodeMetadataSources {
  const ManifestView& manifest;
  const LabelDict& labels;
  const Memtable& memtable;
  const Memtable* staged = nullptr;
};

// Positions in manifest().ssts of every node SST, ascending: the order in
// which merging and index reads visit them.
std::vector<SstPosition> node_sst_positions(const ManifestView& manifest);

// The node SSTs that have rows, ascending by min_key, when no node write is
// in memory (memtable or staged batch) and no two of their key ranges meet
// (touching ranges count as meeting), so each node id lives in at most one of
// them and their rows are final. nullopt otherwise, or when some range is
// inverted. An empty list is an answer.
std::optional<std::vector<SstPosition>> disjoint_node_ssts(const NodeMetadataSources& sources);

// The exact number of live nodes carrying `label` (of all nodes without one),
// from the descriptors of disjoint_node_ssts: rows minus tombstones, split by
// label through a label index's per-label counts, or by the SST's scope when
// it has no label index. nullopt when the statistics cannot prove the count.
std::optional<uint64_t> count_nodes_from_metadata(const NodeMetadataSources& sources,
                                                  std::optional<std::string_view> label);

// The label names the view knows, ascending, each once: the schema's labels,
// the label dictionary's names and the non-empty scopes of the node SSTs.
std::vector<std::string> sorted_label_names(const NodeMetadataSources& sources);

// Live node counts proven by metadata for seeding a count cache.
struct MetadataNodeCounts {
  uint64_t total = 0;
  // Only labels with at least one live node.
  std::unordered_map<std::string, uint64_t> labels;
};

// The total and every known label's count (labels of count 0 left out), or
// nullopt as soon as one of them is not proven.
std::optional<MetadataNodeCounts> node_counts_from_metadata(const NodeMetadataSources& sources);

}  // namespace tavrin
