// A TopN whose sort keys are plain properties, fed from column batches:
// its key values are the cells themselves (a plain property read cannot
// fail), so a row is offered to the selection without a row of bindings,
// and once the selection is full a row whose keys do not come before the
// held boundary is counted and dropped without a value or a row. Both
// answers come from compare_sort_keys, the ordering the selection itself
// uses (nulls, NaN and mixed kinds included), so the rows kept, their
// order and their ties are those of the row path.
//
// With one numeric key the scan's worker threads may drop rows too: a
// bound that only tightens (published by the thread that feeds the
// selection, read relaxed by the workers) below which no number can enter,
// whatever the selection has taken since.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/sort.h"
#include "storage/read/column_scan.h"

namespace tavrin::columnar {

class TopNPrune {
 public:
  // Null unless every key reads one column binding (column c of a batch
  // holds bindings[c]). `keys` are the selection's own.
  static std::unique_ptr<TopNPrune> compile(std::span<const SortKeySpec> keys,
                                            std::span<const std::string> bindings);

  TopNPrune(const TopNPrune&) = delete;
  TopNPrune& operator=(const TopNPrune&) = delete;

  // The key values of row `row`, as `evaluate` answers each key on the
  // row's bindings.
  std::vector<RuntimeValue> keys_of(const ColumnBatch& batch, size_t row) const;

  // Whether `selection` (full) would keep row `row`: its keys come before
  // the selection's boundary keys.
  bool enters(const TopNSelection& selection, const ColumnBatch& batch, size_t row) const;

  // Called by the thread that feeds `selection` (which keeps `k` rows)
  // after a row was kept: tightens the workers' bound when it can. The
  // bound is set once more than k rows were pushed, and recomputed from
  // the held keys after every `held` rows kept since, so its cost per kept
  // row is constant.
  void kept_one(const TopNSelection& selection, uint64_t k);

  // Whether row `row` cannot be kept whenever the feeding thread meets it
  // after this call: a number of the single key that is not before the
  // bound. Safe from any thread.
  bool cannot_enter(const ColumnBatch& batch, size_t row) const;
  // The same for row `row` of the view's columns (their own row).
  bool cannot_enter(const ColumnView& view, size_t row) const;

 private:
  TopNPrune(std::vector<size_t> columns, std::vector<SortKeySpec> keys);
  // cannot_enter of the single key's cell.
  bool cannot_enter_cell(const PropertyColumn& column, size_t row) const;

  // The worst number held as the single key, held values of other kinds
  // and NaN passed over; nullopt when a held integer is not exact as a
  // double or, ascending, a null is held.
  std::optional<double> worst_held(const TopNSelection& selection) const;

  std::vector<size_t> columns_;    // per key, its batch column
  std::vector<SortKeySpec> keys_;  // per key, its direction (as the selection's)
  // The single key's bound, NaN until set: descending, a number <= it
  // cannot enter; ascending, a number >= it.
  std::atomic<double> bound_;
  // The feeding thread's alone.
  bool due_ = true;   // recompute at the next kept row
  size_t since_ = 0;  // rows kept since the last recompute
};

}  // namespace tavrin::columnar
