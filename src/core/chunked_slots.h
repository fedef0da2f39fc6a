// Records kept in fixed-size chunks that never move, as one random-access
// sequence: a buffer grows without copying what it holds, and a sort
// reorders the records where they lie.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace tavrin {

// Each chunk owns kPerChunk slots, and the struct keeps no count of those in use, so the caller
// must track it. Growing may move the vector's pointers but not the slots, so references to slots
// stay valid.
template <class Slot, uint64_t kPerChunk>
struct ChunkedSlots {
  std::vector<std::unique_ptr<Slot[]>> chunks;

  // With kPerChunk 4, index 10 lands in chunk 2, slot 2. Nothing checks the range: i must be below
  // capacity().
  Slot& operator[](uint64_t i) { return chunks[i / kPerChunk][i % kPerChunk]; }
  // Slots the chunks hold, used or not.
  uint64_t capacity() const { return uint64_t{chunks.size()} * kPerChunk; }
  // Slots of a trivial type start with indeterminate values, so write each one before reading it.
  void add_chunk() { chunks.push_back(std::make_unique_for_overwrite<Slot[]>(kPerChunk)); }

  // Holds the container's address and an index rather than a slot pointer, so it crosses chunk
  // borders and survives add_chunk(), but not a move of the container.
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = Slot*;
    using reference = Slot&;

    Iterator() = default;
    Iterator(ChunkedSlots* c, difference_type i) : c_(c), i_(i) {}
    reference operator*() const { return (*c_)[static_cast<uint64_t>(i_)]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    Iterator& operator++() { return ++i_, *this; }
    Iterator operator++(int) { return Iterator(c_, i_++); }
    Iterator& operator--() { return --i_, *this; }
    Iterator operator--(int) { return Iterator(c_, i_--); }
    Iterator& operator+=(difference_type n) { return i_ += n, *this; }
    Iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend Iterator operator+(Iterator a, difference_type n) { return a += n; }
    friend Iterator operator+(difference_type n, Iterator a) { return a += n; }
    friend Iterator operator-(Iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.i_ - b.i_; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.i_ <=> b.i_; }

   private:
    ChunkedSlots* c_ = nullptr;
    difference_type i_ = 0;
  };

  // Touches no slot, so i may equal capacity() to mark an end.
  Iterator at(uint64_t i) { return Iterator(this, static_cast<std::ptrdiff_t>(i)); }
};

}  // namespace tavrin
