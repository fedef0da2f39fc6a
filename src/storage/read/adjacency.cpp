/*
 * Merges the edge streams of several SSTs into one compressed adjacency, where a sorted key array
 * points through offsets into parallel partner, LSN and flag arrays, and caches the results under
 * a byte budget. A lookup that misses the cache loads the objects, merges them outside the lock,
 * then takes the lock to store the result. Finished adjacencies are handed out as shared pointers
 * to const, so readers use them without the cache's lock.
 */
#include "storage/read/adjacency.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>

#include "core/profile.h"
#include "core/text_format.h"
#include "storage/settings.h"
#include "storage/sst/edges/edge_errors.h"
#include "storage/sst/edges/reader.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }
// Dividing the maximum by a tests for overflow without causing it; a == 0 is ruled out first
// because it would divide by zero.
uint64_t sat_mul(uint64_t a, uint64_t b) { return a != 0 && b > kU64Max / a ? kU64Max : a * b; }

// (key, partner) order of two records.
int compare_edge(const EdgeRecord& a, const EdgeRecord& b) {
  int c = compare_id16(a.key, b.key);
  return c != 0 ? c : compare_id16(a.partner, b.partner);
}

// Appends merged edges to the CSR arrays.
struct CsrSink {
  std::vector<Id16> keys;
  std::vector<uint64_t> offsets;
  std::vector<Id16> partners;
  std::vector<uint64_t> lsns;
  std::vector<uint8_t> flags;

  void reserve(uint64_t edges, uint64_t keys_hint) {
    partners.reserve(edges);
    lsns.reserve(edges);
    flags.reserve(edges);
    keys.reserve(keys_hint);
    // One slot more than the keys, for the closing offset the builder appends last.
    offsets.reserve(keys_hint + 1);
  }
  void add(const EdgeRecord& r) {
    // A key's run starts where its first partner lands. Edges (A,x), (A,y), (B,z) give keys A, B
    // and offsets 0, 2, and the closing 3 comes after the merge. Equal keys must arrive next to
    // each other, or one key would get two runs.
    if (keys.empty() || keys.back() != r.key) {
      keys.push_back(r.key);
      offsets.push_back(partners.size());
    }
    partners.push_back(r.partner);
    lsns.push_back(r.lsn);
    flags.push_back(r.tombstone ? 1 : 0);
  }
};

// One SST's stream of edges, checked to ascend strictly.
struct Source {
  explicit Source(const EdgeSst& sst) : cursor(sst) {}
  EdgeSst::Cursor cursor;
  EdgeRecord head;
  bool has_head = false;
  uint64_t produced = 0;

  StorageResult<void> advance() {
    EdgeRecord next;
    TRY_ASSIGN(const bool more, cursor.next(next));
    if (!more) {
      has_head = false;
      return {};
    }
    // An equal pair fails too, so duplicates can only come from different SSTs, which the merge
    // relies on. The number reported is the zero-based position of the offending record in its
    // stream.
    if (has_head && compare_edge(head, next) >= 0) {
      return std::unexpected(edge_corrupted(fill(edge_text::kAdjacencyOrder, {dec(produced)})));
    }
    head = next;
    has_head = true;
    ++produced;
    return {};
  }
};

}  // namespace

CsrAdjacency::CsrAdjacency(std::string edge_type, uint64_t manifest_version,
                           EdgeDirection direction, std::vector<Id16> keys,
                           std::vector<uint64_t> offsets, std::vector<Id16> partners,
                           std::vector<uint64_t> lsns, std::vector<uint8_t> flags)
    : edge_type_(std::move(edge_type)),
      manifest_version_(manifest_version),
      direction_(direction),
      keys_(std::move(keys)),
      offsets_(std::move(offsets)),
      partners_(std::move(partners)),
      lsns_(std::move(lsns)),
      flags_(std::move(flags)) {}

// The spans borrow this object's arrays, so they must not outlive it. Tombstoned edges are
// included, marked by a 1 in the flags.
std::optional<CsrAdjacency::Edges> CsrAdjacency::partners(const Id16& key) const {
  if (keys_.empty()) return std::nullopt;
  // The greatest index whose key is not above `key`.
  size_t lo = 0, hi = keys_.size();
  // The search ends with lo one past the wanted index. With keys 10, 20, 30 and key 20, mid 1
  // moves lo to 2, mid 2 moves hi to 2, and index 1 is left to compare.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (compare_id16(keys_[mid], key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return std::nullopt;
  const size_t i = lo - 1;
  if (keys_[i] != key) return std::nullopt;
  // The closing offset makes i + 1 valid for the last key as well.
  const uint64_t f = offsets_[i], g = offsets_[i + 1];
  return Edges{std::span<const Id16>(partners_.data() + f, g - f),
               std::span<const uint64_t>(lsns_.data() + f, g - f),
               std::span<const uint8_t>(flags_.data() + f, g - f)};
}

