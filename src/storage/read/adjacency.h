// Compressed-sparse-row adjacency of one edge type in one direction, built
// from the edge SSTs of one manifest version (merged last write wins), and
// the process-wide cache that keeps built adjacencies under a byte budget.
//
// A CsrAdjacency holds topology only: partners, per-edge LSNs and tombstone
// flags (tombstoned edges stay, flag 1, for the readers' merge with the
// memtable). Offsets are 64-bit, so an adjacency can hold any number of
// edges. Built adjacencies are immutable and shared without locking.
//
// Cache entries are keyed by the store's identity as well as the namespace
// prefix, manifest version, edge type and direction: two stores that hold a
// namespace of the same name (two file:// directories, two memory:// stores)
// never share entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/shared_bytes.h"
#include "storage/sst/edges/format.h"
#include "storage/storage_error.h"

namespace tavrin {

// 0 = outgoing (forward SSTs, keyed by source), 1 = incoming (inverse SSTs,
// keyed by destination). The manifest SST kind of direction d is d + 1.
enum class EdgeDirection : uint8_t { Out = 0, In = 1 };

class CsrAdjacency {
 public:
  struct Edges {
    std::span<const Id16> partners;
    std::span<const uint64_t> lsns;
    std::span<const uint8_t> flags;
  };

  CsrAdjacency() = default;
  // Takes the arrays as built: `keys` strictly ascending, `offsets` one more
  // than `keys` and ending at the edge count, per-edge arrays of one length.
  CsrAdjacency(std::string edge_type, uint64_t manifest_version, EdgeDirection direction,
               std::vector<Id16> keys, std::vector<uint64_t> offsets, std::vector<Id16> partners,
               std::vector<uint64_t> lsns, std::vector<uint8_t> flags);
  CsrAdjacency(CsrAdjacency&&) noexcept = default;
  CsrAdjacency& operator=(CsrAdjacency&&) noexcept = default;
  CsrAdjacency(const CsrAdjacency&) = delete;
  CsrAdjacency& operator=(const CsrAdjacency&) = delete;

  // The edges of `key` (partners ascending, with their LSNs and flags), or
  // nullopt when it has none. A binary search; no allocation.
  std::optional<Edges> partners(const Id16& key) const;

  const std::string& edge_type() const { return edge_type_; }
  uint64_t manifest_version() const { return manifest_version_; }
  EdgeDirection direction() const { return direction_; }
  const std::vector<Id16>& keys() const { return keys_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  const std::vector<Id16>& all_partners() const { return partners_; }
  const std::vector<uint64_t>& lsns() const { return lsns_; }
  const std::vector<uint8_t>& flags() const { return flags_; }
  uint64_t edge_count() const { return partners_.size(); }
  // Bytes held by the arrays (by capacity) and the name, saturating.
  uint64_t held_bytes() const;

 private:
  std::string edge_type_;
  uint64_t manifest_version_ = 0;
  EdgeDirection direction_ = EdgeDirection::Out;
  std::vector<Id16> keys_;
  std::vector<uint64_t> offsets_;
  std::vector<Id16> partners_;
  std::vector<uint64_t> lsns_;
  std::vector<uint8_t> flags_;
};

// Builds the adjacency of `ssts` (whole edge SST objects of one edge type
// and direction, in the manifest view's order). Each SST is decoded and
// verified, then all are merged in one pass: for a (key, partner) found in
// several SSTs the larger LSN wins, and on equal LSNs the SST listed first.
// Partner blocks are streamed in place, so no decode cap applies. Errors of
// the decode are returned unchanged; an SST whose edges are not in key and
// partner order is Corrupted.
namespace adjacency {
StorageResult<CsrAdjacency> build_adjacency(std::string edge_type, EdgeDirection direction,
                                            uint64_t manifest_version,
                                            std::span<const SharedBytes> ssts);
}  // namespace adjacency

struct AdjacencyKey {
  std::string edge_type;
  // store_identity() of the namespace's object store.
  uint64_t store_id = 0;
  std::shared_ptr<const std::string> namespace_prefix;
  uint64_t manifest_version = 0;
  EdgeDirection direction = EdgeDirection::Out;

  bool operator==(const AdjacencyKey& o) const;
};

struct AdjacencyKeyHash {
  size_t operator()(const AdjacencyKey& k) const;
};

// Reads the whole edge SST objects of the key's edge type and direction, in
// the manifest view's order (through the shared object cache). Called
// without any lock held.
using AdjacencyLoader = std::function<StorageResult<std::vector<SharedBytes>>()>;

struct AdjacencyCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t builds = 0;
  uint64_t evictions = 0;
  uint64_t used_bytes = 0;
  uint64_t entries = 0;
};

class AdjacencyCache {
 public:
  // Fixed overhead charged to every entry besides its arrays and texts.
  static constexpr uint64_t kEntryOverhead = 472;

  explicit AdjacencyCache(uint64_t budget_bytes) : budget_(budget_bytes) {}
  AdjacencyCache(const AdjacencyCache&) = delete;
  AdjacencyCache& operator=(const AdjacencyCache&) = delete;

  // The process-wide cache, created on first use when TAVRIN_ADJACENCY is on
  // and the fitted adjacency budget is not zero; null otherwise.
  static std::shared_ptr<AdjacencyCache> global();

  // The cached adjacency of `key`, or one built from `load` (without the
  // mutex: two callers missing one key both build, and the second to insert
  // takes the first's entry). An adjacency heavier than the whole budget is
  // returned without being cached. Before inserting, entries are evicted
  // oldest manifest version first, then smallest edge type name. Build
  // errors are returned unchanged and leave the cache as it was.
  StorageResult<std::shared_ptr<const CsrAdjacency>> get_or_build(const AdjacencyKey& key,
                                                                  const AdjacencyLoader& load);
  // The cached adjacency or null; counts a hit or a miss.
  std::shared_ptr<const CsrAdjacency> get(const AdjacencyKey& key);
  // Releases every entry.
  void drop_entries();

  AdjacencyCacheStats stats() const;
  uint64_t budget() const { return budget_; }
  // Weight of `adjacency` cached under `key`, saturating.
  static uint64_t entry_weight(const AdjacencyKey& key, const CsrAdjacency& adjacency);
  // Slots of the table: occupied plus free before its next growth.
  size_t table_capacity() const;

 private:
  struct Entry {
    std::shared_ptr<const CsrAdjacency> adjacency;
    uint64_t weight = 0;
  };
  // Rebuilds the table at its smallest size when it has more than 64 slots
  // and fewer than half of them occupied. Requires mutex_.
  void shrink_if_sparse();

  const uint64_t budget_;
  mutable std::mutex mutex_;
  std::unordered_map<AdjacencyKey, Entry, AdjacencyKeyHash> map_;  // guarded by mutex_
  uint64_t used_ = 0;                                              // guarded by mutex_
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> builds_{0};
  std::atomic<uint64_t> evictions_{0};
};

namespace edge_text {
inline constexpr std::string_view kAdjacencyOrder =
    "edge SST edges are not in key and partner order at edge {}";
}  // namespace edge_text

}  // namespace tavrin
