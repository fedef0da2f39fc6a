/*
 * Keeps decoded nodes, and the fact that a node is missing, in a hash table under a fixed byte
 * budget. Lookups copy a view out or share the cached pointer; inserts weigh the entry and meet in
 * insert_entry, which evicts until the newcomer fits. One mutex guards the table, the eviction
 * index and the running total, and the three must change together. Hits and misses are atomics
 * added after the lock is released.
 */
#include "storage/cache/node_cache.h"

namespace tavrin {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// The zero test also protects the division below. A product out of range sticks at UINT64_MAX, so
// a huge size cannot wrap round to a small weight that fits the budget.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

bool NodeCacheKey::operator==(const NodeCacheKey& o) const {
  if (version != o.version || store_id != o.store_id || engine_id != o.engine_id || id != o.id ||
      label != o.label)
    return false;
  if (namespace_prefix == o.namespace_prefix) return true;
  if (!namespace_prefix || !o.namespace_prefix) return false;
  return *namespace_prefix == *o.namespace_prefix;
}

size_t NodeCacheKeyHash::operator()(const NodeCacheKey& k) const {
  size_t h = std::hash<NodeId>{}(k.id);
  auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<uint64_t>{}(k.version));
  mix(std::hash<uint64_t>{}(k.store_id));
  mix(std::hash<uint64_t>{}(k.engine_id));
  mix(std::hash<std::string>{}(k.label));
  // The text is hashed, not the pointer, because equality also accepts equal prefixes held by
  // different pointers, and equal keys must hash alike.
  if (k.namespace_prefix) mix(std::hash<std::string>{}(*k.namespace_prefix));
  return h;
}

uint64_t NodeCache::value_weight(const Value& v) {
  uint64_t w = 32;
  switch (v.kind()) {
    case ValueKind::Str:
      return sat_add(w, v.as_str().capacity());
    case ValueKind::Bytes:
      return sat_add(w, v.as_bytes().capacity());
    case ValueKind::VecI8:
      return sat_add(w, v.as_vec_i8().codes.capacity());
    case ValueKind::Vec:
      return sat_add(w, sat_mul(4, v.as_vec().size()));
    case ValueKind::List:
      // Each element costs 32 on top of its own weight, so a list of two values from the default
      // case weighs 32 + 2 * (32 + 32) = 160.
      for (const Value& e : v.as_list()) w = sat_add(w, sat_add(32, value_weight(e)));
      return w;
    case ValueKind::Map:
      for (const auto& [k, e] : v.as_map()) w = sat_add(w, sat_add(96 + k.size(), value_weight(e)));
      return w;
    default:
      return w;
  }
}

namespace {

uint64_t weight_of(const NodeCacheKey& key, const NodeView* node) {
  // The label counts twice and the prefix once: entries_ and order_ each hold a copy of the key,
  // with its own label but the same shared prefix. A missing node with a 4-byte label and a
  // 10-byte prefix weighs 384 + 8 + 10 + 32 = 434. No result is below 416, which leaves 0 free to
  // mean "compute it" in insert_shared.
  uint64_t w = sat_add(384, sat_mul(2, key.label.size()));
  if (key.namespace_prefix) w = sat_add(w, key.namespace_prefix->size());
  if (!node) return sat_add(w, 32);
  uint64_t part = 128 + 80;
  for (const auto& l : node->labels) part = sat_add(part, 96 + l.size());
  for (const auto& [k, v] : node->properties)
    part = sat_add(part, sat_add(96 + k.size(), NodeCache::value_weight(v)));
  return sat_add(w, part);
}

}  // namespace

uint64_t NodeCache::entry_weight(const NodeCacheKey& key, const std::optional<NodeView>& node) {
  return weight_of(key, node ? &*node : nullptr);
}

uint64_t NodeCache::entry_weight(const NodeCacheKey& key, const NodeView* node) {
  return weight_of(key, node);
}

NodeCache::NodeCache(uint64_t budget_bytes)
    : counters_(std::make_shared<NodeCacheCounters>()), budget_(budget_bytes) {}

NodeCacheLookup NodeCache::lookup_locked(const NodeCacheKey& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  NodeCacheLookup r;
  if (!it->second.node) {
    r.kind = NodeCacheLookup::Kind::Absent;
  } else {
    r.kind = NodeCacheLookup::Kind::Node;
    r.node = *it->second.node;
    // insert_shared stores a view as it came, so the id is set from the key here.
    r.node->id = key.id;
  }
  return r;
}