uint64_t CsrAdjacency::held_bytes() const {
  // Capacities are counted rather than sizes, because spare room in the arrays occupies memory
  // too.
  uint64_t n = sat_mul(16, keys_.capacity());
  n = sat_add(n, sat_mul(8, offsets_.capacity()));
  n = sat_add(n, sat_mul(16, partners_.capacity()));
  n = sat_add(n, sat_mul(8, lsns_.capacity()));
  n = sat_add(n, flags_.capacity());
  return sat_add(n, edge_type_.size());
}

namespace adjacency {

StorageResult<CsrAdjacency> build_adjacency(std::string edge_type, EdgeDirection direction,
                                            uint64_t manifest_version,
                                            std::span<const SharedBytes> ssts) {
  ProfileSpan span(profile_labels::kAdjacencyBuildAdjacency);
  std::vector<EdgeSst> decoded;
  decoded.reserve(ssts.size());
  uint64_t edges = 0, keys = 0;
  for (const auto& bytes : ssts) {
    TRY_ASSIGN(EdgeSst sst, EdgeSst::decode(bytes));
    edges = sat_add(edges, sst.edge_count());
    // SSTs may share keys, so the largest single count serves as a lower estimate; the key arrays
    // grow if the merge finds more.
    keys = std::max(keys, sst.key_count());
    decoded.push_back(std::move(sst));
  }
  CsrSink sink;
  // Every counted edge is backed by bytes of a decoded object.
  sink.reserve(edges, keys);
  std::vector<Source> sources;
  sources.reserve(decoded.size());
  // The cursors are made only once decoded has its final size, so its elements no longer move.
  for (const auto& sst : decoded) sources.emplace_back(sst);
  // Loads each stream's first record, which both merge paths below expect to find in head.
  for (auto& s : sources) TRY(s.advance());

  if (sources.size() == 1) {
    Source& s = sources[0];
    while (s.has_head) {
      sink.add(s.head);
      TRY(s.advance());
    }
  } else if (!sources.empty()) {
    // Min-heap of source indices by (key, partner, index): among equal edges
    // the SST listed first comes out first.
    auto after = [&](size_t a, size_t b) {
      // The queue keeps its greatest element on top, so the comparison is reversed: it answers
      // whether a should come out after b.
      const int c = compare_edge(sources[a].head, sources[b].head);
      return c != 0 ? c > 0 : a > b;
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(after)> heap(after);
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i].has_head) heap.push(i);
    std::vector<size_t> same;
    while (!heap.empty()) {
      same.clear();
      same.push_back(heap.top());
      heap.pop();
      EdgeRecord best = sources[same[0]].head;
      // The comparison reads the heads through their indices, so a head must not change while its
      // index is queued. All sources holding the same edge are therefore popped first, and only
      // then advanced and pushed back.
      while (!heap.empty() && compare_edge(sources[heap.top()].head, best) == 0) {
        const size_t i = heap.top();
        heap.pop();
        // The highest LSN wins, tombstone or not, and a tie keeps the earlier SST. LSNs 5, 9, 9
        // from SSTs 0, 1, 2 yield the record of SST 1.
        if (sources[i].head.lsn > best.lsn) best = sources[i].head;
        same.push_back(i);
      }
      sink.add(best);
      for (size_t i : same) {
        TRY(sources[i].advance());
        if (sources[i].has_head) heap.push(i);
      }
    }
  }
  // Closes the last key's run. With no edges at all, offsets holds a single 0.
  sink.offsets.push_back(sink.partners.size());
  return CsrAdjacency(std::move(edge_type), manifest_version, direction, std::move(sink.keys),
                      std::move(sink.offsets), std::move(sink.partners), std::move(sink.lsns),
                      std::move(sink.flags));
}

}  // namespace adjacency

bool AdjacencyKey::operator==(const AdjacencyKey& o) const {
  if (manifest_version != o.manifest_version || direction != o.direction ||
      store_id != o.store_id || edge_type != o.edge_type) {
    return false;
  }
  // Two absent prefixes match, an absent one never matches a present one, and two present ones are
  // compared by content. The hash must follow the same rule.
  if (namespace_prefix == o.namespace_prefix) return true;
  if (!namespace_prefix || !o.namespace_prefix) return false;
  return *namespace_prefix == *o.namespace_prefix;
}

size_t AdjacencyKeyHash::operator()(const AdjacencyKey& k) const {
  size_t h = std::hash<std::string>()(k.edge_type);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<uint64_t>()(k.store_id));
  mix(k.namespace_prefix ? std::hash<std::string>()(*k.namespace_prefix) : 0);
  mix(std::hash<uint64_t>()(k.manifest_version));
  mix(static_cast<size_t>(k.direction));
  return h;
}

