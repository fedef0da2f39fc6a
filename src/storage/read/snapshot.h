// Snapshot: the read view of one namespace taken per request. It fixes one
// manifest version (SSTs, side files, schema), the committed memtable and,
// for a writer, the staged batch; it carries the handles objects are read
// through (the store, the shared RAM caches, the shared node cache) and a few
// small caches that live as long as it does. Every node read of the storage
// engine goes through it; the merge rule of all of them: the write with the
// highest LSN wins, on equal LSNs the staged batch over the memtable over the
// node SSTs (in ascending manifest position), and a winning tombstone hides
// the node.
//
// Taking a snapshot is O(1) in the number of SSTs: the manifest view, the
// memtable and the staged overlay are shared, immutable values.
//
// Shared caches that are stamped with a memtable version (the node caches of
// the second level, counts, property maps) are used only by a snapshot of
// the committed state that holds the engine's pin: a snapshot that sees
// staged writes, or one built without the engine, neither reads them nor
// fills them. The node-cache key carries the store's identity and the
// engine's process-unique identity with the version, so no answer crosses
// sessions, stores or number spaces.
//
// Reads are synchronous and may run on any number of threads at once over
// one snapshot: every per-snapshot cache has its own mutex, held for one get
// or insert. Reads check the query limits of the calling thread
// (check_query_limits) before whole-object reads, between record batches of
// scans and before paged-index reads; a Cancelled or Timeout never turns
// into a fallback.
//
// Every object key read from the manifest goes through object_path_join; a
// key that could leave the namespace is refused (an Invariant error, which
// the side-file readers take as "this index cannot answer").
// An SST object that its manifest entry does not describe (a node SST whose
// row groups hold ids outside the entry's key range, an edge SST of another
// edge type or direction) is refused with Corrupted when a read opens it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env.h"
#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/cache/cache.h"
#include "storage/cache/engine_state.h"
#include "storage/cache/node_cache.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/manifest/manifest_view.h"
#include "storage/memtable/memtable.h"
#include "storage/node_view.h"
#include "storage/object_store/namespace_handle.h"
#include "storage/read/adjacency.h"
#include "storage/read/bounded_cache.h"
#include "storage/side_file.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/property_pages/reader.h"
#include "storage/sst/predicates.h"
#include "storage/storage_error.h"
#include "storage/unique_index/unique_index.h"

namespace tavrin {

// Corrupted detail of a whole-object read whose size differs from the
// manifest's record: size read, size recorded.
inline constexpr std::string_view kSstSizeMismatch =
    "SST object size {} disagrees with manifest size {}";
// Corrupted details of a side-car HEAD: the returned location; the size
// found, the size recorded.
inline constexpr std::string_view kSidecarUnexpectedPath =
    "sidecar HEAD returned metadata for unexpected path {}";
inline constexpr std::string_view kSidecarSizeMismatch =
    "sidecar object size {} differs from manifest size {}";

// A point lookup reads an SST of at least this many bytes by ranges.
inline constexpr uint64_t kRangedReadMinBytes = 16 * 1024 * 1024;
inline constexpr uint64_t kRowGroupCacheMaxEntries = 2;
inline constexpr uint64_t kEdgeReaderCacheMaxEntries = 32;
inline constexpr uint64_t kSidecarHeadCacheBytes = 65'536;
inline constexpr uint64_t kSidecarHeadCacheMaxEntries = 64;

// What a snapshot is made of. The session fills it under one hold of its
// writer mutex; tests and the maintenance paths may fill it themselves.
struct SnapshotSources {
  // `labels` absent: the manifest's label dictionary.
  SnapshotSources(NamespaceHandle ns, ManifestView manifest,
                  std::optional<LabelDict> labels = std::nullopt, ReadView memtable = nullptr,
                  ReadView staged = nullptr)
      : ns(std::move(ns)),
        manifest(std::move(manifest)),
        labels(labels ? std::move(*labels) : this->manifest.manifest().label_dict),
        memtable(std::move(memtable)),
        staged(std::move(staged)) {}

