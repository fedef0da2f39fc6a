// The members of every label of one node SST's label index, decoded once
// and kept in the shared cache (the property side-car kind, under its
// budget, keyed by the label index's path). The object is immutable, so an
// entry never goes stale: a commit, flush or compaction that changes which
// nodes carry a label writes the memtable or new SSTs with new label
// indexes, and the cache registry drops the path once no manifest names it.
// Expansion checks the labels of its targets here instead of reading label
// index pages per batch of targets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/node_id.h"
#include "storage/cache/cache.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"

namespace tavrin {

class Snapshot;

// Ids of one label, in an open-addressing table (a power of two of slots,
// at most half full; the all-zero id marks an empty slot and is held apart).
class NodeIdMembers {
 public:
  explicit NodeIdMembers(std::span<const NodeId> ids);
  bool contains(const NodeId& id) const;
  uint64_t size() const { return count_; }
  uint64_t heap_bytes() const { return slots_.size() * sizeof(NodeId); }

 private:
  std::vector<NodeId> slots_;
  uint64_t mask_ = 0;
  uint64_t count_ = 0;
  bool has_zero_ = false;
};

class LabelMembers final : public CacheValue {
 public:
  // (label id, its member ids) for every label of the index.
  explicit LabelMembers(std::vector<std::pair<uint32_t, std::vector<NodeId>>> labels);
  // Whether `id` carries `label` (false for a label the index lacks).
  bool contains(uint32_t label, const NodeId& id) const;
  uint64_t value_weight() const override { return weight_; }

 private:
  std::vector<std::pair<uint32_t, NodeIdMembers>> labels_;
  uint64_t weight_ = 0;
};

// The bytes a decoded index of `postings` memberships may take, for the
// budget check made before decoding.
uint64_t label_members_weight(uint64_t postings);

// The members of `sst`'s label index from the shared cache, decoded and
// offered to it on a miss. Null when the snapshot has no shared cache or the
// decoded index would not fit the side-car budget: the caller then reads the
// label index as before. Errors are the label index reader's.
StorageResult<std::shared_ptr<const LabelMembers>> cached_label_members(const Snapshot& snapshot,
                                                                        const SstDescriptor& sst);

}  // namespace tavrin
