// BoundedCache: the small per-snapshot cache (decoded row groups, opened
// readers, side-car HEADs): a hash map under one mutex, bounded by a byte
// budget and an entry count, evicting the entry hit or inserted longest ago.
// The mutex is held for one get or one insert, never across a read, so one
// snapshot can be shared by the threads of its request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavrin {

template <class Key, class Value, class Hash = std::hash<Key>>
class BoundedCache {
 public:
  BoundedCache(uint64_t max_bytes, uint64_t max_entries)
      : max_bytes_(max_bytes), max_entries_(max_entries) {}
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // A reference on the cached value (its stamp refreshed), or null.
  std::shared_ptr<const Value> get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.stamp = next_tick();
    return it->second.value;
  }

  // Stores `value` under `key` with `weight`. Heavier than the budget, or a
  // cache of no entries: nothing happens (an older entry under the key
  // stays). Otherwise replaces the key's entry and evicts the entries with
  // the smallest stamps until the count and the bytes fit.
  void insert(const Key& key, std::shared_ptr<const Value> value, uint64_t weight) {
    std::lock_guard lock(mutex_);
    if (weight > max_bytes_ || max_entries_ == 0) return;
    if (auto it = entries_.find(key); it != entries_.end()) {
      used_bytes_ = sub(used_bytes_, it->second.weight);
      entries_.erase(it);
    }
    while (!entries_.empty() &&
           (entries_.size() >= max_entries_ || add(used_bytes_, weight) > max_bytes_)) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.stamp < oldest->second.stamp) oldest = it;
      used_bytes_ = sub(used_bytes_, oldest->second.weight);
      entries_.erase(oldest);
    }
    used_bytes_ = add(used_bytes_, weight);
    entries_.emplace(key, Entry{std::move(value), weight, next_tick()});
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  uint64_t used_bytes() const {
    std::lock_guard lock(mutex_);
    return used_bytes_;
  }
  uint64_t max_bytes() const { return max_bytes_; }
  uint64_t max_entries() const { return max_entries_; }

 private:
  struct Entry {
    std::shared_ptr<const Value> value;
    uint64_t weight = 0;
    uint64_t stamp = 0;
  };
  static uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
  static uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
  uint64_t next_tick() {
    if (tick_ != UINT64_MAX) ++tick_;
    return tick_;
  }

  const uint64_t max_bytes_;
  const uint64_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, Hash> entries_;  // guarded by mutex_
  uint64_t used_bytes_ = 0;                       // guarded by mutex_
  uint64_t tick_ = 0;                             // guarded by mutex_
};

}  // namespace tavrin
