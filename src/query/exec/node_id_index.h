// NodeIdIndex: node ids numbered 0, 1, 2, ... in the order they are first
// added, for the per-call tables of expansion (the edge-list cache, the
// target memo), which keep their payloads in plain vectors under these
// numbers. One open-addressing table of (id, number) slots, probed linearly,
// at most half full; ids are compared as two 64-bit words and hashed inline,
// where a node-based map pays an allocation per id and a byte compare per
// probe. Nothing is ever removed but by clear().
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/node_id.h"

namespace tavrin {

// Starts loading the cache line at `p`; never faults. An instruction of its
// own on x86-64: g++ drops some __builtin_prefetch calls in inlined loops.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" ::"m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

class NodeIdIndex {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // The number of `id`, or kAbsent.
  uint32_t find(const NodeId& id) const {
    if (slots_.empty()) return kAbsent;
    const Words w = words(id);
    for (size_t i = hash(w) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.number == kAbsent) return kAbsent;
      if (s.w.a == w.a && s.w.b == w.b) return s.number;
    }
  }

  // The number of `id`, and true when it was added now (numbered size()
  // before the call).
  std::pair<uint32_t, bool> insert(const NodeId& id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const Words w = words(id);
    for (size_t i = hash(w) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.number == kAbsent) {
        s.w = w;
        s.number = static_cast<uint32_t>(size_++);
        return {s.number, true};
      }
      if (s.w.a == w.a && s.w.b == w.b) return {s.number, false};
    }
  }

  // Starts loading the slot where a probe for `id` begins, so that a find
  // issued a little later does not wait for memory.
  void prefetch(const NodeId& id) const {
    if (!slots_.empty()) prefetch_line(&slots_[hash(words(id)) & mask_]);
  }

  size_t size() const { return size_; }
  // Room for `n` ids in all without growing.
  void reserve(size_t n) {
    size_t slots = slots_.empty() ? 16 : slots_.size();
    while (slots < 2 * n) slots *= 2;
    if (slots > slots_.size()) rehash(slots);
  }
  // Forgets every id; keeps the table's memory for reuse.
  void clear() {
    if (size_ == 0) return;
    for (Slot& s : slots_) s.number = kAbsent;
    size_ = 0;
  }

 private:
  struct Words {
    uint64_t a = 0, b = 0;
  };
  struct Slot {
    Words w;
    uint32_t number = kAbsent;
  };

  static Words words(const NodeId& id) {
    Words w;
    std::memcpy(&w.a, id.bytes().data(), 8);
    std::memcpy(&w.b, id.bytes().data() + 8, 8);
    return w;
  }
  // Both halves mixed: ids may differ in either half only (sequential low
  // halves, random high ones, or the reverse).
  static size_t hash(const Words& w) {
    uint64_t h = w.a ^ (w.b * 0x9E3779B97F4A7C15ull);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<size_t>(h);
  }

  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

  void rehash(size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slots, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.number == kAbsent) continue;
      for (size_t i = hash(s.w) & mask_;; i = (i + 1) & mask_) {
        if (slots_[i].number == kAbsent) {
          slots_[i] = s;
          break;
        }
      }
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace tavrin
