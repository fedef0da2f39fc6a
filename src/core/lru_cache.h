// WeightedLruCache: a sharded, weighted LRU cache with leave listeners and
// get-or-fetch with shared waiters. Used by the shared per-kind caches and the
// range cache's memory tier.
//
// - Each entry has a weight (the weigher's answer, saturating); each shard
//   evicts least-recently-used entries until a new entry fits its capacity.
//   A shard keeps two pools: new entries enter the low-priority pool, an
//   entry read again moves to the high-priority pool (at most `high_ratio` of
//   the capacity; its oldest entries fall back to the low pool), and eviction
//   takes the low pool's oldest entries first, so one scan cannot flush the
//   entries that are read repeatedly.
// - An admission filter decides whether an entry is taken at all; an entry
//   heavier than its shard's capacity is never taken.
// - The leave listener is told of every entry that leaves (evicted, replaced
//   by a newer value under its key, removed explicitly, cleared). It runs after
//   the shard lock is released, on the thread that caused the leave, so it may
//   take other locks and even call back into the cache.
// - get_or_fetch runs at most one fetch per missing key at a time: callers that
//   miss while a fetch of the key is under way wait for its outcome, success
//   or error, instead of fetching again.
// Values are copied out (keep them cheap to copy: shared handles).
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tavrin {

enum class LeaveReason : uint8_t { Evicted, Replaced, Removed, Cleared };

// A mutex that spins briefly before sleeping: shard critical sections are a
// hash lookup and a list splice, far shorter than a sleep and wake-up.
class ShardMutex {
 public:
  ShardMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~ShardMutex() { pthread_mutex_destroy(&m_); }
  ShardMutex(const ShardMutex&) = delete;
  ShardMutex& operator=(const ShardMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }

 private:
  pthread_mutex_t m_;
};

// Where a value handed out by get_or_fetch came from.
enum class ValueSource : uint8_t {
  Memory,  // held by the cache
  Disk,    // the fetch found it in a lower tier (reported by the fetch itself)
  Fetch,   // fetched from the origin, by this caller or one it waited for
};

template <class E>
struct FetchFailure {
  enum class Kind : uint8_t {
    External,       // the fetch failed; `error` holds its error
    ChannelClosed,  // the fetch ended without an outcome
  } kind;
  std::optional<E> error;
};

template <class K, class V, class E = int, class Hash = std::hash<K>>
class WeightedLruCache {
 public:
  using Weigher = std::function<uint64_t(const K&, const V&)>;
  using Filter = std::function<bool(const K&, const V&, uint64_t weight)>;
  using Listener = std::function<void(LeaveReason, const K&, const V&)>;

  struct Options {
    // Capacity of each shard in weight units; at least one shard.
    std::vector<uint64_t> shard_capacities{1};
    Weigher weigher;    // absent: every entry weighs 1
    Filter filter;      // absent: admit everything that fits
    Listener listener;  // absent: nobody is told
    double high_ratio = 0.9;
  };

  explicit WeightedLruCache(Options options)
      : weigher_(std::move(options.weigher)),
        filter_(std::move(options.filter)),
        listener_(std::move(options.listener)) {
    if (options.shard_capacities.empty()) options.shard_capacities.push_back(1);
    for (uint64_t cap : options.shard_capacities) {
      double high = static_cast<double>(cap) * options.high_ratio;
      shards_.push_back(std::make_unique<Shard>(
          cap, high >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(high)));
    }
  }
  WeightedLruCache(const WeightedLruCache&) = delete;
  WeightedLruCache& operator=(const WeightedLruCache&) = delete;

  // Splits `capacity` into `shards` parts, the first (capacity mod shards)
  // one unit larger.
  static std::vector<uint64_t> split_capacity(uint64_t capacity, size_t shards) {
    if (shards == 0) shards = 1;
    std::vector<uint64_t> out(shards, capacity / shards);
    for (size_t i = 0; i < capacity % shards; ++i) ++out[i];
    return out;
  }

  // A copy of the value, marked most recently used; none on a miss. `Q` is
  // K or another form of it that Hash (transparent) and == accept, so a
  // lookup need not build a K.
  template <class Q = K>
  std::optional<V> get(const Q& key) {
    Shard& s = shard_of(key);
    std::lock_guard lock(s.mutex);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    s.touch(it->second);
    return it->second->value;
  }

  // A copy of the value without marking it used; none on a miss.
  std::optional<V> peek(const K& key) const {
    const Shard& s = shard_of(key);
    std::lock_guard lock(s.mutex);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    return it->second->value;
  }

  bool contains(const K& key) const {
    const Shard& s = shard_of(key);
    std::lock_guard lock(s.mutex);
    return s.index.count(key) != 0;
  }

  // Inserts or replaces; returns whether the value was taken. A refused value
  // leaves any older value under the key in place.
  bool insert(K key, V value) {
    std::vector<Leaving> leaving;
    bool taken;
    {
      Shard& s = shard_of(key);
      std::lock_guard lock(s.mutex);
      taken = insert_locked(s, std::move(key), std::move(value), &leaving);
    }
    notify(leaving);
    return taken;
  }

  // Removes the entry of `key`; returns whether there was one.
  bool remove(const K& key) {
    std::vector<Leaving> leaving;
    {
      Shard& s = shard_of(key);
      std::lock_guard lock(s.mutex);
      auto it = s.index.find(key);
      if (it == s.index.end()) return false;
      leaving.push_back(
          {LeaveReason::Removed, std::move(it->second->key), std::move(it->second->value)});
      s.erase(it->second);
      s.index.erase(it);
    }
    notify(leaving);
    return true;
  }

  void clear() {
    std::vector<Leaving> leaving;
    for (auto& sp : shards_) {
      std::lock_guard lock(sp->mutex);
      for (auto* list : {&sp->high, &sp->low}) {
        for (auto& e : *list)
          leaving.push_back({LeaveReason::Cleared, std::move(e.key), std::move(e.value)});
        list->clear();
      }
      sp->index.clear();
      sp->usage = 0;
      sp->high_usage = 0;
    }
    notify(leaving);
  }

  // Total weight held.
  uint64_t usage() const {
    uint64_t u = 0;
    for (auto& sp : shards_) {
      std::lock_guard lock(sp->mutex);
      u = sat_add(u, sp->usage);
    }
    return u;
  }
  size_t size() const {
    size_t n = 0;
    for (auto& sp : shards_) {
      std::lock_guard lock(sp->mutex);
      n += sp->index.size();
    }
    return n;
  }
  size_t shard_count() const { return shards_.size(); }
  uint64_t shard_capacity(size_t i) const { return shards_[i]->capacity; }

  // The cached value, or the outcome of one fetch shared by every caller that
  // misses while it runs. `fetch` returns the value and where it came from
  // (Fetch or Disk); a success is inserted (subject to the filter) before the
  // waiters are released. A failure is not cached.
  template <class F>
  Result<std::pair<V, ValueSource>, FetchFailure<E>> get_or_fetch(const K& key, F&& fetch) {
    Shard& s = shard_of(key);
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(s.mutex);
      auto it = s.index.find(key);
      if (it != s.index.end()) {
        s.touch(it->second);
        return std::pair<V, ValueSource>(it->second->value, ValueSource::Memory);
      }
      auto fit = s.flights.find(key);
      if (fit != s.flights.end()) {
        flight = fit->second;
      } else {
        flight = std::make_shared<Flight>();
        s.flights.emplace(key, flight);
        leader = true;
      }
    }
    if (!leader) {
      std::unique_lock wait(flight->mutex);
      flight->cv.wait(wait, [&] { return flight->done; });
      if (flight->value) return std::pair<V, ValueSource>(*flight->value, flight->source);
      if (flight->error)
        return std::unexpected(FetchFailure<E>{FetchFailure<E>::Kind::External, flight->error});
      return std::unexpected(FetchFailure<E>{FetchFailure<E>::Kind::ChannelClosed, std::nullopt});
    }
    // Whatever happens below, the flight is finished and unregistered, so no
    // waiter can hang (a fetch that unwinds leaves them a closed channel).
    struct Finish {
      WeightedLruCache* cache;
      Shard& shard;
      const K& key;
      std::shared_ptr<Flight> flight;
      ~Finish() {
        {
          std::lock_guard lock(shard.mutex);
          shard.flights.erase(key);
        }
        {
          std::lock_guard lock(flight->mutex);
          flight->done = true;
        }
        flight->cv.notify_all();
      }
    } finish{this, s, key, flight};
    Result<std::pair<V, ValueSource>, E> r = fetch();
    if (!r) {
      std::lock_guard lock(flight->mutex);
      flight->error = r.error();
      return std::unexpected(
          FetchFailure<E>{FetchFailure<E>::Kind::External, std::move(r.error())});
    }
    insert(key, r->first);
    {
      std::lock_guard lock(flight->mutex);
      flight->value = r->first;
      flight->source = r->second;
    }
    return std::move(*r);
  }

 private:
  struct Entry {
    K key;
    V value;
    uint64_t weight;
    bool high = false;  // in the high-priority pool
  };
  struct Flight {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;       // guarded by mutex
    std::optional<V> value;  // guarded by mutex
    ValueSource source = ValueSource::Fetch;
    std::optional<E> error;  // guarded by mutex
  };
  struct Shard {
    using Iter = typename std::list<Entry>::iterator;
    Shard(uint64_t cap, uint64_t high_cap) : capacity(cap), high_capacity(high_cap) {}
    mutable ShardMutex mutex;
    const uint64_t capacity;
    const uint64_t high_capacity;
    uint64_t usage = 0;       // guarded by mutex
    uint64_t high_usage = 0;  // guarded by mutex
    std::list<Entry> high;    // guarded by mutex; front is newest
    std::list<Entry> low;     // guarded by mutex; front is newest

    // Marks an entry used: to the front of the high pool.
    void touch(Iter it) {
      if (it->high) {
        high.splice(high.begin(), high, it);
        return;
      }
      it->high = true;
      high_usage += it->weight;
      high.splice(high.begin(), low, it);
      while (high_usage > high_capacity && !high.empty()) {
        Iter last = std::prev(high.end());
        last->high = false;
        high_usage -= last->weight;
        low.splice(low.begin(), high, last);
      }
    }
    void erase(Iter it) {
      usage -= it->weight;
      if (it->high) {
        high_usage -= it->weight;
        high.erase(it);
      } else {
        low.erase(it);
      }
    }
    bool empty() const { return high.empty() && low.empty(); }
    // The next entry to evict: the low pool's oldest, else the high pool's.
    Iter victim() { return low.empty() ? std::prev(high.end()) : std::prev(low.end()); }
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash, std::equal_to<>>
        index;                                                     // guarded by mutex
    std::unordered_map<K, std::shared_ptr<Flight>, Hash> flights;  // guarded by mutex
  };
  struct Leaving {
    LeaveReason reason;
    K key;
    V value;
  };

  static uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }

  template <class Q = K>
  Shard& shard_of(const Q& key) const {
    if (shards_.size() == 1) return *shards_[0];
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return *shards_[h % shards_.size()];
  }

  bool insert_locked(Shard& s, K key, V value, std::vector<Leaving>* leaving) {
    uint64_t w = weigher_ ? weigher_(key, value) : 1;
    if (w > s.capacity) return false;
    if (filter_ && !filter_(key, value, w)) return false;
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      leaving->push_back({LeaveReason::Replaced, it->second->key, std::move(it->second->value)});
      s.erase(it->second);
      s.index.erase(it);
    }
    while (s.usage + w > s.capacity && !s.empty()) {
      auto victim = s.victim();
      s.index.erase(victim->key);
      leaving->push_back({LeaveReason::Evicted, std::move(victim->key), std::move(victim->value)});
      s.erase(victim);
    }
    s.low.push_front(Entry{key, std::move(value), w, false});
    s.index.emplace(std::move(key), s.low.begin());
    s.usage += w;
    return true;
  }

  void notify(std::vector<Leaving>& leaving) {
    if (!listener_) return;
    for (auto& l : leaving) listener_(l.reason, l.key, l.value);
  }

  Weigher weigher_;
  Filter filter_;
  Listener listener_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace tavrin
