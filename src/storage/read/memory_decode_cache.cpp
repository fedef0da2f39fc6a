/*
 * Keeps values decoded from memtables in one process-wide list, most recently used first, and
 * finds them by table, key text and value type. Lookups and offers share one mutex and first sweep
 * out entries whose table is gone; entries hold tables weakly, so the cache keeps no memtable
 * alive. An offer replaces entries for the same text over the same lineage, then evicts from the
 * tail until both limits hold. Removed values are collected in a vector declared before the lock,
 * so they are destroyed after it is released.
 */
#include "storage/read/memory_decode_cache.h"

#include <atomic>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "storage/memtable/read_view_identity.h"

namespace tavrin {

namespace {

struct DecodedEntry {
  std::weak_ptr<const Memtable> table;
  std::string key;
  // The value is stored as void, so its type is part of the match: the same key text under another
  // type is another entry.
  std::type_index type;
  std::shared_ptr<const void> value;
  // The size stated by whoever offered the value; it is not measured here.
  uint64_t bytes = 0;
};

struct DecodedCacheState {
  std::mutex mutex;
  std::list<DecodedEntry> entries;  // guarded by mutex; most recent first
  // The sum of the entries' bytes; each insertion and erasure must adjust it.
  uint64_t bytes = 0;               // guarded by mutex
};

DecodedCacheState& global_decoded_cache() {
  // Not deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* state = new DecodedCacheState();
  return *state;
}

// Relaxed access is enough, as the flag guards no data: the entries are covered by the mutex.
std::atomic<bool> global_decoded_cache_on{true};

// Moves the values of the entries that leave to `out`, so that they are
// freed after the mutex is released.
void erase_decoded(DecodedCacheState& s, std::list<DecodedEntry>::iterator it,
                   std::vector<std::shared_ptr<const void>>& out) {
  s.bytes -= it->bytes;
  out.push_back(std::move(it->value));
  s.entries.erase(it);
}

// Drops the entries whose table no snapshot reads any more.
void sweep_decoded_locked(DecodedCacheState& s, std::vector<std::shared_ptr<const void>>& out) {
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    // Taken first, because erasing invalidates `it` but no other list iterator.
    auto next = std::next(it);
    if (it->table.expired()) erase_decoded(s, it, out);
    it = next;
  }
}

}  // namespace

std::shared_ptr<const void> MemoryDecodeCache::find_value(const ReadView& table,
                                                          std::string_view key,
                                                          std::type_index type) {
  if (!table || !global_decoded_cache_on.load(std::memory_order_relaxed)) return nullptr;
  std::vector<std::shared_ptr<const void>> dropped;
  DecodedCacheState& s = global_decoded_cache();
  std::lock_guard lock(s.mutex);
  sweep_decoded_locked(s, dropped);
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (it->type != type || it->key != key || !same_table(it->table, table)) continue;
    // Relinks the node at the front without copying it. The caller gets its own reference, so a
    // later eviction does not free the value under it.
    s.entries.splice(s.entries.begin(), s.entries, it);
    return s.entries.front().value;
  }
  return nullptr;
}

void MemoryDecodeCache::offer_value(const ReadView& table, std::string key, std::type_index type,
                                    std::shared_ptr<const void> value, uint64_t bytes) {
  // A value above the whole limit is refused here; otherwise the eviction loop would empty the
  // cache, new entry included.
  if (!table || !value || !global_decoded_cache_on.load(std::memory_order_relaxed) ||
      bytes > kMemoryDecodeCacheBytes)
    return;
  std::vector<std::shared_ptr<const void>> dropped;
  std::vector<ReadView> compared;  // freed after the mutex too
  DecodedCacheState& s = global_decoded_cache();
  std::lock_guard lock(s.mutex);
  sweep_decoded_locked(s, dropped);
  // The same text over this copy or another copy of its lineage (alive,
  // so the lineage compared is still its own) gives way.
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    auto next = std::next(it);
    if (it->type == type && it->key == key) {
      // Null if the table died since the sweep; that entry is left for the next one. Tables
      // without a lineage match only when they are the same object.
      const ReadView& held = compared.emplace_back(it->table.lock());
      if (held && (held == table || (table->lineage() && held->lineage() == table->lineage())))
        erase_decoded(s, it, dropped);
    }
    it = next;
  }
  s.entries.push_front(DecodedEntry{table, std::move(key), type, std::move(value), bytes});
  s.bytes += bytes;
  // With a limit of 100, 90 held and 30 offered, tail entries go until at most 100 remain. The new
  // entry fits by itself, so the byte limit cannot evict it.
  while (s.bytes > kMemoryDecodeCacheBytes || s.entries.size() > kMemoryDecodeCacheEntries)
    erase_decoded(s, std::prev(s.entries.end()), dropped);
}

// Switching off only stops lookups and offers; held entries stay until clear() or a sweep.
void MemoryDecodeCache::set_enabled(bool on) {
  global_decoded_cache_on.store(on, std::memory_order_relaxed);
}

void MemoryDecodeCache::clear() {
  std::vector<std::shared_ptr<const void>> dropped;
  DecodedCacheState& s = global_decoded_cache();
  std::lock_guard lock(s.mutex);
  while (!s.entries.empty()) erase_decoded(s, s.entries.begin(), dropped);
}

void append_key_part(std::string& key, std::string_view part) {
  // The length prefix keeps parts apart: "ab", "c" and "a", "bc" give different keys.
  const uint64_t n = part.size();
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(part);
}

void append_label_dict_part(std::string& key, const LabelDict& dict) {
  // The count comes first, so names cannot be confused with key parts that follow the dictionary.
  append_key_part(key, std::to_string(dict.size()));
  for (const auto& name : dict.names()) append_key_part(key, name);
}

bool MemoryDecodeCache::enabled() {
  return global_decoded_cache_on.load(std::memory_order_relaxed);
}

uint64_t MemoryDecodeCache::held_bytes() {
  std::vector<std::shared_ptr<const void>> dropped;
  DecodedCacheState& s = global_decoded_cache();
  std::lock_guard lock(s.mutex);
  // Swept first, so that values of dead tables are not counted.
  sweep_decoded_locked(s, dropped);
  return s.bytes;
}

size_t MemoryDecodeCache::held_entries() {
  std::vector<std::shared_ptr<const void>> dropped;
  DecodedCacheState& s = global_decoded_cache();
  std::lock_guard lock(s.mutex);
  sweep_decoded_locked(s, dropped);
  return s.entries.size();
}

}  // namespace tavrin
