// Moving the top of a binary min-heap of source indexes down to its place,
// for the k-way merges of sort runs: when the top source yields a record and
// reads its next, one sift replaces a pop and a push.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrin {

// `after(a, b)`: source a's head orders after source b's. The heap is the
// one std::push_heap builds with the same comparison.
template <class After>
void sift_heap_top_down(std::vector<size_t>& heap, After after) {
  const size_t n = heap.size();
  if (n == 0) return;
  const size_t item = heap[0];
  size_t pos = 0;
  for (;;) {
    const size_t l = 2 * pos + 1;
    if (l >= n) break;
    const size_t m = l + 1 < n && after(heap[l], heap[l + 1]) ? l + 1 : l;
    if (!after(item, heap[m])) break;
    heap[pos] = heap[m];
    pos = m;
  }
  heap[pos] = item;
}

}  // namespace tavrin