  NamespaceHandle ns;
  ManifestView manifest;
  // The label dictionary the memtable and staged records are read with (a
  // staged snapshot's holds the labels its staged writes introduced).
  LabelDict labels;
  ReadView memtable;  // null reads as empty
  ReadView staged;    // null: no staged batch
  // The engine's pin: present only for a snapshot of the committed state.
  std::optional<CachePin> pin;
  // Present only when the staged batch holds node writes.
  std::shared_ptr<UniqueIndex> unique_index;
  std::shared_ptr<SharedCache> shared_caches;
  // Used only together with a pin.
  std::shared_ptr<NodeCache> shared_node_cache;
  // The process-wide adjacency cache, when the session has one.
  std::shared_ptr<AdjacencyCache> adjacency;
};

class Snapshot {
 public:
  // Builds the snapshot and its empty per-snapshot caches, with budgets
  // read from `env` now (TAVRIN_SNAPSHOT_*_MAX_BYTES), as is the chunk size
  // of batched lookups (TAVRIN_BATCH_LOOKUP_CHUNK). Cannot fail.
  static std::shared_ptr<Snapshot> create(SnapshotSources sources, const Env& env = process_env());
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  // ---- what the snapshot holds ----
  const ManifestView& manifest_view() const { return manifest_; }
  const Manifest& manifest() const { return manifest_.manifest(); }
  const LabelDict& label_dict() const { return labels_; }
  const Memtable& memtable() const { return *memtable_; }
  // The shared copy the memtable reads come from (identity for caches).
  const ReadView& memtable_view() const { return memtable_; }
  // The staged overlay, or null.
  const Memtable* staged() const { return staged_.get(); }
  const NamespaceHandle& ns() const { return ns_; }
  const ObjectStoreHandle& store() const { return ns_.store; }
  const std::shared_ptr<const std::string>& namespace_prefix() const { return prefix_; }
  // The engine's cache version when the snapshot holds its pin.
  std::optional<uint64_t> memtable_version() const;
  const std::optional<CachePin>& cache_pin() const { return pin_; }
  bool has_staged_node_writes() const { return unique_index_ != nullptr; }
  const std::shared_ptr<UniqueIndex>& unique_index() const { return unique_index_; }
  const std::shared_ptr<SharedCache>& shared_caches() const { return shared_caches_; }
  const std::shared_ptr<NodeCache>& shared_node_cache() const { return shared_node_cache_; }
  NodeCache& node_cache() const { return *node_cache_; }
  // Null when the session carries no adjacency cache.
  const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_; }

  // The ranged-or-whole decision of point lookups: forced by the override
  // when set, else ranged from kRangedReadMinBytes up. Set the override only
  // before the snapshot is shared.
  void set_ranged_read_override(std::optional<bool> ranged) { ranged_override_ = ranged; }
  const std::optional<bool>& ranged_read_override() const { return ranged_override_; }
  bool reads_ranged(uint64_t size_bytes) const;

  // ---- objects ----

  // The full key of a manifest-recorded relative key (Invariant when it
  // could leave the namespace).
  StorageResult<ObjectPath> object_key(std::string_view relative_key) const;
  // The whole object at a manifest-recorded key, after the query-limit test,
  // through the shared whole-object cache.
  StorageResult<SharedBytes> read_object(std::string_view relative_key) const;
  // The whole object at `key` through the shared whole-object cache (no
  // query-limit test).
  StorageResult<SharedBytes> read_object_cached(const ObjectPath& key) const;
  // The node SST of `sst` read whole (read_object), its length checked
  // against size_bytes (Corrupted kSstSizeMismatch) before anyone decodes it.
  StorageResult<SharedBytes> read_sst_object(const SstDescriptor& sst) const;
  // The whole SST bytes if the shared cache holds them (checked likewise).
  std::optional<SharedBytes> cached_sst_object(const SstDescriptor& sst) const;
  // A pinned range source of the side object at `key` (HEADed once per
  // snapshot; the answer is kept in the shared caches for later snapshots):
  // the store must answer for `key` (Corrupted kSidecarUnexpectedPath) with
  // `expected_size` when given (Corrupted kSidecarSizeMismatch, also on a
  // cached answer). HEAD failures are the store's errors.
  StorageResult<std::shared_ptr<PinnedObjectRangeSource>> sidecar_head(
      const ObjectPath& key, std::optional<uint64_t> expected_size) const;
  // Whether `sst`'s bloom side-car may hold `id` (true without one); the
  // decoded filter is kept in the shared cache.
  StorageResult<bool> bloom_may_contain(const SstDescriptor& sst, const NodeId& id) const;

