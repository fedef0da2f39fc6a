// NodePropertyReader: an opened node property pages object (format.h), read
// by byte ranges, with its header, footer and catalog checked and bound to
// the manifest's record; and NodePropertyReaderCache, the per-snapshot cache
// of opened readers.
//
// Opening has three outcomes: a reader, no reader (nullptr), or an error.
// No reader tells the caller to read the node SST's own columns: it is the
// answer when the manifest promises no usable object and whenever the object
// turns out missing, damaged or inconsistent. Only failures that say nothing
// about the object (other store errors, time-outs, an invalid limit setting)
// are errors. A reader is immutable once built and may be shared by any
// number of threads; it holds no file or connection, only its decoded
// metadata and the ranged source it reads through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/env.h"
#include "core/shared_bytes.h"
#include "core/uuid.h"
#include "core/value.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/object_store/object_path.h"
#include "storage/object_store/paths.h"
#include "storage/sst/nodes/property_pages/format.h"
#include "storage/sst/nodes/property_pages/limits.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr size_t kNodePropertyFetchGroupPages = 16;
inline constexpr uint64_t kNodePropertyReaderCacheMaxEntries = 32;

// Counters the provider of an object's identity keeps for it (for example
// ranged reads and their bytes); readers report their growth, nothing more.
struct NodePropertyReadCounters {
  std::atomic<uint64_t> first{0};
  std::atomic<uint64_t> second{0};
};

// What the snapshot's side-object HEAD gives for the object.
struct NodePropertyObjectHandle {
  uint64_t size = 0;
  std::shared_ptr<RangeSource> source;                 // ranged reads of the object
  std::shared_ptr<NodePropertyReadCounters> counters;  // may be null
};

// The side-object HEAD: identity of the object at `path` whose manifest size
// is `expected_size`. It fails with the store's error, or Corrupted when the
// store reports another size or path.
using NodePropertyHeadFn = std::function<StorageResult<NodePropertyObjectHandle>(
    const ObjectPath& path, uint64_t expected_size)>;

// The manifest's record of the object (the fields of its
// NodePropertyPagesDescriptor).
struct NodePropertyPagesRecord {
  Uuid id;
  Uuid parent_sst_id;
  std::string path;  // relative to the namespace prefix
  uint64_t size_bytes = 0;
  uint16_t format_version = 0;
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint64_t content_xxh3 = 0;
};

// What the open knows of the parent node SST from its manifest descriptor.
struct NodePropertyOpenRequest {
  bool is_nodes_sst = false;
  Uuid sst_id;
  uint64_t sst_row_count = 0;
  bool has_node_locator = false;
  std::optional<NodePropertyPagesRecord> pages;
  // Where the namespace lives: the object's key is its root joined with
  // pages->path by object_path_join (a key that could leave the namespace
  // gives no reader).
  NamespaceLocation ns;
};

// The figure a cache charges for a reader: 256 + per catalog entry 112 +
// name bytes, saturating.
uint64_t node_property_reader_weight(std::span<const NodePropertyCatalogEntry> catalog);

// Receives the cells of a page walk in page order.
class NodePropertyCellVisitor {
 public:
  virtual ~NodePropertyCellVisitor() = default;
  // Whether the cell of `node` is wanted (its value is then decoded).
  virtual bool wanted(const NodeId& node) = 0;
  // A wanted cell: its value, or nullopt for an explicit null.
  virtual StorageResult<void> cell(const NodeId& node, uint64_t ordinal,
                                   std::optional<Value> value) = 0;
  // A wanted cell with a value, still encoded (value_codec.h): `bytes` live
  // in the decoded page until the call returns. The default decodes them
  // under `limits` and calls cell(); a visitor that reads scalars in place
  // overrides it.
  virtual StorageResult<void> encoded_cell(const NodeId& node, uint64_t ordinal, ByteView bytes,
                                           const NodePropertyLimits& limits);
};

// What page walks reuse from one page to the next: a zstd decoder and the
// buffer pages are decoded into. Owned by one thread at a time.
class NodePropertyPageScratch {
 public:
  NodePropertyPageScratch();
  ~NodePropertyPageScratch();
  NodePropertyPageScratch(const NodePropertyPageScratch&) = delete;
  NodePropertyPageScratch& operator=(const NodePropertyPageScratch&) = delete;

 private:
  friend class NodePropertyReader;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class NodePropertyReaderCache;

class NodePropertyReader {
 public:
  // The whole open: descriptor gate (no I/O), cache lookup, HEAD, limits
  // from `env`, header, identity, sections, footer, catalog, the filter
  // (Corrupted, Invariant and the store's NotFound / Precondition give no
  // reader), binding to the record, cache insert. nullptr is "no reader".
  // Errors: the limits' Precondition error, other store errors, time-outs.
  // `cache` may be null; `head` is called at most once.
  static StorageResult<std::shared_ptr<const NodePropertyReader>> open(
      const NodePropertyOpenRequest& request, const NodePropertyHeadFn& head,
      NodePropertyReaderCache* cache, const Env& env = process_env());

