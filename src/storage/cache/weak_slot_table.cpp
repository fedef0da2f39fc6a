/*
 * Maps positions to weakly held cache values through a directory of atomic chunk pointers. set()
 * installs a chunk on the first store into its range, and it stays in place until the destructor,
 * so readers can use a loaded pointer without a lock.
 */
#include "storage/cache/weak_slot_table.h"

namespace tavrin {

WeakSlotTable::WeakSlotTable(uint64_t slots)
    : slots_(slots),
      chunk_count_(slots / kChunkSlots + (slots % kChunkSlots != 0 ? 1 : 0)),
      chunks_(std::make_unique<std::atomic<Chunk*>[]>(chunk_count_)) {}

WeakSlotTable::~WeakSlotTable() {
  // Relaxed loads suffice because no other thread may still use the table during destruction.
  for (uint64_t c = 0; c < chunk_count_; ++c) delete chunks_[c].load(std::memory_order_relaxed);
}

CacheValueHandle WeakSlotTable::get(uint64_t i) const {
  if (i >= slots_) return nullptr;
  const Chunk* chunk = chunks_[i / kChunkSlots].load(std::memory_order_acquire);
  if (!chunk) return nullptr;
  // lock() yields null for a never-filled slot and for an expired value alike.
  return chunk->slots[i % kChunkSlots].load(std::memory_order_acquire).lock();
}

void WeakSlotTable::set(uint64_t i, const CacheValueHandle& value) const {
  if (i >= slots_) return;
  std::atomic<Chunk*>& cell = chunks_[i / kChunkSlots];
  Chunk* chunk = cell.load(std::memory_order_acquire);
  if (!chunk) {
    auto fresh = std::make_unique<Chunk>();
    // The release half publishes the constructed chunk to the acquire loads elsewhere. A thread
    // that loses the race still owns `fresh`, which is freed at the end of this block.
    if (cell.compare_exchange_strong(chunk, fresh.get(), std::memory_order_acq_rel)) {
      chunk = fresh.release();
    }
    // Otherwise another thread installed one: `chunk` now points at it.
  }
  chunk->slots[i % kChunkSlots].store(value, std::memory_order_release);
}

uint64_t WeakSlotTable::live() const {
  uint64_t n = 0;
  for (uint64_t c = 0; c < chunk_count_; ++c) {
    const Chunk* chunk = chunks_[c].load(std::memory_order_acquire);
    if (!chunk) continue;
    for (const auto& slot : chunk->slots)
      if (!slot.load(std::memory_order_acquire).expired()) ++n;
  }
  return n;
}

uint64_t WeakSlotTable::retained_bytes() const {
  return sizeof(*this) + chunk_count_ * sizeof(std::atomic<Chunk*>);
}

}  // namespace tavrin