  // The full keys of an SST of the manifest and of its bloom side-car,
  // joined once per snapshot; with a weak reference to the decoded filter
  // the shared cache holds (the cache's budget alone keeps it alive).
  struct SstKeys {
    ObjectPath object;
    std::optional<ObjectPath> bloom;
    mutable std::atomic<std::weak_ptr<const CacheValue>> bloom_filter;
    // Set once the object's header passed the edge SST check against the
    // entry (the object never changes under its key).
    mutable std::atomic<bool> edge_header_checked{false};
  };
  // The keys of `sst`, an entry of manifest().ssts (object_key's errors);
  // null for a descriptor from elsewhere.
  StorageResult<const SstKeys*> sst_keys(const SstDescriptor& sst) const;

  // ---- node SSTs ----

  // The definition of `scope` in the schema, or one of that name without
  // properties.
  LabelDef label_def(std::string_view scope) const;
  // Positions of every node SST, ascending.
  std::vector<SstPosition> node_sst_positions() const;
  // The pushdown list (no node in memory, pairwise disjoint node SSTs with
  // rows, by min_key), or nullopt.
  std::optional<std::vector<SstPosition>> disjoint_node_ssts() const;
  // Positions of the node SSTs whose key range holds `id`.
  std::vector<SstPosition> node_ssts_covering_id(const NodeId& id) const;
  // The newer of the staged and the committed entry of `key`, or null.
  const MemEntry* memtable_lookup(const MemKey& key) const;

  // ---- node reads ----

  NodeCacheKey node_cache_key(std::string_view label, const NodeId& id) const;
  // The node with `id` carrying `label` (any label when empty), through the
  // node caches.
  StorageResult<std::optional<NodeView>> lookup_node(std::string_view label,
                                                     const NodeId& id) const;
  // The newest write of `id` over every source, no caches of answers.
  StorageResult<std::optional<NodeView>> lookup_node_by_id(const NodeId& id) const;
  // One answer per id, in request order (duplicates allowed): the node with
  // that id carrying `label` (any when empty), or null. The views are the
  // ones the node caches hold (immutable, shared): a cache hit costs a
  // pointer copy; callers that edit a view copy it first.
  StorageResult<std::vector<NodeViewPtr>> batch_lookup_nodes(std::string_view label,
                                                             std::span<const NodeId> ids) const;
  // The same answers for reads that visit each node once (the label-index
  // scan): owned views, and the node caches neither consulted nor filled,
  // so a scan neither pays for nor evicts what point lookups keep there.
  StorageResult<std::vector<std::optional<NodeView>>> scan_lookup_nodes(
      std::string_view label, std::span<const NodeId> ids) const;

  // Every live node carrying `label` (every live node without one) that
  // passes `predicates`, ascending by id; with `projection` the views keep
  // only those properties.
  StorageResult<std::vector<NodeView>> scan_label(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates = {},
      const std::optional<std::vector<std::string>>& projection = std::nullopt) const;
  // The first `limit` nodes scan_label would return, reading no more than
  // it must when the node SSTs allow.
  StorageResult<std::vector<NodeView>> scan_label_limited(
      std::optional<std::string_view> label, std::span<const PropertyPredicate> predicates,
      const std::optional<std::vector<std::string>>& projection, uint64_t limit) const;

  // Live nodes carrying `label` (all live nodes without one).
  StorageResult<uint64_t> count_nodes(std::optional<std::string_view> label) const;
  // Every label name the snapshot knows, ascending, each once.
  std::vector<std::string> sorted_label_names() const;
  // The smallest known label under which `id` is found (`known` first).
  StorageResult<std::optional<std::string>> find_node_label(
      const NodeId& id, const std::unordered_map<NodeId, std::string>* known = nullptr) const;

