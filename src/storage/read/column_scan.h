// A label scan that answers in column batches: per node its id and one
// column per requested property, with no node view or property map per row.
// It returns exactly the nodes scan_label returns, in the same ascending id
// order: the staged batch, the memtable and every node SST are sorted runs
// merged by id, the newest LSN winning (the staged write on equal LSNs, then
// the memtable, then the SSTs in manifest order), tombstones and label
// changes hiding older versions. SSTs are read through their node property
// pages where those serve them, else whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "storage/read/snapshot.h"

namespace tavrin {

// Which storage a column uses: Null while no row holds a value; Bool, Int,
// Float or String while every value is of that kind; Any (a Value per row)
// once the kinds mix, or for a kind without a column of its own, or an
// explicit Null.
enum class ColumnKind : uint8_t { Null, Bool, Int, Float, String, Any };

// One property over a batch's rows. `present[i]` says whether row i holds
// the property; a row without it keeps a default slot in the typed storage.
class PropertyColumn {
 public:
  ColumnKind kind() const { return kind_; }
  size_t size() const { return present_.size(); }
  bool present(size_t row) const { return present_[row] != 0; }

  // Typed storage; only the vector of the column's kind is filled.
  const std::vector<uint8_t>& bools() const { return bools_; }
  const std::vector<int64_t>& ints() const { return ints_; }
  const std::vector<double>& floats() const { return floats_; }
  const std::vector<std::string>& strings() const { return strings_; }
  const std::vector<Value>& values() const { return any_; }
  // present(row) of every row.
  const std::vector<uint8_t>& presence() const { return present_; }

  void append_absent();
  // `n` more absent rows, to be filled in any order.
  void append_absent(size_t n);
  void append(Value v);
  // Gives an absent row its value (typed storage while the kinds agree);
  // false when the row holds one already.
  bool fill(size_t row, Value v);
  bool fill_bool(size_t row, bool b);
  bool fill_int(size_t row, int64_t x);
  bool fill_float(size_t row, double x);
  bool fill_string(size_t row, std::string_view s);
  // Row `row` of `from`, moved out of it.
  void append_from(PropertyColumn& from, size_t row);
  // Rows `rows` of `from` in that order, moved out of it: as append_from
  // row by row, a typed column's cells gathered a column at a time.
  void append_rows(PropertyColumn& from, std::span<const uint32_t> rows);
  // As append_from and append_rows, the cells copied: `from` is left as it
  // is (a cached column is shared).
  void append_copy(const PropertyColumn& from, size_t row);
  void append_rows_copy(const PropertyColumn& from, std::span<const uint32_t> rows);
  // Rows [at, at + n) of `from`, copied: as append_rows_copy of those rows.
  void append_range(const PropertyColumn& from, size_t at, size_t n);
  // A cell of another column placed among rows gathered from one column:
  // it comes after the first `before` of them.
  struct Splice {
    size_t before = 0;
    const PropertyColumn* column = nullptr;
    size_t row = 0;
  };
  // Rows `rows` (ascending) of `from` with `splices` (by ascending
  // `before`) among them, copied: as append_copy of each in that order, a
  // typed column's cells gathered a column at a time (consecutive rows as
  // one range).
  void append_spliced(const PropertyColumn& from, std::span<const uint32_t> rows,
                      std::span<const Splice> splices);
  // The value of `row`, nullptr-equivalent nullopt when absent.
  std::optional<Value> value(size_t row) const;
  void clear();
  void reserve(size_t n) { present_.reserve(n); }
  // The heap the column holds (vectors' capacities, strings and values
  // beyond their slots), for a cache's weight.
  uint64_t heap_bytes() const;

 private:
  void to_any();
  // append_rows (`From` a mutable column: cells moved) or append_rows_copy.
  template <class From>
  void gather_rows(From& from, std::span<const uint32_t> rows);
  void open_kind(ColumnKind k);
  // Marks absent `row` present with kind `k`; true when the typed vector
  // of `k` holds it, false when it goes to the Value slots.
  bool take_slot(size_t row, ColumnKind k);

  ColumnKind kind_ = ColumnKind::Null;
  std::vector<uint8_t> present_;
  std::vector<uint8_t> bools_;
  std::vector<int64_t> ints_;
  std::vector<double> floats_;
  std::vector<std::string> strings_;
  std::vector<Value> any_;
};

struct ColumnBatch {
  // Empty when the scan was asked for no ids: `rows` then counts the rows.
  std::vector<NodeId> ids;
  // One per requested name, in request order; each left empty when the
  // scan was asked for no cells.
  std::vector<PropertyColumn> columns;
  bool ids_kept = true;
  size_t rows = 0;  // the row count while !ids_kept