  // Steps from the size check to the catalog over an object at hand, every
  // failure returned as an error (no filter, no manifest binding, no cache).
  static StorageResult<std::shared_ptr<const NodePropertyReader>> open_object(
      std::string path, NodePropertyObjectHandle object, const Uuid& expected_sst_id,
      const NodePropertyLimits& limits);

  const std::string& path() const { return path_; }
  const NodePropertyLimits& limits() const { return limits_; }
  const NodePropertyHeader& header() const { return header_; }
  const std::vector<NodePropertyCatalogEntry>& catalog() const { return catalog_; }
  uint64_t object_size() const { return object_.size; }
  uint64_t weight() const { return node_property_reader_weight(catalog_); }
  // Current values of the identity's two counters (0 without counters).
  std::pair<uint64_t, uint64_t> read_counters() const;

  // The catalog entry of `name` (exact bytes), or null.
  const NodePropertyCatalogEntry* find(std::string_view name) const;

  // A property's page entries, loaded and checked in page order. Precondition
  // for more than max_index_query_bytes of entries; Corrupted for damage;
  // the source's errors unchanged.
  StorageResult<std::vector<NodePropertyPageEntry>> load_page_entries(
      const NodePropertyCatalogEntry& entry) const;

  // Cuts chosen entries (page order) into fetch groups: up to 16 entries
  // whose stored sizes (saturating) stay within max_page_bytes, the first
  // always taken. Returns the group sizes.
  std::vector<size_t> fetch_groups(std::span<const NodePropertyPageEntry> chosen) const;

  // The stored bytes of one group's pages, in group order (one batched
  // ranged read). The first error fails the group.
  StorageResult<std::vector<SharedBytes>> fetch_pages(
      std::span<const NodePropertyPageEntry> group) const;

  // Verifies the stored page against `entry`, decompresses it (at most
  // decoded_len + 1 bytes) and walks its cells, decoding the values of
  // wanted cells and handing them to `visitor` in page order. Corrupted with
  // the page texts; the visitor's errors unchanged. Returns the number of
  // wanted cells. `scratch` (optional) is reused across the pages of a read.
  StorageResult<uint64_t> walk_page(const NodePropertyPageEntry& entry, ByteView stored,
                                    NodePropertyCellVisitor& visitor,
                                    NodePropertyPageScratch* scratch = nullptr) const;
  // walk_page in two steps, for walks that share one page: decode_page
  // verifies and decodes it (the page texts; `stored` itself when it is
  // stored raw, else bytes of its own), walk_cells walks a page it decoded.
  StorageResult<SharedBytes> decode_page(const NodePropertyPageEntry& entry, SharedBytes stored,
                                         NodePropertyPageScratch& scratch) const;
  StorageResult<uint64_t> walk_cells(const NodePropertyPageEntry& entry, ByteView page,
                                     NodePropertyCellVisitor& visitor) const;

 private:
  NodePropertyReader() = default;
  // Checks of the stored bytes, decoding and page header: the decoded page,
  // in `stored` or the scratch.
  StorageResult<ByteView> open_page(const NodePropertyPageEntry& entry, ByteView stored,
                                    NodePropertyPageScratch& scratch) const;

  std::string path_;
  NodePropertyLimits limits_;
  NodePropertyObjectHandle object_;
  NodePropertyHeader header_;
  std::vector<NodePropertyCatalogEntry> catalog_;
};

// Readers opened within one snapshot, keyed by object path, bounded by a byte
// budget (reader weights) and an entry count; least recently used first out.
// Thread-safe; the mutex is held only for a lookup or an insert.
class NodePropertyReaderCache {
 public:
  explicit NodePropertyReaderCache(uint64_t budget_bytes,
                                   uint64_t max_entries = kNodePropertyReaderCacheMaxEntries);

  NodePropertyReaderCache(const NodePropertyReaderCache&) = delete;
  NodePropertyReaderCache& operator=(const NodePropertyReaderCache&) = delete;

  // TAVRIN_SNAPSHOT_NODE_PROPERTY_READER_CACHE_MAX_BYTES as a snapshot reads it.
  static uint64_t budget_from_env(const Env& env = process_env());

  // The cached reader of `path` (its use recorded), or null.
  std::shared_ptr<const NodePropertyReader> lookup(const std::string& path);
  // Caches `reader` unless it weighs more than the budget or max_entries is
  // 0, evicting least recently used entries until it fits.
  void insert(const std::string& path, std::shared_ptr<const NodePropertyReader> reader,
              uint64_t weight);

  size_t size() const;
  uint64_t used_bytes() const;
  bool contains(const std::string& path) const;

 private:
  struct Entry {
    std::shared_ptr<const NodePropertyReader> reader;
    uint64_t weight = 0;
    uint64_t tick = 0;
  };

  const uint64_t budget_bytes_;
  const uint64_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  uint64_t used_bytes_ = 0;                         // guarded by mutex_
  uint64_t tick_ = 0;                               // guarded by mutex_
};

}  // namespace tavrin