  // For every node written since the last flush (memtable and staged batch):
  // its current float vector of `property` when it carries `label`, else
  // none; ascending by id.
  struct VectorEntry {
    NodeId id;
    std::optional<std::vector<float>> vector;
  };
  StorageResult<std::vector<VectorEntry>> memtable_scan_label_nodes(
      std::string_view label, std::string_view property) const;
  // Every property name the namespace knows, ascending, each once.
  StorageResult<std::vector<std::string>> property_keys() const;

  // ---- reads by property value (property_lookup.cpp) ----
  // Every candidate an index names is re-read and kept only when its newest
  // write still holds the value. Where one node must be chosen among
  // several holders, the one whose winning write has the highest LSN wins,
  // the smaller id on equal LSNs, whichever source answered. An empty label
  // means any label.

  // The node of `label` whose `property` equals `value` (Null: none).
  StorageResult<std::optional<NodeView>> lookup_node_by_property(std::string_view label,
                                                                 std::string_view property,
                                                                 const Value& value) const;
  // Every such node, ascending by id.
  StorageResult<std::vector<NodeView>> lookup_nodes_by_property(std::string_view label,
                                                                std::string_view property,
                                                                const Value& value) const;
  // Every node of any label whose `property` is the string `value`,
  // ascending by id.
  StorageResult<std::vector<NodeView>> lookup_nodes_by_property_any_label(
      std::string_view property, std::string_view value) const;
  // One answer per string, in request order: the chosen node of `label`
  // whose `property` is that string, or none.
  StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property, std::span<const std::string> values) const;
  // One list per string, in request order: every such node, ascending by id.
  StorageResult<std::vector<std::vector<NodeView>>> batch_lookup_nodes_by_property_multi(
      std::string_view label, std::string_view property, std::span<const std::string> values) const;
  // As the multi form, across every label.
  StorageResult<std::vector<std::vector<NodeView>>> batch_lookup_nodes_by_property_any_label(
      std::string_view property, std::span<const std::string> values) const;

  // ---- per-snapshot caches, for the readers of this folder ----
  using RowGroupCache = BoundedCache<std::string, RecordBatchList>;
  RowGroupCache& row_group_cache() const { return *row_groups_; }
  NodePropertyReaderCache& node_property_reader_cache() const { return *property_readers_; }
  // Opened edge readers keyed by object key (values owned by edge reads).
  using EdgeReaderCache = BoundedCache<std::string, void>;
  EdgeReaderCache& edge_reader_cache() const { return *edge_readers_; }

 private:
  explicit Snapshot(SnapshotSources sources, const Env& env);

  NamespaceHandle ns_;
  ManifestView manifest_;
  LabelDict labels_;
  ReadView memtable_;
  ReadView staged_;
  std::optional<CachePin> pin_;
  std::shared_ptr<UniqueIndex> unique_index_;
  std::shared_ptr<SharedCache> shared_caches_;
  std::shared_ptr<NodeCache> shared_node_cache_;
  std::shared_ptr<AdjacencyCache> adjacency_;
  std::shared_ptr<const std::string> prefix_;
  uint64_t store_id_ = 0;
  std::optional<bool> ranged_override_;
  uint64_t batch_lookup_chunk_ = 0;  // ids per chunk of batch_lookup_nodes, read at creation

  std::unique_ptr<NodeCache> node_cache_;
  std::unique_ptr<RowGroupCache> row_groups_;
  std::unique_ptr<NodePropertyReaderCache> property_readers_;
  std::unique_ptr<EdgeReaderCache> edge_readers_;
  using SidecarCache = BoundedCache<std::string, std::shared_ptr<PinnedObjectRangeSource>>;
  std::unique_ptr<SidecarCache> sidecars_;
  // One slot per manifest SST, each filled once by sst_keys and freed with
  // the snapshot.
  std::unique_ptr<std::atomic<const SstKeys*>[]> sst_keys_;
};

using SnapshotPtr = std::shared_ptr<Snapshot>;

}  // namespace tavrin
