// Decoded forms of a committed memtable version's node records, kept so
// that the queries reading one version decode its records once, not once
// each.
//
// An entry belongs to one table copy (a ReadView) and to a text naming what
// was decoded and how (the reader builds it from everything the decoded
// form depends on besides the table: label, names, label dictionary, ...).
// The copy is held weakly: its control block, which cannot be reused while
// a weak reference lives, is the identity, so a later copy never meets an
// earlier copy's entry, and the table itself is freed as soon as no
// snapshot reads it (the entry then leaves at the next lookup or offer).
//
// Values are immutable and shared: a reader keeps using a value after it
// left. One process-wide cache of at most kMemoryDecodeCacheBytes (by the
// weights offered) and kMemoryDecodeCacheEntries entries, the least
// recently used leaving first; a value heavier than the whole bound is not
// kept. The newest entry of a (lineage, text) replaces the older ones:
// a writer's commits do not pile up versions nobody reads again.
//
// Thread-safe: one mutex, held for a lookup or an offer, never while a
// value is built or freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "core/label_dict.h"
#include "storage/memtable/memtable.h"

namespace tavrin {

// The bound of the cache, held beside the store's own budgets (no setting
// covers it), so kept small: the column scan's runs hold only the read
// names (about 8 MB for two names of 100,000 rewritten nodes), so a few
// read plans of such a memtable fit; the label table's winners are kept in
// typed columns too (about 15 MB at 100,000 nodes of eight properties).
inline constexpr uint64_t kMemoryDecodeCacheBytes = uint64_t{64} << 20;
inline constexpr size_t kMemoryDecodeCacheEntries = 16;

// Appends `part` to an entry's key text, length-prefixed, so that no two
// lists of parts make one text.
void append_key_part(std::string& key, std::string_view part);
// Appends the names of `dict`: what the records' label ids mean, a part of
// every decoded form that reads labels.
void append_label_dict_part(std::string& key, const LabelDict& dict);

class MemoryDecodeCache {
 public:
  // The value of (`table`, `key`) offered as a T, or null.
  template <class T>
  static std::shared_ptr<const T> find(const ReadView& table, std::string_view key) {
    return std::static_pointer_cast<const T>(find_value(table, key, typeid(T)));
  }

  // Keeps `value` (weighing `bytes`) for (`table`, `key`), replacing any
  // value of the same text over the same table or an earlier or later copy
  // of its lineage. Dropped when the cache is off or the value too heavy.
  template <class T>
  static void offer(const ReadView& table, std::string key, std::shared_ptr<const T> value,
                    uint64_t bytes) {
    offer_value(table, std::move(key), typeid(T), std::move(value), bytes);
  }

  // Whether lookups and offers use the cache (on by default); the entries
  // stay while it is off. For tests that compare with the uncached read.
  static void set_enabled(bool on);
  static bool enabled();
  // Drops every entry.
  static void clear();

  // What the cache holds now (after dropping entries whose table is gone).
  static uint64_t held_bytes();
  static size_t held_entries();

 private:
  static std::shared_ptr<const void> find_value(const ReadView& table, std::string_view key,
                                                std::type_index type);
  static void offer_value(const ReadView& table, std::string key, std::type_index type,
                          std::shared_ptr<const void> value, uint64_t bytes);
};

}  // namespace tavrin
