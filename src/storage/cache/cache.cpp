/*
 * Weighs, admits, stores and drops cache entries while keeping the path registry in step with
 * them. An insert checks the weight against the budget, registers the key under the registry
 * mutex, inserts into the kind's LRU without it, then takes the mutex again to confirm both sides.
 * Evictions and replacements return their charge through a listener; explicit removals leave that
 * to the caller. A refresh swaps in the live paths of a namespace and drops what they no longer
 * cover.
 */
#include "storage/cache/cache.h"

#include <algorithm>
#include <unordered_set>

namespace tavrin {

namespace {

// Weights saturate because a wrapped sum would look small and pass the budget checks.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t text_index_weight(uint64_t byte_length, uint64_t count32) {
  // For 100 bytes the first term is 600: a count32 of 1 gives 512 and leaves 600, a count32 of 2
  // gives 1024 and wins.
  return std::max({sat_mul(6, byte_length), sat_mul(512, count32), uint64_t{112}});
}

uint64_t text_index_memory_weight(uint64_t entry_slots, uint64_t buffer_capacity_bytes) {
  return sat_add(sat_add(128, sat_mul(72, entry_slots)), buffer_capacity_bytes);
}

uint64_t vector_index_weight(uint64_t byte_length, uint64_t points, uint64_t dimension) {
  // With 2000 bytes, 10 points and dimension 128 the terms are 12000 and 10 x (1024 + 512) =
  // 15360, so the weight is 15360.
  return std::max({sat_mul(6, byte_length), sat_mul(points, sat_add(sat_mul(8, dimension), 512)),
                   uint64_t{144}});
}

size_t SharedCache::LookupKeyHash::operator()(const LookupKeyView& k) const {
  size_t h = std::hash<std::string_view>{}(k.path);
  return h ^ (std::hash<uint64_t>{}(k.ordinal) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

uint64_t SharedCache::entry_weight(CacheKind kind, std::string_view path, uint64_t value_weight) {
  // A 40-byte path with a value weight of 1000 gives 1232, or 1240 for a decoded row group.
  uint64_t w = sat_add(sat_add(path.size(), 192), value_weight);
  if (kind == CacheKind::DecodedNodeRowGroup) w = sat_add(w, 8);
  return w;
}

size_t SharedCache::slot_of(CacheKind kind) const {
  size_t k = static_cast<size_t>(kind);
  return k >= 7 ? 7 : k;
}

SharedCache::KindCache& SharedCache::cache_of(CacheKind kind) const {
  return *caches_[slot_of(kind)];
}

uint64_t SharedCache::budget(CacheKind kind) const {
  switch (kind) {
    case CacheKind::Sst:
      return budgets_.sst;
    case CacheKind::DecodedNodeRowGroup:
      return budgets_.decoded_node_rg;
    case CacheKind::SstMetadata:
      return budgets_.sst_metadata;
    case CacheKind::EdgeStream:
      return budgets_.edge_stream;
    case CacheKind::EdgeReader:
      return budgets_.edge_reader;
    case CacheKind::PropertySidecar:
      return budgets_.property_sidecar;
    case CacheKind::BloomFilter:
      return budgets_.bloom_filter;
    case CacheKind::TextIndex:
    case CacheKind::VectorIndex:
      return budgets_.search_index;
  }
  // A value outside the enumerators gets budget 0, which insert refuses because an entry weighs at
  // least 192.
  return 0;
}

std::shared_ptr<SharedCache> SharedCache::build(const SharedCacheBudgets& budgets) {
  return std::shared_ptr<SharedCache>(new SharedCache(budgets));
}

SharedCache::SharedCache(const SharedCacheBudgets& budgets)
    : budgets_(budgets),
      registry_(std::make_shared<RegistryCell>(budgets.cache_path_registry)),
      counters_(std::make_shared<CacheCounters>()) {
  // The order must agree with slot_of. TextIndex stands for both search kinds in slot 7, which
  // works because budget() gives them the same figure.
  static constexpr CacheKind kSlotKinds[8] = {
      CacheKind::Sst,         CacheKind::DecodedNodeRowGroup,
      CacheKind::SstMetadata, CacheKind::EdgeStream,
      CacheKind::EdgeReader,  CacheKind::PropertySidecar,
      CacheKind::BloomFilter, CacheKind::TextIndex};
  for (size_t i = 0; i < 8; ++i) {
    CacheKind slot_kind = kSlotKinds[i];
    uint64_t b = budget(slot_kind);
    KindCache::Options o;
    // A zero budget still yields capacity 1; the filter below tests the real b and turns every
    // entry away.
    o.shard_capacities = {std::max<uint64_t>(b, 1)};
    bool search = i == 7;
    o.weigher = [slot_kind, search](const LookupKey& k, const Stored& s) {
      if (search) return entry_weight(s.kind, k.path, s.weight);
      return entry_weight(slot_kind, k.path, s.value ? s.value->value_weight() : 0);
    };
    o.filter = [b](const LookupKey&, const Stored&, uint64_t w) { return b != 0 && w <= b; };
    std::weak_ptr<RegistryCell> weak = registry_;
    o.listener = [this, i, weak, slot_kind, search](LeaveReason reason, const LookupKey& k,
                                                    const Stored& s) {
      // Explicit removals must not get past here: insert_stored and refresh_namespace remove
      // entries while holding the registry mutex, so locking it again on the same thread would
      // deadlock. They update the registry themselves.
      if (reason != LeaveReason::Evicted && reason != LeaveReason::Replaced) return;
      auto cell = weak.lock();
      if (!cell) return;
      const CacheKind kind = search ? s.kind : slot_kind;
      CacheKey key{kind, k.path, k.ordinal};
      if (cell->before_leave) cell->before_leave(key);
      std::lock_guard lock(cell->mutex);
      // The listener runs after the cache let go of its lock: another insert
      // may have put the key back (and registered it) in between. What the
      // cache holds now decides; an insert that lands later re-checks its
      // registration itself (insert step 7).
      if (auto now = caches_[i]->peek(k); now && now->kind == kind) return;
      // Also reached when the other search kind now sits under the same path and ordinal: that is
      // a different registry key, so the charge of the one that left must still go.
      cell->registry.remove(key);
    };
    caches_[i] = std::make_unique<KindCache>(std::move(o));
  }
}

CacheValueHandle SharedCache::get(CacheKind kind, std::string_view path, uint64_t ordinal) {
  auto v = cache_of(kind).get(LookupKeyView{path, ordinal});
  // The lookup key has no kind, so in the shared search slot a text entry can answer a vector
  // lookup. Such a find is dropped and counted as a miss.
  if (v && (kind == CacheKind::TextIndex || kind == CacheKind::VectorIndex) && v->kind != kind) {
    v.reset();
  }
  counters_->add(v ? CacheCounters::hits(kind) : CacheCounters::misses(kind));
  return v ? std::move(v->value) : nullptr;
}

// Returns true only when the key ends up both cached and registered. The mutex is released around
// the cache insert, so what the first locked section established has to be checked again in the
// second.
bool SharedCache::insert_stored(CacheKind kind, std::string_view path, uint64_t ordinal,
                                Stored stored, bool make_room) {
  // The search kinds' object entries insert ordinal 0; their blocks, offsets.
  const bool ordinals = kind == CacheKind::DecodedNodeRowGroup || kind == CacheKind::EdgeStream ||
                        kind == CacheKind::TextIndex || kind == CacheKind::VectorIndex;
  // Kinds outside that list are stored under ordinal 0 whatever the caller passed. get uses its
  // ordinal as given, so they are found only with its default of 0.
  CacheKey key{kind, std::string(path), ordinals ? ordinal : 0};
  LookupKey lookup{key.path, key.ordinal};
  KindCache& cache = cache_of(kind);
  {
    std::lock_guard lock(registry_->mutex);
    CachePathRegistry& reg = registry_->registry;
    if (!reg.admits(key.path)) {
      counters_->add(CacheCounters::unadmitted(kind));
      return false;
    }
    // With a budget of 1000 and other_bytes() of 900, a key charged 150 is refused here, before
    // the loop below sacrifices any entry. sat_sub keeps an overdrawn registry at 0 instead of
    // wrapping to a huge allowance.
    if (sat_sub(reg.budget(), reg.other_bytes()) < CachePathRegistry::key_charge(key)) {
      counters_->add(CacheCounters::unadmitted(kind));
      return false;
    }
    // Each round gives up one key, its cached value and its registration together, until the new
    // key fits or no key is left. Without make_room the first failure refuses.
    while (!reg.register_key(key)) {
      auto victim = make_room ? reg.first_key() : std::nullopt;
      if (!victim) {
        counters_->add(CacheCounters::unadmitted(kind));
        return false;
      }
      remove_key(*victim);
      reg.remove(*victim);
    }
  }
  // The mutex must be free here: an eviction or replacement runs the listener, which locks it.
  cache.insert(lookup, std::move(stored));
  std::lock_guard lock(registry_->mutex);
  CachePathRegistry& reg = registry_->registry;
  // The LRU may have refused the entry or already evicted it; its registration would then charge
  // for nothing.
  if (!cache.contains(lookup)) {
    reg.remove(key);
    return false;
  }
  // Between the two locks a refresh may have dropped the path, or the listener for an older entry
  // may have removed this key's registration. Registering again repairs the second case; if the
  // path or the charge is now refused, entry and registration both go.
  if (reg.admits(key.path) && reg.register_key(key)) return true;
  reg.remove(key);
  cache.remove(lookup);
  return false;
}

bool SharedCache::insert(CacheKind kind, std::string_view path, CacheValueHandle value,
                         uint64_t ordinal) {
  if (kind == CacheKind::TextIndex || kind == CacheKind::VectorIndex || !value) return false;
  counters_->add(CacheCounters::inserts(kind));
  uint64_t w = entry_weight(kind, path, value->value_weight());
  // An entry that weighs exactly the budget still passes.
  if (w > budget(kind)) {
    counters_->add(CacheCounters::oversize(kind));
    return false;
  }
  return insert_stored(kind, path, ordinal, Stored{std::move(value), 0, kind});
}

bool SharedCache::insert_text_index(std::string_view path, CacheValueHandle value,
                                    uint64_t weight) {
  counters_->add(CacheCounters::inserts(CacheKind::TextIndex));
  if (!value || entry_weight(CacheKind::TextIndex, path, weight) > budgets_.search_index) {
    counters_->add(CacheCounters::oversize(CacheKind::TextIndex));
    return false;
  }
  return insert_stored(CacheKind::TextIndex, path, 0,
                       Stored{std::move(value), weight, CacheKind::TextIndex});
}

VectorInsertOutcome SharedCache::insert_vector_index(std::string_view path, CacheValueHandle value,
                                                     uint64_t weight) {
  counters_->add(CacheCounters::inserts(CacheKind::VectorIndex));
  VectorInsertOutcome out;
  // Weight and budget are filled in before any refusal so the caller can report them. A null value
  // or a registry refusal leaves both flags false, which sets them apart from too_heavy.
  out.weight = entry_weight(CacheKind::VectorIndex, path, weight);
  out.search_budget = budgets_.search_index;
  if (out.weight > budgets_.search_index) {
    counters_->add(CacheCounters::oversize(CacheKind::VectorIndex));
    out.too_heavy = true;
    return out;
  }
  if (!value) return out;
  out.cached = insert_stored(CacheKind::VectorIndex, path, 0,
                             Stored{std::move(value), weight, CacheKind::VectorIndex});
  return out;
}

bool SharedCache::insert_search_block(CacheKind kind, std::string_view path, uint64_t ordinal,
                                      CacheValueHandle value) {
  // Ordinal 0 belongs to the whole index object at the same path; a block stored there would
  // replace it.
  if ((kind != CacheKind::TextIndex && kind != CacheKind::VectorIndex) || ordinal == 0 || !value)
    return false;
  counters_->add(CacheCounters::inserts(kind));
  const uint64_t weight = value->value_weight();
  if (entry_weight(kind, path, weight) > budgets_.search_index) {
    counters_->add(CacheCounters::oversize(kind));
    return false;
  }
  return insert_stored(kind, path, ordinal, Stored{std::move(value), weight, kind},
                       /*make_room=*/false);
}

// Drops only the cached value. The key stays charged until the caller also removes it from the
// registry, as the callers here do.
void SharedCache::remove_key(const CacheKey& key) {
  cache_of(key.kind).remove(LookupKey{key.path, key.ordinal});
}

bool SharedCache::contains_key(const CacheKey& key) const {
  return cache_of(key.kind).contains(LookupKey{key.path, key.ordinal});
}

void SharedCache::refresh_namespace(std::string_view namespace_prefix,
                                    std::span<const SstReferencedPaths> ssts) {
  std::string prefix(namespace_prefix);
  std::unordered_set<std::string> live;
  auto add = [&](const std::string& rel) { live.insert(prefix + "/" + rel); };
  for (const auto& s : ssts) {
    add(s.path);
    if (s.bloom) add(*s.bloom);
    for (const auto& p : s.unique_property_indices) add(p);
    for (const auto& p : s.equality_property_indices) add(p);
    if (s.label_index) add(*s.label_index);
    if (s.node_locator) add(*s.node_locator);
  }
  // The closing slash keeps the root "db1/" from being a prefix of paths under "db10/".
  std::string root = prefix;
  if (root.empty() || root.back() != '/') root.push_back('/');
  counters_->add(CacheCounters::kRefreshes);
  std::lock_guard lock(registry_->mutex);
  CachePathRegistry& reg = registry_->registry;
  if (reg.disabled()) counters_->add(CacheCounters::kDisabledRefreshes);
  // The new path set and the removals happen under one lock. An insert caught between its two
  // locked sections then fails its second admission check if its path was dropped, and takes its
  // entry back out.
  for (const CacheKey& stale : reg.record_root(root, std::move(live))) {
    remove_key(stale);
    reg.remove(stale);
  }
}

void SharedCache::refresh_namespace(std::string_view namespace_prefix,
                                    const ManifestPathView& view) {
  auto ssts = view.referenced_sst_paths();
  refresh_namespace(namespace_prefix, std::span<const SstReferencedPaths>(ssts));
}

CacheStats SharedCache::stats() const {
  // The four figures are read one after another, so under concurrent use they need not describe a
  // single moment.
  return CacheStats{counters_->get(0), counters_->get(1), counters_->get(2), caches_[0]->usage()};
}

// For either search kind this is the total of both, since they share a cache.
uint64_t SharedCache::usage(CacheKind kind) const { return cache_of(kind).usage(); }

bool SharedCache::registry_disabled() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->registry.disabled();
}

}  // namespace tavrin