std::shared_ptr<AdjacencyCache> AdjacencyCache::global() {
  // Settings are read once, on the first call, and that outcome stays for the life of the process.
  // Callers must handle null, which means caching is disabled.
  static const std::shared_ptr<AdjacencyCache> cache = []() -> std::shared_ptr<AdjacencyCache> {
    const uint64_t budget = global_cache_budgets().adjacency;
    if (!global_adjacency_enabled() || budget == 0) return nullptr;
    return std::make_shared<AdjacencyCache>(budget);
  }();
  return cache;
}

uint64_t AdjacencyCache::entry_weight(const AdjacencyKey& key, const CsrAdjacency& adjacency) {
  uint64_t w = adjacency.held_bytes();
  w = sat_add(w, key.edge_type.size());
  w = sat_add(w, key.namespace_prefix ? key.namespace_prefix->size() : 0);
  return sat_add(w, kEntryOverhead);
}

std::shared_ptr<const CsrAdjacency> AdjacencyCache::get(const AdjacencyKey& key) {
  std::lock_guard lock(mutex_);
  if (!map_.empty()) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      // The caller shares ownership, so its adjacency outlives a later eviction.
      return it->second.adjacency;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

StorageResult<std::shared_ptr<const CsrAdjacency>> AdjacencyCache::get_or_build(
    const AdjacencyKey& key, const AdjacencyLoader& load) {
  ProfileSpan span(profile_labels::kAdjacencyCacheGetOrBuild);
  if (auto hit = get(key)) return hit;
  // Loading and building run without the lock, so slow work does not block other lookups, but two
  // threads may build the same key at once. A failure returns here with nothing cached.
  TRY_ASSIGN(std::vector<SharedBytes> objects, load());
  TRY_ASSIGN(CsrAdjacency built, adjacency::build_adjacency(key.edge_type, key.direction,
                                                            key.manifest_version, objects));
  objects.clear();
  builds_.fetch_add(1, std::memory_order_relaxed);
  auto adjacency = std::make_shared<const CsrAdjacency>(std::move(built));
  const uint64_t weight = entry_weight(key, *adjacency);

  std::lock_guard lock(mutex_);
  // Another thread may have stored this key meanwhile; its copy is returned and ours dropped, so
  // callers share one object.
  if (auto it = map_.find(key); it != map_.end()) return it->second.adjacency;
  // An entry too big for the whole budget is returned uncached. This also keeps budget_ - weight
  // below from wrapping around.
  if (weight > budget_) return std::shared_ptr<const CsrAdjacency>(std::move(adjacency));
  // With budget 100 and weight 30, entries leave until at most 70 is used. The victim has the
  // lowest manifest version, then the smallest edge type; recency plays no part, and each eviction
  // scans the whole map.
  while (used_ > budget_ - weight && !map_.empty()) {
    auto victim = map_.begin();
    for (auto it = std::next(map_.begin()); it != map_.end(); ++it) {
      const AdjacencyKey& a = it->first;
      const AdjacencyKey& v = victim->first;
      if (a.manifest_version < v.manifest_version ||
          (a.manifest_version == v.manifest_version && a.edge_type < v.edge_type)) {
        victim = it;
      }
    }
    used_ -= std::min(used_, victim->second.weight);
    map_.erase(victim);
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  shrink_if_sparse();
  map_.emplace(key, Entry{adjacency, weight});
  used_ = sat_add(used_, weight);
  return std::shared_ptr<const CsrAdjacency>(std::move(adjacency));
}

size_t AdjacencyCache::table_capacity() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(map_.bucket_count() * map_.max_load_factor());
}

// Expects mutex_ to be held already. Tables with room for at most 64 entries, or at least half
// full, are left alone: at capacity 200, 99 entries trigger a shrink and 100 do not.
void AdjacencyCache::shrink_if_sparse() {
  const size_t capacity = static_cast<size_t>(map_.bucket_count() * map_.max_load_factor());
  if (capacity <= 64 || 2 * map_.size() >= capacity) return;
  if (map_.empty()) {
    // Swapping with a fresh map gives up the old bucket array.
    std::unordered_map<AdjacencyKey, Entry, AdjacencyKeyHash>().swap(map_);
    return;
  }
  map_.rehash(0);
}

void AdjacencyCache::drop_entries() {
  // Adjacencies already handed out stay alive with their holders, and the hit, miss, build and
  // eviction counters keep their values.
  std::lock_guard lock(mutex_);
  map_.clear();
  used_ = 0;
}

AdjacencyCacheStats AdjacencyCache::stats() const {
  AdjacencyCacheStats s;
  // The counters are read before the lock is taken, so under concurrent use they may not match the
  // byte and entry totals exactly.
  s.hits = hits_.load();
  s.misses = misses_.load();
  s.builds = builds_.load();
  s.evictions = evictions_.load();
  std::lock_guard lock(mutex_);
  s.used_bytes = used_;
  s.entries = map_.size();
  return s;
}

}  // namespace tavrin
