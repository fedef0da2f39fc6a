// CachePathRegistry: the gatekeeper and bookkeeper of one SharedCache. It
// records, per namespace root, the object paths the namespace's current
// manifest references; admits a path into the shared caches only while it is
// referenced (paths of namespaces never refreshed are admitted freely);
// evicts a namespace's cached entries whose paths the manifest dropped; and
// charges every cached key (path + 192 bytes) and every recorded path against
// its own budget. When the budget cannot hold a namespace's live path set the
// registry disables itself for good: no new entries are cached in any kind.
//
// All members but refresh (on SharedCache) are called with the registry's
// mutex held; the registry itself has no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrin {

// The kinds of shared-cache entries; the order is part of the key's identity.
enum class CacheKind : uint8_t {
  Sst = 0,
  DecodedNodeRowGroup = 1,
  SstMetadata = 2,
  EdgeStream = 3,
  EdgeReader = 4,
  PropertySidecar = 5,
  BloomFilter = 6,
  TextIndex = 7,
  VectorIndex = 8,
};
inline constexpr size_t kCacheKindCount = 9;

// Identity of a shared-cache entry: kind and full object path (namespace
// prefix + "/" + namespace-relative path), and for DecodedNodeRowGroup the
// row-group ordinal (EdgeStream: the property directory or page; the search
// kinds: a decoded block's offset, 0 for the opened object).
struct CacheKey {
  CacheKind kind = CacheKind::Sst;
  std::string path;
  uint64_t ordinal = 0;  // 0 for the kinds without ordinals

  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const;
};

// The namespace-relative paths one SST descriptor references (what the
// refresh reads of a manifest view).
struct SstReferencedPaths {
  std::string path;
  std::optional<std::string> bloom;
  std::vector<std::string> unique_property_indices;
  std::vector<std::string> equality_property_indices;
  std::optional<std::string> label_index;
  std::optional<std::string> node_locator;
};

// The least a manifest view must offer the registry refresh: the referenced
// paths of every SST descriptor of every kind.
class ManifestPathView {
 public:
  virtual ~ManifestPathView() = default;
  virtual std::vector<SstReferencedPaths> referenced_sst_paths() const = 0;
};

class CachePathRegistry {
 public:
  explicit CachePathRegistry(uint64_t budget) : budget_(budget) {}

  // Per-key registry charge: path bytes + 192.
  static uint64_t key_charge(const CacheKey& key);
  // The namespace root of a path: up to and including the "/" that opens its
  // last "/sst/"; none without one.
  static std::optional<std::string_view> root_of(std::string_view path);

  bool admits(std::string_view path) const;
  // Registers `key`, charging it; false when the budget has no room. A key
  // already registered succeeds without a second charge.
  bool register_key(const CacheKey& key);
  void remove(const CacheKey& key);

  // Steps of the refresh that run under the registry mutex (SharedCache
  // drives them): records `root` -> `live` (or disables the registry) and
  // returns the registered keys under `root` that `live` does not hold; the
  // caller removes their entries and then calls remove() for each.
  std::vector<CacheKey> record_root(const std::string& root, std::unordered_set<std::string> live);

  bool disabled() const { return disabled_; }
  uint64_t budget() const { return budget_; }
  uint64_t key_bytes() const { return key_bytes_; }
  uint64_t other_bytes() const { return other_bytes_; }
  uint64_t used_bytes() const;
  size_t key_count() const { return keys_.size(); }
  bool has_key(const CacheKey& key) const { return keys_.count(key) != 0; }
  // The first registered key in the key set's own order (no recency order).
  std::optional<CacheKey> first_key() const;
  bool has_root(const std::string& root) const { return roots_.count(root) != 0; }
  size_t queued_empty_roots() const { return empty_roots_.size(); }

 private:
  void forget_root(const std::string& root);
  void recompute_other_bytes();

  std::unordered_set<CacheKey, CacheKeyHash> keys_;
  uint64_t key_bytes_ = 0;
  std::unordered_map<std::string, std::unordered_set<std::string>> roots_;
  std::deque<std::string> empty_roots_;
  uint64_t other_bytes_ = 0;
  uint64_t budget_;
  bool disabled_ = false;
};

inline constexpr size_t kMaxQueuedEmptyRoots = 4096;

}  // namespace tavrin