  size_t size() const { return ids_kept ? ids.size() : rows; }
  void clear();
};

// Rows [from, from + size) of columns viewed where they are held (one per
// requested name, in request order): what a scan's test reads before any
// cell is copied. The columns live as long as the call that gets the view.
struct ColumnView {
  std::span<const PropertyColumn* const> columns;
  size_t from = 0;
  size_t size = 0;
};

// Rows per batch handed to the sink.
inline constexpr size_t kColumnBatchRows = 4096;

// Takes one batch (its columns may be moved from); false stops the scan.
using ColumnBatchSink = std::function<StorageResult<bool>(ColumnBatch&)>;

// Whether row `row` of a batch goes on to the sink. Called from the worker
// pool's threads, several at once, each on a batch of its own.
using ColumnRowTest = std::function<bool(const ColumnBatch&, size_t row)>;

// Which rows of a batch go on: the test clears keep[i] (every entry comes
// set) for each row `i` that does not. Called as ColumnRowTest is.
using ColumnBatchTest = std::function<void(const ColumnBatch&, std::span<uint8_t> keep)>;

// Which rows of a view go on: the test clears keep[i] (every entry comes
// set) for each row `from + i` that does not. Called as ColumnRowTest is.
using ColumnViewTest = std::function<void(const ColumnView&, std::span<uint8_t> keep)>;

// What a scan hands over besides its rows' order.
struct ColumnScanOptions {
  // Run on the merged winners where they are held, so that only the rows
  // that pass are copied into batches.
  const ColumnViewTest* test = nullptr;
  bool ids = true;    // false: batches hold no ids, only their row count
  bool cells = true;  // false: batches hold no cells (for a count)
};

// The nodes of `label` (every node without one) that satisfy `predicates`
// (and `test`, when given), with the properties `names` (distinct), to
// `sink` in batches of at most kColumnBatchRows rows, in ascending id
// order. A large scan is merged by id ranges on the worker pool, only a
// window of them merged ahead of the sink (the rows held waiting are
// bounded by it); the sink is called on the calling thread only. Errors are
// those of scan_label's merge scan (the first in id order); the query
// limits are tested once per row group and per batch.
StorageResult<void> scan_label_columns(const Snapshot& snap, std::optional<std::string_view> label,
                                       std::span<const PropertyPredicate> predicates,
                                       std::span<const std::string> names,
                                       const ColumnBatchSink& sink,
                                       const ColumnRowTest* test = nullptr);
// The same, the rows tested a batch at a time.
StorageResult<void> scan_label_columns(const Snapshot& snap, std::optional<std::string_view> label,
                                       std::span<const PropertyPredicate> predicates,
                                       std::span<const std::string> names,
                                       const ColumnBatchSink& sink, const ColumnBatchTest* test);
// The same, the rows tested (and the batches cut) as `options` say.
StorageResult<void> scan_label_columns(const Snapshot& snap, std::optional<std::string_view> label,
                                       std::span<const PropertyPredicate> predicates,
                                       std::span<const std::string> names,
                                       const ColumnBatchSink& sink,
                                       const ColumnScanOptions& options);

// The test seam: merge every scan in `ranges` id ranges (1: on the calling
// thread alone), whatever its size; nullopt restores the choice by size.
void set_column_scan_ranges(std::optional<size_t> ranges);
// The test seam: at most `window` ranges merged ahead of the sink; nullopt
// restores the choice by the pool's size.
void set_column_scan_window(std::optional<size_t> window);
// The test seam: an SST's property pages filed in slices of `rows` rows;
// nullopt restores the slice by default.
void set_column_scan_filing_rows(std::optional<size_t> rows);
// The test seam: the staged batch's and the memtable's node entries decoded
// in slices of `rows` entries; nullopt restores the slice by default.
void set_column_scan_memory_slice(std::optional<size_t> rows);
// The most merged rows any scan held ahead of its sink since the last call.
size_t take_column_scan_peak_held_rows();
// The most SST rows any scan held read and waiting for its merge since the
// last call.
size_t take_column_scan_peak_loaded_rows();
// How many SST slices scans laid out from the shared cache alone (no page
// or row group read) since the last call.
size_t take_column_scan_served_slices();
// How many stretches of an SST run the merges took whole, the few memory
// rows among them placed by position, since the last call.
size_t take_column_scan_override_stretches();

}  // namespace tavrin
