// SharedCache: the per-kind RAM caches of immutable objects of a namespace
// (whole object bytes, decoded node row groups, node SST metadata, paged index
// directories, bloom filters, text and vector index objects). Each kind has
// its own weighted LRU (one shard) under its byte budget; all kinds share one
// CachePathRegistry that admits only paths the current manifest references.
// Entries never go stale (objects are immutable); they leave by eviction,
// replacement, or when a registry refresh drops their path.
//
// Values are shared handles: a reader keeps using a value after it was
// evicted. An insert that the budget, the registry or the weight refuses is
// not an error: the caller uses its value uncached (the vector index insert
// reports its refusal, see insert_vector_index).
//
// Locking: the registry mutex serialises admission, registration and refresh;
// it is never held while a kind's cache inserts (the caches' leave listeners
// take it on eviction and replacement).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/lru_cache.h"
#include "core/shared_bytes.h"
#include "storage/cache/cache_path_registry.h"

namespace tavrin {

// A cached value; value_weight() is its size estimate in bytes (it must grow
// with the value's heap size). Subsystems derive their cached types from it.
class CacheValue {
 public:
  virtual ~CacheValue() = default;
  virtual uint64_t value_weight() const = 0;
};
using CacheValueHandle = std::shared_ptr<const CacheValue>;

// Whole object bytes (kind Sst); value weight = byte length.
class CachedObjectBytes final : public CacheValue {
 public:
  explicit CachedObjectBytes(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  const SharedBytes& bytes() const { return bytes_; }
  uint64_t value_weight() const override { return bytes_.size(); }

 private:
  SharedBytes bytes_;
};

// Weights of opened search index objects, computed once at insert.
// Text: max(6 x byte length, 512 x count32, 112).
uint64_t text_index_weight(uint64_t byte_length, uint64_t count32);
// In-memory text form: 128 + 72 per entry slot + the buffers' capacities.
uint64_t text_index_memory_weight(uint64_t entry_slots, uint64_t buffer_capacity_bytes);
// Vector: max(6 x byte length, points x (8 x dimension + 512), 144).
uint64_t vector_index_weight(uint64_t byte_length, uint64_t points, uint64_t dimension);

// 47 atomic counters. Positions 0, 1, 2: hits, misses and inserts of the Sst
// kind. Kind k counts at 5k (hits), 5k+1 (misses), 5k+2 (insert attempts),
// 5k+3 (refused as too heavy), 5k+4 (refused by the registry); 45 counts
// refreshes, 46 the refreshes that found the registry disabled.
struct CacheCounters {
  static constexpr size_t kCount = 47;
  static constexpr size_t hits(CacheKind k) { return 5 * static_cast<size_t>(k); }
  static constexpr size_t misses(CacheKind k) { return 5 * static_cast<size_t>(k) + 1; }
  static constexpr size_t inserts(CacheKind k) { return 5 * static_cast<size_t>(k) + 2; }
  static constexpr size_t oversize(CacheKind k) { return 5 * static_cast<size_t>(k) + 3; }
  static constexpr size_t unadmitted(CacheKind k) { return 5 * static_cast<size_t>(k) + 4; }
  static constexpr size_t kRefreshes = 45;
  static constexpr size_t kDisabledRefreshes = 46;

