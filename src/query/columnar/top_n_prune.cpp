#include "query/columnar/top_n_prune.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/columnar/column_filter.h"

namespace tavrin::columnar {

namespace {

// Integers of at most this magnitude are exact as doubles, so a bound and
// a cell compared as doubles compare as the values do.
constexpr int64_t kExactInteger = int64_t{1} << 53;

// An integer or a float as an exact double; nullopt for NaN and for an
// integer beyond the exact range.
std::optional<double> exact_double(int64_t x) {
  if (x > kExactInteger || x < -kExactInteger) return std::nullopt;
  return static_cast<double>(x);
}
std::optional<double> exact_double(double d) {
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// The cell as an exact double: a number (typed, or among mixed kinds) other
// than those; nullopt for anything else, an absent cell included.
std::optional<double> exact_number(const PropertyColumn& column, size_t row) {
  if (!column.present(row)) return std::nullopt;
  switch (column.kind()) {
    case ColumnKind::Float:
      return exact_double(column.floats()[row]);
    case ColumnKind::Int:
      return exact_double(column.ints()[row]);
    case ColumnKind::Any: {
      const Value& v = column.values()[row];
      if (v.kind() == ValueKind::F64) return exact_double(v.as_f64());
      if (v.kind() == ValueKind::I64) return exact_double(v.as_i64());
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::unique_ptr<TopNPrune> TopNPrune::compile(std::span<const SortKeySpec> keys,
                                              std::span<const std::string> bindings) {
  std::vector<size_t> columns;
  for (const auto& k : keys) {
    if (!k.expr || !k.expr->is<Variable>()) return nullptr;
    const auto it = std::find(bindings.begin(), bindings.end(), k.expr->as<Variable>().name.name);
    if (it == bindings.end()) return nullptr;
    columns.push_back(static_cast<size_t>(it - bindings.begin()));
  }
  if (columns.empty()) return nullptr;
  return std::unique_ptr<TopNPrune>(
      new TopNPrune(std::move(columns), std::vector<SortKeySpec>(keys.begin(), keys.end())));
}

TopNPrune::TopNPrune(std::vector<size_t> columns, std::vector<SortKeySpec> keys)
    : columns_(std::move(columns)),
      keys_(std::move(keys)),
      bound_(std::numeric_limits<double>::quiet_NaN()) {}

std::vector<RuntimeValue> TopNPrune::keys_of(const ColumnBatch& batch, size_t row) const {
  std::vector<RuntimeValue> out;
  out.reserve(columns_.size());
  for (size_t c : columns_) out.push_back(column_cell(batch.columns[c], row));
  return out;
}

bool TopNPrune::enters(const TopNSelection& selection, const ColumnBatch& batch, size_t row) const {
  const std::span<const RuntimeValue> boundary = selection.boundary_keys();
  // Key by key as compare_sort_keys walks them: the first key that does
  // not tie decides; a row tying on every key comes later than the held
  // one, so it is not kept.
  for (size_t k = 0; k < columns_.size(); ++k) {
    const RuntimeValue cell = column_cell(batch.columns[columns_[k]], row);
    const Ordering o = compare_sort_keys({&cell, 1}, boundary.subspan(k, 1), {&keys_[k], 1});
    if (o != Ordering::Equal) return o == Ordering::Less;
  }
  return false;
}

std::optional<double> TopNPrune::worst_held(const TopNSelection& selection) const {
  const bool desc = keys_[0].descending;
  // With no number held, every number comes after the boundary.
  double worst =
      desc ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  for (size_t e = 0; e < selection.held(); ++e) {
    const RuntimeValue& v = selection.held_key(e, 0);
    double d;
    if (v.is(RuntimeKind::Float)) {
      d = v.as_float();
      if (std::isnan(d)) continue;
    } else if (v.is(RuntimeKind::Integer)) {
      const std::optional<double> x = exact_double(v.as_integer());
      if (!x) return std::nullopt;
      d = *x;
    } else if (v.is_null() && !desc) {
      // Ascending, a null boundary lets every number in.
      return std::nullopt;
    } else {
      continue;
    }
    worst = desc ? std::min(worst, d) : std::max(worst, d);
  }
  return worst;
}

// Why the bound holds. A number enters only when it comes before the
// selection's boundary, which it then replaces. A boundary of another kind,
// NaN, or (descending) a null lets no number in: they tie with a number or
// come before it. An ascending null boundary would let every number in,
// but once no null is held none can enter again. So every number held from
// now on is at least as good as the worst number held now (a number before
// another is so as a value, as the comparison's rounding is monotone), and
// a number not before that worst one cannot enter whenever it is met.
// Doubles compare as the values do since the numbers on both sides are
// exact. The bound waits until more than k rows were pushed: the
// selection's finish orders the rows differently while no more than k were.
void TopNPrune::kept_one(const TopNSelection& selection, uint64_t k) {
  if (columns_.size() != 1 || !selection.full() || selection.pushed() <= k) return;
  if (!due_ && ++since_ < selection.held()) return;
  due_ = false;
  since_ = 0;
  const std::optional<double> worst = worst_held(selection);
  if (!worst) return;
  const double old = bound_.load(std::memory_order_relaxed);
  const bool tighter = std::isnan(old) || (keys_[0].descending ? *worst > old : *worst < old);
  if (tighter) bound_.store(*worst, std::memory_order_relaxed);
}

bool TopNPrune::cannot_enter(const ColumnBatch& batch, size_t row) const {
  if (columns_.size() != 1) return false;
  return cannot_enter_cell(batch.columns[columns_[0]], row);
}

bool TopNPrune::cannot_enter(const ColumnView& view, size_t row) const {
  if (columns_.size() != 1) return false;
  return cannot_enter_cell(*view.columns[columns_[0]], row);
}

bool TopNPrune::cannot_enter_cell(const PropertyColumn& column, size_t row) const {
  const double bound = bound_.load(std::memory_order_relaxed);
  if (std::isnan(bound)) return false;
  const std::optional<double> d = exact_number(column, row);
  if (!d) return false;
  return keys_[0].descending ? *d <= bound : *d >= bound;
}

}  // namespace tavrin::columnar
