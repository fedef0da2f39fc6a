#include "query/columnar/partitioned_grouping.h"

#include <algorithm>
#include <atomic>

#include "core/env_switch.h"
#include "core/worker_pool.h"
#include "query/columnar/column_filter.h"
#include "query/exec/expr.h"
#include "storage/query_limits.h"

namespace tavrin::columnar {

namespace {

ForcibleSwitch parallel_grouping_switch{kEnvParallelGrouping};

// Rows gathered before they are folded: enough that each part has a
// stretch of work, few enough that the held columns stay small.
constexpr size_t kWindowRows = size_t{1} << 16;
// Parts fit the byte that names a row's part.
constexpr size_t kMostParts = 64;

std::atomic<size_t> window_rows_seam{0};
std::atomic<size_t> parts_seam{0};

size_t part_count() {
  const size_t forced = parts_seam.load(std::memory_order_relaxed);
  if (forced) return std::min(forced, kMostParts);
  return std::min(global_worker_pool().size() + 1, kMostParts);
}

// A rough figure of the heap a held column takes.
uint64_t column_bytes(const PropertyColumn& c) {
  uint64_t n = c.size() + c.bools().size() + 8 * (c.ints().size() + c.floats().size());
  for (const auto& s : c.strings()) n += sizeof(std::string) + s.size();
  n += c.values().size() * 64;
  return n;
}

constexpr size_t kNoColumn = SIZE_MAX;

}  // namespace

AggregationCells::AggregationCells(std::vector<GroupCell> group_cells,
                                   std::vector<size_t> arg_columns, const Params& params)
    : group_cells_(std::move(group_cells)),
      arg_columns_(std::move(arg_columns)),
      params_(params),
      group_values_(group_cells_.size()),
      arg_values_(arg_columns_.size()),
      arg_ptrs_(arg_columns_.size()) {
  for (const auto& g : group_cells_)
    if (g.expr) eval_row_.insert_or_assign(g.binding, RuntimeValue::null());
}

QueryResult<void> AggregationCells::read_group(std::span<const PropertyColumn> columns,
                                               size_t row) {
  bool evaluated = false;
  for (size_t g = 0; g < group_cells_.size(); ++g) {
    const GroupCell& c = group_cells_[g];
    if (c.expr) {
      eval_row_.find(c.binding)->second = column_cell(columns[c.column], row);
      evaluated = true;
    } else {
      group_values_[g] = column_cell(columns[c.column], row);
    }
  }
  if (!evaluated) return {};
  // Items in order, as the row path evaluates them: its first error wins.
  for (size_t g = 0; g < group_cells_.size(); ++g) {
    if (!group_cells_[g].expr) continue;
    auto v = evaluate(*group_cells_[g].expr, eval_row_, params_);
    if (!v) return std::unexpected(QueryError::from_eval(std::move(v).error()));
    group_values_[g] = std::move(*v);
  }
  return {};
}

QueryResult<void> AggregationCells::read(std::span<const PropertyColumn> columns, size_t row) {
  TRY(read_group(columns, row));
  read_args(columns, row);
  return {};
}

void AggregationCells::read_args(std::span<const PropertyColumn> columns, size_t row) {
  for (size_t a = 0; a < arg_columns_.size(); ++a) {
    if (arg_columns_[a] == kNoColumn) {
      arg_ptrs_[a] = nullptr;
      continue;
    }
    arg_values_[a] = column_cell(columns[arg_columns_[a]], row);
    arg_ptrs_[a] = &arg_values_[a];
  }
}

bool parallel_grouping_enabled() { return parallel_grouping_switch.on(); }

void set_parallel_grouping_enabled(std::optional<bool> on) { parallel_grouping_switch.force(on); }

void set_grouping_window_rows(std::optional<size_t> rows) {
  window_rows_seam.store(rows ? std::max<size_t>(*rows, 1) : 0, std::memory_order_relaxed);
}

void set_grouping_parts(std::optional<size_t> parts) {
  parts_seam.store(parts ? std::max<size_t>(*parts, 1) : 0, std::memory_order_relaxed);
}

PartitionedGrouping::PartitionedGrouping(std::span<const GroupItem> group,
                                         std::span<const AggOutput> aggs, const Params& params,
                                         std::vector<GroupCell> group_cells,
                                         std::vector<size_t> arg_columns)
    : group_(group),
      aggs_(aggs),
      params_(params),
      group_cells_(std::move(group_cells)),
      arg_columns_(std::move(arg_columns)),
      window_rows_([] {
        const size_t forced = window_rows_seam.load(std::memory_order_relaxed);
        return forced ? forced : kWindowRows;
      }()) {
  for (const auto& g : group_cells_) evaluated_ = evaluated_ || g.expr != nullptr;
}

PartitionedGrouping::~PartitionedGrouping() = default;

QueryResult<void> PartitionedGrouping::take(ColumnBatch& batch) {
  if (kept_.empty()) return {};
  Held held{std::move(batch.columns), std::move(kept_)};
  kept_.clear();
  uint64_t bytes = held.rows.size() * sizeof(uint32_t);
  for (const auto& c : held.columns) bytes += column_bytes(c);
  // An evaluated item's values are held beside the rows while they fold.
  if (evaluated_) bytes += held.rows.size() * group_cells_.size() * sizeof(RuntimeValue);
  window_size_ += held.rows.size();
  window_.push_back(std::move(held));
  // A budget that holds no wider window folds what is held now: the rows
  // only wait here to be folded on every core, and the one-thread route
  // never held them.
  if (!window_charge_.charge(bytes) || window_size_ >= window_rows_) return fold_window();
  return {};
  return fold_window();
}

QueryResult<Rows> PartitionedGrouping::finish() {
  TRY(fold_window());
  if (parts_.empty())
    parts_.push_back(std::make_unique<StreamingAggregation>(group_, aggs_, params_,
                                                            StreamingAggregation::Unaccounted{}));
  std::vector<StreamingAggregation*> parts;
  for (auto& p : parts_) parts.push_back(p.get());
  return StreamingAggregation::finish_parts(parts);
}

// Folds the window's rows of `part` (every row when `all`), in scan order;
// the first grouping item's error stops it.
QueryResult<void> PartitionedGrouping::fold_part(size_t part, bool all) {
  StreamingAggregation& agg = *parts_[part];
  AggregationCells cells(group_cells_, arg_columns_, params_);
  const size_t width = group_cells_.size();
  size_t k = 0;
  for (const Held& h : window_) {
    for (const uint32_t i : h.rows) {
      const size_t row = k++;
      if (!all && part_of_[row] != part) continue;
      if (!all && evaluated_) {
        // Read when the rows were parted, without error.
        cells.read_args(h.columns, i);
        agg.fold_values({group_values_.data() + row * width, width}, cells.args());
        continue;
      }
      TRY(cells.read(h.columns, i));
      agg.fold_values(cells.group(), cells.args());
    }
  }
  return {};
}

void PartitionedGrouping::clear_window() {
  group_values_.clear();
  window_.clear();
  window_size_ = 0;
  window_charge_.release();
}

QueryResult<void> PartitionedGrouping::fold_window() {
  if (window_size_ == 0) return {};
  if (auto r = check_query_interrupt(); !r) {
    clear_window();
    return r;
  }
  if (parts_.empty()) {
    // Fewer rows than a window in all: one part, on this thread.
    const size_t n = window_size_ >= window_rows_ ? part_count() : 1;
    for (size_t p = 0; p < n; ++p)
      parts_.push_back(std::make_unique<StreamingAggregation>(group_, aggs_, params_,
                                                              StreamingAggregation::Unaccounted{}));
  }
  if (parts_.size() == 1) {
    auto folded = fold_part(0, true);
    if (!folded) {
      clear_window();
      return folded;
    }
  } else {
    // Each row's part, read on the pool batch by batch, then each part's
    // rows folded on the pool. A batch stops at its first failing row; the
    // earliest batch's error is the window's first, and nothing is folded.
    std::vector<size_t> offsets(window_.size());
    size_t offset = 0;
    for (size_t b = 0; b < window_.size(); ++b) {
      offsets[b] = offset;
      offset += window_[b].rows.size();
    }
    part_of_.resize(window_size_);
    const size_t width = group_cells_.size();
    if (evaluated_) group_values_.resize(window_size_ * width);
    const size_t parts = parts_.size();
    std::vector<std::optional<QueryError>> errors(window_.size());
    parallel_for(window_.size(), [&](size_t b) {
      const Held& h = window_[b];
      AggregationCells cells(group_cells_, {}, params_);
      size_t row = offsets[b];
      for (const uint32_t i : h.rows) {
        if (auto r = cells.read_group(h.columns, i); !r) {
          errors[b] = std::move(r).error();
          return;
        }
        part_of_[row] =
            static_cast<uint8_t>(StreamingAggregation::partition_of(cells.group(), parts));
        if (evaluated_)
          std::move(cells.group().begin(), cells.group().end(),
                    group_values_.begin() + static_cast<ptrdiff_t>(row * width));
        ++row;
      }
    });
    for (auto& e : errors) {
      if (!e) continue;
      clear_window();
      return std::unexpected(std::move(*e));
    }
    // The rows read above without error read so again.
    parallel_for(parts, [&](size_t p) { (void)fold_part(p, false); });
  }
  clear_window();
  uint64_t bytes = 0;
  for (const auto& p : parts_) bytes += p->group_bytes();
  return group_charge_.charge(bytes - std::min(bytes, group_charge_.held()));
}

}  // namespace tavrin::columnar