  std::array<std::atomic<uint64_t>, kCount> values{};
  void add(size_t i, uint64_t n = 1) { values[i].fetch_add(n, std::memory_order_relaxed); }
  uint64_t get(size_t i) const { return values[i].load(std::memory_order_relaxed); }
};

// Figures the snapshot reads add to a client's caches as they go (relaxed
// atomic adds; nothing reads them back to decide anything): what the
// node-locator and exact-record probes fetched, the node-id filtered row
// reads of batched lookups, the work of limited label scans, and what the
// edge-point side-car lookups fetched.
struct NodeReadStats {
  enum Counter : size_t {
    kLocatorLookups,        // side-file lookups
    kLocatorPages,          // paged-index pages fetched
    kLocatorValues,         // leaf entries decoded
    kLocatorBytes,          // bytes fetched
    kSparseReads,           // node-id filtered row-group reads
    kSparseRows,            // rows they returned
    kLimitedPushdownScans,  // limited scans that walked the disjoint SSTs
    kLimitedFallbackScans,  // limited scans that cut a full label scan
    kLimitedRowsRead,
    kLimitedRowsExamined,
    kLimitedViews,        // views returned
    kLimitedRowGroups,    // row groups read
    kLimitedStreamBytes,  // bytes the ranged SST reads fetched
    kEdgePointLookups,    // complete edge-point side-car lookups
    kEdgePointPages,      // their paged-index pages fetched
    kEdgePointValues,     // their entries decoded
    kEdgePointBytes,      // their bytes fetched
    kCount
  };
  std::array<std::atomic<uint64_t>, kCount> values{};
  void add(Counter c, uint64_t n = 1) { values[c].fetch_add(n, std::memory_order_relaxed); }
  uint64_t get(Counter c) const { return values[c].load(std::memory_order_relaxed); }
};

// What cache_stats reports of a client's instance.
struct CacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;
  uint64_t usage_bytes = 0;
};

struct SharedCacheBudgets {
  uint64_t sst = 0;
  uint64_t decoded_node_rg = 0;
  uint64_t property_sidecar = 0;
  uint64_t cache_path_registry = 0;
  uint64_t sst_metadata = 0;
  uint64_t edge_stream = 0;
  uint64_t edge_reader = 0;
  uint64_t bloom_filter = 0;
  uint64_t search_index = 0;

  bool all_zero() const {
    return (sst | decoded_node_rg | property_sidecar | cache_path_registry | sst_metadata |
            edge_stream | edge_reader | bloom_filter | search_index) == 0;
  }
};

// Outcome of a vector index insert.
struct VectorInsertOutcome {
  bool cached = false;
  bool too_heavy = false;  // refused because weight > search budget
  uint64_t weight = 0;     // the computed entry weight
  uint64_t search_budget = 0;
};

// The client's whole-object budget when Client gets no cache_bytes.
inline constexpr uint64_t kDefaultClientCacheBytes = 64ull << 20;

class SharedCache {
 public:
  static std::shared_ptr<SharedCache> build(const SharedCacheBudgets& budgets);
  // A client's own instance: the Sst budget is `cache_bytes` (64 MiB when
  // absent); the other budgets are the per-kind settings as read, not fitted.
  static std::shared_ptr<SharedCache> for_client(std::optional<uint64_t> cache_bytes,
                                                 const Env& env = process_env());
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  // Entry weight: path bytes + 192 + value weight (+ 8 for row groups),
  // saturating.
  static uint64_t entry_weight(CacheKind kind, std::string_view path, uint64_t value_weight);

  // A handle on the cached value, or null. Counts a hit or a miss.
  CacheValueHandle get(CacheKind kind, std::string_view path, uint64_t ordinal = 0);
  template <class T>
  std::shared_ptr<const T> get_as(CacheKind kind, std::string_view path, uint64_t ordinal = 0) {
    return std::dynamic_pointer_cast<const T>(get(kind, path, ordinal));
  }
  // Offers a value (any kind but the two search kinds); true when cached.
  bool insert(CacheKind kind, std::string_view path, CacheValueHandle value, uint64_t ordinal = 0);
  // Search kinds: `weight` from text_index_weight / vector_index_weight.
  bool insert_text_index(std::string_view path, CacheValueHandle value, uint64_t weight);
  VectorInsertOutcome insert_vector_index(std::string_view path, CacheValueHandle value,
                                          uint64_t weight);
  // A decoded block of the search object at `path` (kind TextIndex or
  // VectorIndex, `ordinal` its nonzero offset), weighed by value_weight().
  // It never evicts other keys to make room in the path registry: blocks are
  // many and small, and must not crowd the registry's other entries out.
  bool insert_search_block(CacheKind kind, std::string_view path, uint64_t ordinal,
                           CacheValueHandle value);

