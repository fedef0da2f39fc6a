/*
 * Merges sorted dictionaries through a min-heap holding one entry, its current term, for each
 * source that still has terms. Opening loads the first block of each non-empty dictionary and
 * pushes its first term. Each output pair comes from popping all entries equal to the smallest
 * term, adding their changes and advancing those sources, which pushes their next terms.
 */
#include "storage/search/compaction/term_delta_merge.h"

#include <algorithm>
#include <functional>

#include "core/text_format.h"

namespace tavrin {

namespace {

namespace m = term_delta_msg;

StorageError inv(std::string_view text) { return StorageError::invariant(text); }

}  // namespace

StorageResult<int64_t> add_term_delta(std::string_view term, int64_t a, int64_t b) {
  int64_t sum;
  // Each partial sum is checked, not just the final one: the largest int64_t, then 1, then -1
  // fails at the second step although the total would fit.
  if (__builtin_add_overflow(a, b, &sum)) {
    return std::unexpected(
        StorageError::corrupted(std::string(m::kDictionariesLabel), fill(m::kSumOverflow, {term})));
  }
  return sum;
}

StorageResult<TermDeltaMerge> TermDeltaMerge::open(std::vector<const DeltaRunSource*> sources) {
  TermDeltaMerge merge;
  merge.sources_ = std::move(sources);
  merge.cursors_.resize(merge.sources_.size());
  for (size_t s = 0; s < merge.sources_.size(); ++s) {
    // Such a source never enters the heap, and its cursor keeps null `terms`.
    if (merge.sources_[s]->text->footer().dictionary.empty()) continue;
    TRY(merge.load(s));
    merge.push(merge.cursors_[s].terms->front().term, s);
  }
  return merge;
}

// Loads the cursor's current block; an empty one is a damaged dictionary.
StorageResult<void> TermDeltaMerge::load(size_t source) {
  Cursor& c = cursors_[source];
  TRY_ASSIGN(c.terms, load_text_v4_dictionary_block(*sources_[source]->text, c.block));
  if (c.terms->empty()) {
    return std::unexpected(
        StorageError::corrupted(std::string(m::kDictionaryLabel), std::string(m::kEmptyBlock)));
  }
  return {};
}

void TermDeltaMerge::push(std::string term, size_t source) {
  heap_.emplace_back(std::move(term), source);
  // std::greater puts the smallest pair on top. Equal terms are ordered by source index, which is
  // what makes the sums run in source order.
  std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
}

TermDeltaMerge::HeapEntry TermDeltaMerge::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  HeapEntry top = std::move(heap_.back());
  heap_.pop_back();
  return top;
}

// Call only after the source's heap entry was popped, or it would have two. With three terms in a
// block, position 2 becomes 3, which equals the size, so the cursor moves to position 0 of the
// next block.
StorageResult<void> TermDeltaMerge::advance(size_t source) {
  Cursor& c = cursors_[source];
  if (__builtin_add_overflow(c.position, uint64_t{1}, &c.position)) {
    return std::unexpected(inv(m::kOffsetOverflow));
  }
  if (c.position == c.terms->size()) {
    if (__builtin_add_overflow(c.block, uint64_t{1}, &c.block)) {
      return std::unexpected(inv(m::kOrdinalOverflow));
    }
    c.position = 0;
    if (c.block == sources_[source]->text->footer().dictionary.size()) {
      // Frees the last block and marks the cursor exhausted; with no push, the source leaves the
      // merge.
      c.terms.reset();
      return {};
    }
    TRY(load(source));
  }
  if (c.position >= c.terms->size()) return std::unexpected(inv(m::kLostRecord));
  push((*c.terms)[c.position].term, source);
  return {};
}

StorageResult<std::vector<TermDelta>> TermDeltaMerge::next_batch(uint64_t limit) {
  if (limit == 0) return std::unexpected(StorageError::precondition(std::string(m::kZeroLimit)));
  if (failed_)
    return std::unexpected(StorageError::precondition(std::string(m::kUsedAfterFailure)));
  auto run = [&]() -> StorageResult<std::vector<TermDelta>> {
    std::vector<TermDelta> batch;
    while (batch.size() < limit && !heap_.empty()) {
      // Copied, because the pops below remove the entry it comes from.
      std::string term = heap_.front().first;
      int64_t sum = 0;
      while (!heap_.empty() && heap_.front().first == term) {
        const size_t s = pop().second;
        if (s >= cursors_.size()) return std::unexpected(inv(m::kOutOfBounds));
        const Cursor& c = cursors_[s];
        if (!c.terms || c.position >= c.terms->size()) {
          return std::unexpected(inv(m::kExhausted));
        }
        const TextV4TermEntry& record = (*c.terms)[c.position];
        if (record.term != term) return std::unexpected(inv(m::kKeyDisagrees));
        // Must precede advance, which may replace the block that `record` points into.
        TRY_ASSIGN(sum, add_term_delta(term, sum, record.df_delta));
        TRY(advance(s));
      }
      batch.emplace_back(std::move(term), sum);
    }
    return batch;
  };
  auto out = run();
  // Cursors have already moved past the terms of the dropped batch, so a retry would silently lose
  // them.
  if (!out) failed_ = true;
  return out;
}

}  // namespace tavrin