NodeCacheLookup NodeCache::get(const NodeCacheKey& key) {
  NodeCacheLookup r;
  {
    std::lock_guard lock(mutex_);
    r = lookup_locked(key);
  }
  (r.kind == NodeCacheLookup::Kind::Miss ? counters_->misses : counters_->hits)
      .fetch_add(1, std::memory_order_relaxed);
  return r;
}

std::vector<NodeCacheLookup> NodeCache::get_for_batch(const std::vector<NodeCacheKey>& keys) {
  std::vector<NodeCacheLookup> out;
  out.reserve(keys.size());
  uint64_t hits = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& k : keys) {
      out.push_back(lookup_locked(k));
      hits += out.back().kind != NodeCacheLookup::Kind::Miss;
    }
  }
  counters_->hits.fetch_add(hits, std::memory_order_relaxed);
  counters_->misses.fetch_add(keys.size() - hits, std::memory_order_relaxed);
  return out;
}

std::vector<NodeCacheSharedLookup> NodeCache::get_shared_for_batch(
    const std::vector<NodeCacheKey>& keys) {
  std::vector<NodeCacheSharedLookup> out(keys.size());
  uint64_t hits = 0;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = entries_.find(keys[i]);
      if (it == entries_.end()) continue;
      out[i].kind = it->second.node ? NodeCacheLookup::Kind::Node : NodeCacheLookup::Kind::Absent;
      out[i].node = it->second.node;
      out[i].weight = it->second.weight;
      ++hits;
    }
  }
  counters_->hits.fetch_add(hits, std::memory_order_relaxed);
  counters_->misses.fetch_add(keys.size() - hits, std::memory_order_relaxed);
  return out;
}

void NodeCache::insert(const NodeCacheKey& key, const std::optional<NodeView>& node) {
  const uint64_t w = entry_weight(key, node);
  NodeViewPtr stored;
  // An entry over budget is not copied, since insert_entry turns it away by the same weight. The
  // null left in stored is therefore never recorded as a missing node.
  if (node && budget_ >= w) {
    auto copy = std::make_shared<NodeView>(*node);
    copy->id = key.id;
    stored = std::move(copy);
  }
  insert_entry(key, std::move(stored), w);
}

void NodeCache::insert_shared(const NodeCacheKey& key, NodeViewPtr node, uint64_t weight) {
  if (weight == 0) {
    weight = weight_of(key, node.get());
  }
  insert_entry(key, std::move(node), weight);
}

void NodeCache::insert_entry(const NodeCacheKey& key, NodeViewPtr node, uint64_t w) {
  counters_->inserts.fetch_add(1, std::memory_order_relaxed);
  if (budget_ < w) return;
  std::lock_guard lock(mutex_);
  // The old entry must leave both containers and the total first; emplace below would otherwise
  // keep the old value while order_ gained a second row for the key.
  if (auto it = entries_.find(key); it != entries_.end()) {
    used_ = sat_sub(used_, it->second.weight);
    order_.erase({key.version, it->second.seq});
    entries_.erase(it);
  }
  // order_ sorts by version, then by sequence number, so its first row belongs to the oldest
  // version. The newcomer is not in it yet and cannot evict itself: with versions 5 and 6 cached,
  // adding version 4 may push out 5, and 4 is then the first to go next time.
  while (sat_add(used_, w) > budget_ && !order_.empty()) {
    auto oldest = order_.begin();
    auto it = entries_.find(oldest->second);
    if (it != entries_.end()) {
      used_ = sat_sub(used_, it->second.weight);
      entries_.erase(it);
    }
    order_.erase(oldest);
    counters_->evictions.fetch_add(1, std::memory_order_relaxed);
  }
  // The table gives its buckets back once eviction has emptied most of it, to
  // twice the entries left: a table that shrank must lose three quarters of
  // those again, or double, before it is rebuilt once more, so a cache
  // running at its budget never rebuilds on every insert.
  if (entries_.bucket_count() > 64 && entries_.size() < entries_.bucket_count() / 8) {
    // With 800 buckets and 99 entries this asks for 199 buckets. A rehash invalidates iterators,
    // and none into entries_ is in use at this point.
    entries_.rehash(2 * entries_.size() + 1);
    ++shrinks_;
  }
  uint64_t seq = next_seq_++;
  order_.emplace(std::make_pair(key.version, seq), key);
  entries_.emplace(key, Entry{std::move(node), seq, w});
  used_ = sat_add(used_, w);
}

uint64_t NodeCache::used_bytes() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t NodeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

size_t NodeCache::bucket_count() const {
  std::lock_guard lock(mutex_);
  return entries_.bucket_count();
}

uint64_t NodeCache::shrinks() const {
  std::lock_guard lock(mutex_);
  return shrinks_;
}

}  // namespace tavrin