  // Removes a key's entry from its kind's cache (an explicit removal: the leave
  // listener does not touch the registry for it).
  void remove_key(const CacheKey& key);
  bool contains_key(const CacheKey& key) const;

  // Records the namespace's live path set from its manifest (namespace prefix
  // + "/" + each referenced path) and evicts every cached entry under the
  // namespace root whose path is no longer referenced.
  void refresh_namespace(std::string_view namespace_prefix,
                         std::span<const SstReferencedPaths> ssts);
  void refresh_namespace(std::string_view namespace_prefix, const ManifestPathView& view);

  CacheStats stats() const;
  const CacheCounters& counters() const { return *counters_; }
  NodeReadStats& node_read_stats() const { return *node_reads_; }
  uint64_t usage(CacheKind kind) const;
  uint64_t budget(CacheKind kind) const;
  uint64_t registry_budget() const { return budgets_.cache_path_registry; }
  bool registry_disabled() const;
  // Runs `f(const CachePathRegistry&)` under the registry mutex (for tests and
  // diagnostics).
  template <class F>
  auto with_registry(F&& f) const {
    std::lock_guard lock(registry_->mutex);
    return f(static_cast<const CachePathRegistry&>(registry_->registry));
  }

  struct LookupKey {
    std::string path;
    uint64_t ordinal = 0;
    bool operator==(const LookupKey&) const = default;
  };
  // A LookupKey's lookup form: hashes and compares as the key it names.
  struct LookupKeyView {
    std::string_view path;
    uint64_t ordinal = 0;
    friend bool operator==(const LookupKey& a, const LookupKeyView& b) {
      return a.ordinal == b.ordinal && a.path == b.path;
    }
  };
  struct LookupKeyHash {
    using is_transparent = void;
    size_t operator()(const LookupKey& k) const {
      return (*this)(LookupKeyView{k.path, k.ordinal});
    }
    size_t operator()(const LookupKeyView& k) const;
  };
  // Search values carry their computed weight and kind.
  struct Stored {
    CacheValueHandle value;
    uint64_t weight = 0;  // search kinds only; others weigh by value_weight()
    CacheKind kind = CacheKind::Sst;
  };
  using KindCache = WeightedLruCache<LookupKey, Stored, int, LookupKeyHash>;
  struct RegistryCell {
    explicit RegistryCell(uint64_t budget) : registry(budget) {}
    std::mutex mutex;
    CachePathRegistry registry;  // guarded by mutex
    // Called by the leave listeners before they take the mutex (tests use it
    // to hold a listener back); set before the cache is shared.
    std::function<void(const CacheKey&)> before_leave;
  };
  // Installs RegistryCell::before_leave. Call before any other thread uses
  // the cache.
  void set_leave_hook_for_testing(std::function<void(const CacheKey&)> hook) {
    registry_->before_leave = std::move(hook);
  }

 private:
  explicit SharedCache(const SharedCacheBudgets& budgets);
  // The cache holding `kind` (TextIndex and VectorIndex share one).
  KindCache& cache_of(CacheKind kind) const;
  size_t slot_of(CacheKind kind) const;
  // Steps 2..7 of the insert: registry admission and charge, then the insert.
  // Without `make_room` a full registry refuses rather than evicting keys.
  bool insert_stored(CacheKind kind, std::string_view path, uint64_t ordinal, Stored stored,
                     bool make_room = true);

  SharedCacheBudgets budgets_;
  std::shared_ptr<RegistryCell> registry_;
  std::shared_ptr<CacheCounters> counters_;
  std::shared_ptr<NodeReadStats> node_reads_ = std::make_shared<NodeReadStats>();
  std::array<std::unique_ptr<KindCache>, 8> caches_;
};

// The process-wide instance, built once from CacheBudgets on first use; null
// when all nine of its budgets are zero (TAVRIN_SST_CACHE=0).
std::shared_ptr<SharedCache> global_shared_cache();

}  // namespace tavrin
