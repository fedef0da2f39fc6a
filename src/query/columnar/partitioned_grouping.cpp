#include "query/columnar/partitioned_grouping.h"

#include <algorithm>
#include <atomic>

#include "core/env_switch.h"
#include "core/worker_pool.h"
#include "query/columnar/column_filter.h"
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

AggregationCells::AggregationCells(std::vector<size_t> group_columns,
                                   std::vector<size_t> arg_columns)
    : group_columns_(std::move(group_columns)),
      arg_columns_(std::move(arg_columns)),
      group_values_(group_columns_.size()),
      arg_values_(arg_columns_.size()),
      arg_ptrs_(arg_columns_.size()) {}

void AggregationCells::read(std::span<const PropertyColumn> columns, size_t row) {
  for (size_t g = 0; g < group_columns_.size(); ++g)
    group_values_[g] = column_cell(columns[group_columns_[g]], row);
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
                                         std::vector<size_t> group_columns,
                                         std::vector<size_t> arg_columns)
    : group_(group),
      aggs_(aggs),
      params_(params),
      group_columns_(std::move(group_columns)),
      arg_columns_(std::move(arg_columns)),
      window_rows_([] {
        const size_t forced = window_rows_seam.load(std::memory_order_relaxed);
        return forced ? forced : kWindowRows;
      }()) {}

PartitionedGrouping::~PartitionedGrouping() = default;

QueryResult<void> PartitionedGrouping::take(ColumnBatch& batch) {
  if (kept_.empty()) return {};
  Held held{std::move(batch.columns), std::move(kept_)};
  kept_.clear();
  uint64_t bytes = held.rows.size() * sizeof(uint32_t);
  for (const auto& c : held.columns) bytes += column_bytes(c);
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

// Folds the window's rows of `part` (every row when `all`), in scan order.
void PartitionedGrouping::fold_part(size_t part, bool all) {
  StreamingAggregation& agg = *parts_[part];
  AggregationCells cells(group_columns_, arg_columns_);
  size_t k = 0;
  for (const Held& h : window_) {
    for (const uint32_t i : h.rows) {
      if (!all && part_of_[k++] != part) continue;
      cells.read(h.columns, i);
      agg.fold_values(cells.group(), cells.args());
    }
  }
}

QueryResult<void> PartitionedGrouping::fold_window() {
  if (window_size_ == 0) return {};
  if (auto r = check_query_interrupt(); !r) {
    window_.clear();
    window_size_ = 0;
    window_charge_.release();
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
    fold_part(0, true);
  } else {
    // Each row's part, read on the pool batch by batch, then each part's
    // rows folded on the pool.
    std::vector<size_t> offsets(window_.size());
    size_t offset = 0;
    for (size_t b = 0; b < window_.size(); ++b) {
      offsets[b] = offset;
      offset += window_[b].rows.size();
    }
    part_of_.resize(window_size_);
    const size_t parts = parts_.size();
    parallel_for(window_.size(), [&](size_t b) {
      const Held& h = window_[b];
      std::vector<RuntimeValue> values(group_columns_.size());
      uint8_t* out = part_of_.data() + offsets[b];
      for (const uint32_t i : h.rows) {
        for (size_t g = 0; g < group_columns_.size(); ++g)
          values[g] = column_cell(h.columns[group_columns_[g]], i);
        *out++ = static_cast<uint8_t>(StreamingAggregation::partition_of(values, parts));
      }
    });
    parallel_for(parts, [&](size_t p) { fold_part(p, false); });
  }
  window_.clear();
  window_size_ = 0;
  window_charge_.release();
  uint64_t bytes = 0;
  for (const auto& p : parts_) bytes += p->group_bytes();
  return group_charge_.charge(bytes - std::min(bytes, group_charge_.held()));
}

}  // namespace tavrin::columnar
