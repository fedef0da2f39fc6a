// WeakSlotTable: a reader's own index into what the shared cache holds for
// it. Slot i names one cached value of the reader's object (a verified page,
// a decoded property page) by position, so a hit costs no path hashing, no
// lock and no LRU splice: only the reference counts.
//
// Slots hold weak references: the shared cache owns every value and its
// budget alone bounds what stays alive; a value it evicts or drops expires
// here too. Slots are allocated in chunks on first store, so a reader of a
// large object that reads a few pages keeps a few chunks.
//
// Thread-safe: any number of threads may get and set at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "storage/cache/cache.h"

namespace tavrin {

class WeakSlotTable {
 public:
  explicit WeakSlotTable(uint64_t slots);
  ~WeakSlotTable();
  WeakSlotTable(const WeakSlotTable&) = delete;
  WeakSlotTable& operator=(const WeakSlotTable&) = delete;

  uint64_t size() const { return slots_; }
  // The value in slot `i`, or null when the slot is empty, its value has
  // left the cache, or `i` is past the end.
  CacheValueHandle get(uint64_t i) const;
  template <class T>
  std::shared_ptr<const T> get_as(uint64_t i) const {
    return std::static_pointer_cast<const T>(get(i));
  }
  // Points slot `i` at `value` (ignored past the end).
  void set(uint64_t i, const CacheValueHandle& value) const;
  // Slots whose value is still alive (for tests).
  uint64_t live() const;
  // Bytes held besides the chunks (the chunk directory).
  uint64_t retained_bytes() const;

 private:
  static constexpr uint64_t kChunkSlots = 256;
  struct Chunk {
    std::atomic<std::weak_ptr<const CacheValue>> slots[kChunkSlots];
  };

  const uint64_t slots_;
  const uint64_t chunk_count_;
  std::unique_ptr<std::atomic<Chunk*>[]> chunks_;  // each installed once, freed by the table
};

}  // namespace tavrin
