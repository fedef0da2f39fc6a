// ORDER BY: the sort-key order and the full stable sort of rows, and the
// bounded TopN selection. The key comparison is not a strict weak ordering
// when a key column mixes kinds or holds NaN (incomparable pairs tie), so
// neither uses std::sort or the std heap algorithms, whose behaviour is
// undefined there: a merge sort and a heap written for any comparison finish
// with every row present exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/exec/value_order.h"
#include "query/parser/expr.h"
#include "storage/query_error.h"

namespace tavrin {

// One ORDER BY key; `expr` must outlive the call.
struct SortKeySpec {
  const Expr* expr = nullptr;
  bool descending = false;
};

// Key by key: Null sorts last ascending and first descending, two nulls tie,
// incomparable values tie, otherwise compare_values (reversed for DESC). Equal
// when every key ties. Both spans hold one value per key.
Ordering compare_sort_keys(std::span<const RuntimeValue> left, std::span<const RuntimeValue> right,
                           std::span<const SortKeySpec> keys);

// Sorts `rows` by `keys` (at least one) with a stable sort; each key is
// evaluated once per row, before any comparison. On an evaluation error the
// rows are discarded and the error (QueryError::from_eval) returned.
QueryResult<void> sort_rows(Rows& rows, std::span<const SortKeySpec> keys, const Params& params);

// The first min(k, rows) rows under the sort order (ties by input order), in
// that order, selected with a heap of at most k entries. k = 0 evaluates no key.
QueryResult<Rows> top_n_rows(Rows rows, std::span<const SortKeySpec> keys, const Params& params,
                             uint64_t k);

// top_n_rows fed one row at a time, in input order: it holds at most k
// rows. `keys` and `params` must outlive it.
class TopNSelection {
 public:
  TopNSelection(std::span<const SortKeySpec> keys, const Params& params, uint64_t k);
  ~TopNSelection();
  TopNSelection(const TopNSelection&) = delete;
  TopNSelection& operator=(const TopNSelection&) = delete;

  // Evaluates the row's keys (the error as top_n_rows reports it) and keeps
  // the row when it is among the first k so far.
  QueryResult<void> push(Row row);
  // As push, the keys evaluated on `probe` and the row kept built by
  // `make`, which is called only when the row is kept.
  QueryResult<void> push_with(const Row& probe, const std::function<Row()>& make);
  // As push, the row's key values given (each as `evaluate` answers the
  // key on the row, so nothing is evaluated and nothing can fail but the
  // interruption check).
  QueryResult<void> push_keys(std::vector<RuntimeValue> keys, const std::function<Row()>& make);
  // Counts `rows` rows pushed that the caller knows would not be kept:
  // each had keys that are not before boundary_keys() (compare_sort_keys
  // not Less), the selection being full.
  void pass_over(uint64_t rows = 1);
  // Whether k rows are held (k > 0): a row is then kept only when its keys
  // come before boundary_keys().
  bool full() const;
  // The keys of the held row that a new row must come before to be kept
  // (one value per key); only while full().
  std::span<const RuntimeValue> boundary_keys() const;
  // The rows held, and key `key` of held row `entry` (in no set order).
  size_t held() const;
  const RuntimeValue& held_key(size_t entry, size_t key) const;
  // Rows pushed so far.
  uint64_t pushed() const;
  // The kept rows under the sort order, as top_n_rows answers. Call once.
  Rows finish();
  // The kept rows in the order they were pushed (every row, while no more
  // than k were pushed). Call once, instead of finish().
  Rows finish_in_input_order();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Stable merge sort of `items` by `less(a, b)`; terminates and keeps every
// element whatever `less` answers.
template <class T, class Less>
void merge_sort(std::vector<T>& items, Less less) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buf(n);
  std::vector<T>* src = &items;
  std::vector<T>* dst = &buf;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) {
        // Take from the right run only when it is strictly less: stability.
        if (less((*src)[j], (*src)[i])) {
          (*dst)[o++] = std::move((*src)[j++]);
        } else {
          (*dst)[o++] = std::move((*src)[i++]);
        }
      }
      while (i < mid) (*dst)[o++] = std::move((*src)[i++]);
      while (j < hi) (*dst)[o++] = std::move((*src)[j++]);
    }
    std::swap(src, dst);
  }
  if (src != &items) items = std::move(*src);
}

}  // namespace tavrin
