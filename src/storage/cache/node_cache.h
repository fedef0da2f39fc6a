// NodeCache: remembers the outcome of node lookups by id (the decoded node, or
// that it does not exist) for one snapshot version. One type serves the small
// cache inside every snapshot and the process-wide cache shared by all
// snapshots of all clients. Entries never go stale: a newer state comes with a
// new version stamp and so with new keys. Eviction removes the entries of the
// oldest versions first (then the oldest inserted); lookups do not reorder.
//
// The key binds the store identity as well as the namespace: two stores with
// the same namespace name in one process (two memory:// clients, two
// directories with the same ns) never see each other's entries; and the
// engine whose version it carries, since every engine numbers its versions
// from the same start.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "storage/node_view.h"

namespace tavrin {

struct NodeCacheKey {
  std::string label;
  std::shared_ptr<const std::string> namespace_prefix;  // the snapshot's prefix
  uint64_t store_id = 0;                                // store_identity() of the namespace's store
  uint64_t version = 0;                                 // the snapshot's version stamp
  NodeId id;
  // The process-unique identity of the engine whose version `version` is
  // (EngineState::id), 0 for a version taken from the manifest.
  uint64_t engine_id = 0;

  bool operator==(const NodeCacheKey& o) const;
};

struct NodeCacheKeyHash {
  size_t operator()(const NodeCacheKey& k) const;
};

struct NodeCacheCounters {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> inserts{0};
  std::atomic<uint64_t> evictions{0};
};

struct NodeCacheLookup {
  enum class Kind : uint8_t { Miss, Absent, Node } kind = Kind::Miss;
  std::optional<NodeView> node;  // Node: a copy (its id is the key's)
};

// A lookup that hands out the cached view itself instead of a copy.
struct NodeCacheSharedLookup {
  NodeCacheLookup::Kind kind = NodeCacheLookup::Kind::Miss;
  NodeViewPtr node;     // Node: the cached view (its id is the key's)
  uint64_t weight = 0;  // the entry's weight, for a move to another cache
};

class NodeCache {
 public:
  explicit NodeCache(uint64_t budget_bytes);
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // Bytes an entry is charged (saturating).
  static uint64_t entry_weight(const NodeCacheKey& key, const std::optional<NodeView>& node);
  static uint64_t entry_weight(const NodeCacheKey& key, const NodeView* node);  // null: absent
  // Bytes of one property value as the weight counts them.
  static uint64_t value_weight(const Value& v);

  NodeCacheLookup get(const NodeCacheKey& key);
  // One lookup per key, in order, under one lock; counters added once.
  std::vector<NodeCacheLookup> get_for_batch(const std::vector<NodeCacheKey>& keys);
  // `node` absent records that the node does not exist at that version. An
  // entry heavier than the budget is dropped without evicting anything.
  void insert(const NodeCacheKey& key, const std::optional<NodeView>& node);
  // The same without copies: a batch's lookups sharing the cached views, and
  // an insert of a view that other caches may hold too (null: absent).
  // `weight` 0 means compute it; pass the weight another cache charged for
  // the same key and view.
  std::vector<NodeCacheSharedLookup> get_shared_for_batch(const std::vector<NodeCacheKey>& keys);
  void insert_shared(const NodeCacheKey& key, NodeViewPtr node, uint64_t weight = 0);

  const NodeCacheCounters& counters() const { return *counters_; }
  std::shared_ptr<NodeCacheCounters> counters_handle() const { return counters_; }
  uint64_t used_bytes() const;
  uint64_t budget() const { return budget_; }
  size_t size() const;
  size_t bucket_count() const;  // the table's buckets, which eviction gives back
  uint64_t shrinks() const;     // how often the table gave buckets back

 private:
  struct Entry {
    NodeViewPtr node;  // null: absent
    uint64_t seq;
    uint64_t weight;
  };
  NodeCacheLookup lookup_locked(const NodeCacheKey& key) const;
  void insert_entry(const NodeCacheKey& key, NodeViewPtr node, uint64_t weight);

  std::shared_ptr<NodeCacheCounters> counters_;
  mutable std::mutex mutex_;
  std::unordered_map<NodeCacheKey, Entry, NodeCacheKeyHash> entries_;  // guarded by mutex_
  std::map<std::pair<uint64_t, uint64_t>, NodeCacheKey> order_;        // guarded by mutex_
  uint64_t next_seq_ = 0;                                              // guarded by mutex_
  uint64_t used_ = 0;                                                  // guarded by mutex_
  uint64_t shrinks_ = 0;                                               // guarded by mutex_
  const uint64_t budget_;
};

// The process-wide second level, built on first use from the node-cache
// budget of CacheBudgets; null when that budget is zero (TAVRIN_NODE_CACHE=0).
std::shared_ptr<NodeCache> global_node_cache();

}  // namespace tavrin
