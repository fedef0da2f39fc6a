#include "query/exec/aggregate.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/text_format.h"
#include "core/worker_pool.h"
#include "query/exec/expr.h"
#include "query/exec/query_memory.h"
#include "query/exec/sort.h"
#include "query/exec/value_key.h"
#include "query/exec/value_order.h"
#include "query/exec/value_text.h"
#include "storage/query_limits.h"

namespace tavrin {

namespace {

using List = RuntimeValue::List;

QueryError runtime(std::string m) { return QueryError::runtime(std::move(m)); }

// Calls fn(value) for the non-null values of the argument over the rows, in
// row order, first occurrences only under DISTINCT. fn returns an error or
// nothing.
template <class F>
QueryResult<void> for_each_value(std::span<const Row> rows, const Expr& arg, bool distinct,
                                 const Params& params, F fn) {
  std::unordered_set<std::string> seen;
  // A plain variable takes the row's value without evaluation (same result).
  const std::string* var = arg.is<Variable>() ? &arg.as<Variable>().name.name : nullptr;
  std::string key;
  uint64_t read = 0;
  for (const Row& row : rows) {
    if (++read % 1024 == 0) TRY(check_query_interrupt());
    RuntimeValue v;
    auto it = var ? row.find(*var) : row.end();
    if (it != row.end()) {
      v = it->second;
    } else {
      auto r = evaluate(arg, row, params);
      if (!r) return std::unexpected(QueryError::from_eval(std::move(r).error()));
      v = std::move(*r);
    }
    if (v.is_null()) continue;
    if (distinct) {
      key.clear();
      encode_value_key(key, v);
      if (!seen.insert(key).second) continue;
    }
    TRY(fn(std::move(v)));
  }
  return {};
}

QueryResult<List> gather(std::span<const Row> rows, const Expr& arg, bool distinct,
                         const Params& params) {
  List out;
  out.reserve(rows.size());
  // What the list holds beyond the rows' own values counts while it grows.
  QueryMemoryCharge held;
  TRY(held.charge(rows.size() * sizeof(RuntimeValue)));
  TRY(for_each_value(rows, arg, distinct, params, [&](RuntimeValue v) -> QueryResult<void> {
    TRY(held.charge(approximate_value_bytes(v) - sizeof(RuntimeValue)));
    out.push_back(std::move(v));
    return {};
  }));
  return out;
}

// The integer-then-float sum, fed one value at a time. Its first type or
// overflow error is kept and reported after every value has been gathered,
// so that an evaluation error of a later row still comes first.
struct SumState {
  std::unique_ptr<QueryError> error;  // rare: kept out of line
  int64_t isum = 0;
  double fsum = 0;
  uint64_t count = 0;
  bool is_float = false;

  void add(const RuntimeValue& v) {
    if (error) return;
    auto r = add_value(v);
    if (!r) error = std::make_unique<QueryError>(std::move(r).error());
  }

  // add() of an integer, and of a float.
  void add_int(int64_t x) {
    if (error) return;
    ++count;
    if (is_float) {
      fsum += static_cast<double>(x);
    } else if (__builtin_add_overflow(isum, x, &isum)) {
      error = std::make_unique<QueryError>(QueryError::runtime(std::string(kAggSumOverflow)));
    }
  }
  // add_int() of the present ones of `n` integers at once, when no prefix
  // of them can take an integer sum out of range (each prefix lies within
  // n times the lowest and the highest of them, bounds kept in range): the
  // sum then reads as adding them one by one gives it. false (nothing
  // added) otherwise, or when the sum is a float or failed.
  bool add_ints(const uint8_t* present, const int64_t* xs, size_t n) {
    if (error || is_float) return false;
    int64_t lo = 0, hi = 0;
    uint64_t total = 0, added = 0;
    for (size_t i = 0; i < n; ++i) {
      const int64_t x = present[i] ? xs[i] : 0;
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
      total += static_cast<uint64_t>(x);
      added += present[i] != 0;
    }
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    const auto rows = static_cast<__int128>(n);
    if (isum + rows * hi > kMax || isum + rows * lo < kMin) return false;
    // The true sum is in range, so the wrapped one is exact.
    isum = static_cast<int64_t>(static_cast<uint64_t>(isum) + total);
    count += added;
    return true;
  }
  void add_float(double x) {
    if (error) return;
    ++count;
    if (!is_float) {
      fsum = static_cast<double>(isum);
      is_float = true;
    }
    fsum += x;
  }

  QueryResult<void> add_value(const RuntimeValue& v) {
    ++count;
    if (v.is(RuntimeKind::Integer)) {
      if (is_float) {
        fsum += static_cast<double>(v.as_integer());
      } else if (__builtin_add_overflow(isum, v.as_integer(), &isum)) {
        return std::unexpected(QueryError::runtime(std::string(kAggSumOverflow)));
      }
    } else if (v.is(RuntimeKind::Float)) {
      if (!is_float) {
        fsum = static_cast<double>(isum);
        is_float = true;
      }
      fsum += v.as_float();
    } else {
      return std::unexpected(QueryError::runtime(fill(kAggSumNotNumeric, {v.type_name()})));
    }
    return {};
  }
  RuntimeValue result() const {
    return is_float ? RuntimeValue::floating(fsum) : RuntimeValue::integer(isum);
  }
};

QueryResult<std::vector<double>> as_doubles(const List& values, std::string_view fname) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (v.is(RuntimeKind::Integer)) {
      out.push_back(static_cast<double>(v.as_integer()));
    } else if (v.is(RuntimeKind::Float)) {
      out.push_back(v.as_float());
    } else {
      return std::unexpected(runtime(fill(kAggNotNumeric, {fname, v.type_name()})));
    }
  }
  return out;
}

QueryResult<RuntimeValue> percentile(std::span<const Row> rows, const AggregateSpec& fn,
                                     const Params& params) {
  TRY_ASSIGN(List values, gather(rows, *fn.argument, false, params));
  if (values.empty()) return RuntimeValue::null();
  auto pv = evaluate(*fn.percentile, rows.front(), params);
  if (!pv) return std::unexpected(QueryError::from_eval(std::move(pv).error()));
  double p;
  if (pv->is(RuntimeKind::Integer)) {
    p = static_cast<double>(pv->as_integer());
  } else if (pv->is(RuntimeKind::Float)) {
    p = pv->as_float();
  } else {
    return std::unexpected(runtime(fill(kAggPercentileNotNumber, {pv->type_name()})));
  }
  if (std::isnan(p) || p < 0.0 || p > 1.0) {
    return std::unexpected(runtime(fill(kAggPercentileRange, {float_to_text(p)})));
  }
  const std::string_view fname = fn.continuous ? "percentileCont" : "percentileDisc";
  if (fn.continuous) {
    TRY_ASSIGN(std::vector<double> v, as_doubles(values, fname));
    merge_sort(v, [](double a, double b) { return a < b; });
    const double l = p * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(l)), hi = static_cast<size_t>(std::ceil(l));
    return RuntimeValue::floating(v[lo] + (l - static_cast<double>(lo)) * (v[hi] - v[lo]));
  }
  TRY(as_doubles(values, fname));
  merge_sort(values, [](const RuntimeValue& a, const RuntimeValue& b) {
    return compare_values(a, b) == Ordering::Less;
  });
  const uint64_t n = values.size();
  double kd = std::ceil(p * static_cast<double>(n));
  uint64_t k = kd < 1 ? 1 : static_cast<uint64_t>(kd);
  if (k > n) k = n;
  return values[k - 1];
}

// The aggregates computed row by row (count, sum, avg, min, max). Errors are
// kept and reported by finish() with the precedence the gathered form has:
// the first evaluation error, else the first type or overflow error.
// Laid out so that a fold of count, sum or avg reads one cache line: a
// grouping keeps one per group and aggregate side by side and reaches each
// once per row in no order.
class alignas(64) Accumulator {
 public:
  explicit Accumulator(const AggregateSpec& fn) : fn_(&fn) {}

  static bool streams(AggKind k) {
    return k == AggKind::Count || k == AggKind::Sum || k == AggKind::Avg || k == AggKind::Min ||
           k == AggKind::Max;
  }

  void add(const Row& row, const Params& params) {
    if (eval_error_) return;
    if (fn_->argument == nullptr) {  // count(*)
      ++rows_;
      return;
    }
    const Expr& arg = *fn_->argument;
    RuntimeValue held;
    const RuntimeValue* v = nullptr;
    // A plain variable takes the row's value without evaluation (same result).
    if (arg.is<Variable>()) {
      auto it = row.find(arg.as<Variable>().name.name);
      if (it != row.end()) v = &it->second;
    }
    if (v == nullptr) {
      auto r = evaluate(arg, row, params);
      if (!r) {
        eval_error_ = std::make_unique<QueryError>(QueryError::from_eval(std::move(r).error()));
        return;
      }
      held = std::move(*r);
      v = &held;
    }
    fold(v);
  }

  // One row whose argument is `v` (nullptr for count(*)).
  void fold(const RuntimeValue* v) {
    if (eval_error_) return;
    ++rows_;
    if (v == nullptr || v->is_null()) return;
    if (fn_->distinct && fn_->kind != AggKind::Min && fn_->kind != AggKind::Max) {
      thread_local std::string key;
      key.clear();
      encode_value_key(key, *v);
      if (!seen_) seen_ = std::make_unique<std::unordered_set<std::string>>();
      if (!seen_->insert(key).second) return;
    }
    switch (fn_->kind) {
      case AggKind::Count:
        ++sum_.count;  // count's own tally; sum_ holds nothing else for it
        break;
      case AggKind::Sum:
      case AggKind::Avg:
        sum_.add(*v);
        break;
      case AggKind::Min:
      case AggKind::Max: {
        if (!best_) {
          best_ = *v;
          break;
        }
        const auto o = compare_values(*best_, *v);
        // min: replace only when the current one is greater. max: keep the
        // current one only when it is greater; ties and incomparable pairs
        // take the later value.
        if (fn_->kind == AggKind::Min ? o == Ordering::Greater : o != Ordering::Greater) best_ = *v;
        break;
      }
      default:
        break;
    }
  }

  // fold() of `n` rows whose arguments are `a`, row by row: a count, sum or
  // avg reads the typed cells in place.
  void fold_typed(const TypedArgColumn& a, size_t n) {
    if (eval_error_) return;
    if (!a.present) {  // count(*)
      rows_ += static_cast<int64_t>(n);
      return;
    }
    const bool in_place =
        !fn_->distinct &&
        (fn_->kind == AggKind::Count || fn_->kind == AggKind::Sum || fn_->kind == AggKind::Avg);
    if (!in_place) {
      for (size_t i = 0; i < n; ++i) {
        const RuntimeValue v = !a.present[i] ? RuntimeValue::null()
                               : a.ints      ? RuntimeValue::integer(a.ints[i])
                               : a.floats    ? RuntimeValue::floating(a.floats[i])
                                             : RuntimeValue::null();
        fold(&v);
      }
      return;
    }
    rows_ += static_cast<int64_t>(n);
    if (!a.ints && !a.floats) return;  // no row holds a value
    if (fn_->kind == AggKind::Count) {
      for (size_t i = 0; i < n; ++i) sum_.count += a.present[i] != 0;
      return;
    }
    if (a.ints) {
      if (sum_.add_ints(a.present, a.ints, n)) return;
      for (size_t i = 0; i < n; ++i)
        if (a.present[i]) sum_.add_int(a.ints[i]);
    } else {
      for (size_t i = 0; i < n; ++i)
        if (a.present[i]) sum_.add_float(a.floats[i]);
    }
  }

  QueryResult<RuntimeValue> finish() {
    if (eval_error_) return std::unexpected(std::move(*eval_error_));
    switch (fn_->kind) {
      case AggKind::Count:
        return RuntimeValue::integer(fn_->argument ? static_cast<int64_t>(sum_.count) : rows_);
      case AggKind::Sum:
      case AggKind::Avg: {
        if (sum_.error) return std::unexpected(std::move(*sum_.error));
        if (fn_->kind == AggKind::Sum) return sum_.result();
        if (sum_.count == 0) return RuntimeValue::null();
        const double total = sum_.is_float ? sum_.fsum : static_cast<double>(sum_.isum);
        return RuntimeValue::floating(total / static_cast<double>(sum_.count));
      }
      default:
        return best_ ? std::move(*best_) : RuntimeValue::null();
    }
  }

 private:
  const AggregateSpec* fn_;
  int64_t rows_ = 0;
  std::unique_ptr<QueryError> eval_error_;
  SumState sum_;
  std::optional<RuntimeValue> best_;
  std::unique_ptr<std::unordered_set<std::string>> seen_;
};

}  // namespace

QueryResult<RuntimeValue> compute_aggregate(std::span<const Row> rows, const AggregateSpec& fn,
                                            const Params& params) {
  if (fn.kind == AggKind::Percentile) return percentile(rows, fn, params);
  if (Accumulator::streams(fn.kind)) {
    Accumulator acc(fn);
    for (const Row& row : rows) acc.add(row, params);
    return acc.finish();
  }
  const bool distinct = fn.distinct;
  TRY_ASSIGN(List values, gather(rows, *fn.argument, distinct, params));
  switch (fn.kind) {
    case AggKind::Collect:
      return RuntimeValue::list(std::move(values));
    case AggKind::StDev: {
      if (values.empty()) return RuntimeValue::null();
      TRY_ASSIGN(std::vector<double> v, as_doubles(values, fn.population ? "stdevp" : "stdev"));
      if (v.size() == 1) return RuntimeValue::floating(0.0);
      double sum = -0.0;
      for (double x : v) sum += x;
      const double n = static_cast<double>(v.size());
      const double mean = sum / n;
      double ss = -0.0;
      for (double x : v) ss += (x - mean) * (x - mean);
      return RuntimeValue::floating(std::sqrt(ss / (fn.population ? n : n - 1)));
    }
    default:
      return RuntimeValue::null();
  }
}

namespace {

// The encoded group key of `values` into `key` (cleared first).
void encode_group_key(std::span<const RuntimeValue> values, std::string& key) {
  key.clear();
  for (const auto& v : values) {
    encode_value_key(key, v);
    key += '|';
  }
}

// The grouping values of `row` into `values` and their encoded key into
// `key` (both cleared first).
QueryResult<void> read_group_key(const Row& row, std::span<const GroupItem> group,
                                 const Params& params, std::string& key,
                                 std::vector<RuntimeValue>& values) {
  values.clear();
  for (const auto& g : group) {
    auto v = evaluate(*g.expr, row, params);
    if (!v) return std::unexpected(QueryError::from_eval(std::move(v).error()));
    values.push_back(std::move(*v));
  }
  encode_group_key(values, key);
  return {};
}

// The indices of `groups` in ascending byte order of their encoded keys.
template <class G>
std::vector<size_t> key_order(const std::vector<G>& groups) {
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return groups[a].key < groups[b].key; });
  return order;
}

// Group numbers by a 64-bit tag: open addressing over (tag, number) slots,
// probed linearly, at most half full, so a lookup mostly reads one slot where
// a node-based map chases a pointer per probe. The tag is an encoded key's
// hash (the caller then checks the group's own key) or one integer grouping
// value itself.
class GroupIndex {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // The number under `tag` that `same(number)` accepts, or kAbsent.
  template <class Same>
  uint32_t find(uint64_t tag, const Same& same) const {
    if (slots_.empty()) return kAbsent;
    for (size_t i = mix(tag) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.number == kAbsent) return kAbsent;
      if (s.tag == tag && same(s.number)) return s.number;
    }
  }
  // Numbers a key absent from the index.
  void insert(uint64_t tag, uint32_t number) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(tag, number);
    ++size_;
  }

 private:
  struct Slot {
    uint64_t tag = 0;
    uint32_t number = kAbsent;
  };
  // Integers in use are often dense, and a hash may be weak in its low bits.
  static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
  }
  void place(uint64_t tag, uint32_t number) {
    for (size_t i = mix(tag) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].number == kAbsent) {
        slots_[i] = Slot{tag, number};
        return;
      }
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, 2 * old.size()), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old)
      if (s.number != kAbsent) place(s.tag, s.number);
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace

struct StreamingAggregation::State {
  // A group's key; its accumulators are in `accs`, found by its number.
  struct Group {
    std::string key;
    std::vector<RuntimeValue> key_values;
  };
  State(std::span<const GroupItem> g, std::span<const AggOutput> a, const Params& p)
      : group(g), aggs(a), params(p) {}
  std::span<const GroupItem> group;
  std::span<const AggOutput> aggs;
  const Params& params;
  std::vector<Group> groups;
  // Group n's accumulators, one per aggregate, at n * aggs.size(): a row's
  // fold reaches them without passing through its group.
  std::vector<Accumulator> accs;
  GroupIndex index;
  GroupIndex int_index;  // add_values' shortcut into `index`, by the integer
  std::string key;
  std::vector<RuntimeValue> values;
  uint64_t rows = 0;
  bool accounted = true;  // false: the owner checks and charges (Unaccounted)
  uint64_t bytes = 0;     // what the groups are charged as
  QueryMemoryCharge charge;

  Accumulator* accs_of(uint32_t n) { return accs.data() + size_t{n} * aggs.size(); }

  // A new group of `key_values` under `key`; its number.
  uint32_t open(std::string group_key, std::vector<RuntimeValue> key_values) {
    const auto n = static_cast<uint32_t>(groups.size());
    groups.push_back(Group{std::move(group_key), std::move(key_values)});
    for (const auto& a : aggs) accs.emplace_back(a.fn);
    return n;
  }

  // The group of `key` (its values in `values`), made when new.
  QueryResult<uint32_t> group_of() {
    const uint64_t h = std::hash<std::string_view>{}(key);
    uint32_t n = index.find(h, [this](uint32_t i) { return groups[i].key == key; });
    if (n == GroupIndex::kAbsent) {
      // The key is counted twice (as a node-based index held it), its
      // values once; a group's accumulators are small but DISTINCT ones
      // keep the values they saw.
      uint64_t more = 2 * key.size() + 96 + aggs.size() * 128;
      for (const auto& v : values) more += approximate_value_bytes(v);
      bytes += more;
      if (accounted) TRY(charge.charge(more));
      n = open(key, std::move(values));
      index.insert(h, n);
    }
    return n;
  }

  // The one group of an aggregation without grouping items.
  uint32_t single() {
    if (groups.empty()) open("", {});
    return 0;
  }

  // The group of read grouping values (moved from when they open one).
  QueryResult<uint32_t> group_for(std::span<RuntimeValue> group_values) {
    if (group.empty()) return single();
    // One integer key: its group found without encoding the key (the
    // encoding is a function of the integer, so the answer is the same).
    const bool one_int = group_values.size() == 1 && group_values[0].is(RuntimeKind::Integer);
    if (one_int) {
      if (const uint32_t n = int_index.find(static_cast<uint64_t>(group_values[0].as_integer()),
                                            [](uint32_t) { return true; });
          n != GroupIndex::kAbsent)
        return n;
    }
    const int64_t x = one_int ? group_values[0].as_integer() : 0;
    encode_group_key(group_values, key);
    const uint32_t found = index.find(std::hash<std::string_view>{}(key),
                                      [this](uint32_t i) { return groups[i].key == key; });
    uint32_t n = found;
    if (found == GroupIndex::kAbsent) {
      values.assign(std::make_move_iterator(group_values.begin()),
                    std::make_move_iterator(group_values.end()));
      TRY_ASSIGN(n, group_of());
    }
    if (one_int) int_index.insert(static_cast<uint64_t>(x), n);
    return n;
  }
};

StreamingAggregation::StreamingAggregation(std::span<const GroupItem> group,
                                           std::span<const AggOutput> aggs, const Params& params)
    : state_(std::make_unique<State>(group, aggs, params)) {
  state_->values.reserve(group.size());
}

StreamingAggregation::~StreamingAggregation() = default;

bool StreamingAggregation::supports(std::span<const AggOutput> aggs) {
  return std::all_of(aggs.begin(), aggs.end(),
                     [](const AggOutput& a) { return Accumulator::streams(a.fn.kind); });
}

QueryResult<void> StreamingAggregation::add(const Row& row) {
  State& s = *state_;
  if (++s.rows % 1024 == 0) TRY(check_query_interrupt());
  uint32_t n;
  if (s.group.empty()) {
    // One group: no key to read or look up.
    n = s.single();
  } else {
    TRY(read_group_key(row, s.group, s.params, s.key, s.values));
    TRY_ASSIGN(n, s.group_of());
  }
  Accumulator* accs = s.accs_of(n);
  for (size_t i = 0; i < s.aggs.size(); ++i) accs[i].add(row, s.params);
  return {};
}

QueryResult<void> StreamingAggregation::add_values(std::span<RuntimeValue> group_values,
                                                   std::span<const RuntimeValue* const> args) {
  State& s = *state_;
  if (s.accounted && ++s.rows % 1024 == 0) TRY(check_query_interrupt());
  TRY_ASSIGN(const uint32_t n, s.group_for(group_values));
  Accumulator* accs = s.accs_of(n);
  for (size_t i = 0; i < s.aggs.size(); ++i) accs[i].fold(args[i]);
  return {};
}

bool StreamingAggregation::folds_typed() const { return state_->group.empty(); }

QueryResult<void> StreamingAggregation::add_typed(std::span<const TypedArgColumn> args,
                                                  size_t rows) {
  State& s = *state_;
  if (s.accounted) {
    // The interruption is checked once for the rows that pass a 1024th.
    const uint64_t before = s.rows;
    s.rows += rows;
    if (before / 1024 != s.rows / 1024) TRY(check_query_interrupt());
  }
  Accumulator* accs = s.accs_of(s.single());
  for (size_t i = 0; i < s.aggs.size(); ++i) accs[i].fold_typed(args[i], rows);
  return {};
}

StreamingAggregation::StreamingAggregation(std::span<const GroupItem> group,
                                           std::span<const AggOutput> aggs, const Params& params,
                                           Unaccounted)
    : StreamingAggregation(group, aggs, params) {
  state_->accounted = false;
}

void StreamingAggregation::fold_values(std::span<RuntimeValue> group_values,
                                       std::span<const RuntimeValue* const> args) {
  // Without a charge, finding or opening a group cannot fail.
  State& s = *state_;
  Accumulator* accs = s.accs_of(*s.group_for(group_values));
  for (size_t i = 0; i < s.aggs.size(); ++i) accs[i].fold(args[i]);
}

uint64_t StreamingAggregation::group_bytes() const { return state_->bytes; }

size_t StreamingAggregation::partition_of(std::span<const RuntimeValue> group_values,
                                          size_t parts) {
  if (parts <= 1) return 0;
  uint64_t h;
  if (group_values.size() == 1 && group_values[0].is(RuntimeKind::Integer)) {
    // The integer names its key alone: no key to encode.
    h = static_cast<uint64_t>(group_values[0].as_integer());
    h = (h ^ (h >> 31)) * 0xbf58476d1ce4e5b9ULL;
  } else {
    thread_local std::string key;
    encode_group_key(group_values, key);
    h = std::hash<std::string_view>{}(key);
  }
  // The high bits of a multiplied hash: the part's groups still spread over
  // its own index, which reads the hash's low bits.
  h *= 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>((static_cast<unsigned __int128>(h) * parts) >> 64);
}

QueryResult<Rows> StreamingAggregation::finish() {
  StreamingAggregation* self = this;
  return finish_parts({&self, 1});
}

QueryResult<Rows> StreamingAggregation::finish_parts(std::span<StreamingAggregation* const> parts) {
  State& first = *parts.front()->state_;
  size_t total = 0;
  for (auto* p : parts) total += p->state_->groups.size();
  if (first.group.empty() && total == 0) {
    first.single();
    total = 1;
  }
  // Each part's groups in ascending key order with their rows (on the pool
  // when there are several parts), up to its first failing group.
  struct Finished {
    std::vector<const std::string*> keys;  // of the rows, in order
    Rows rows;
    std::optional<QueryError> error;
    const std::string* error_key = nullptr;
  };
  std::vector<Finished> done(parts.size());
  parallel_for(parts.size(), [&](size_t p) {
    State& s = *parts[p]->state_;
    Finished& f = done[p];
    const std::vector<size_t> order = key_order(s.groups);
    f.keys.reserve(order.size());
    f.rows.reserve(order.size());
    for (const size_t gi : order) {
      State::Group& g = s.groups[gi];
      Accumulator* accs = s.accs_of(static_cast<uint32_t>(gi));
      Row row;
      row.reserve(s.group.size() + s.aggs.size());
      for (size_t i = 0; i < s.group.size(); ++i)
        row.insert_or_assign(s.group[i].alias, std::move(g.key_values[i]));
      for (size_t i = 0; i < s.aggs.size(); ++i) {
        auto v = accs[i].finish();
        if (!v) {
          f.error = std::move(v).error();
          f.error_key = &g.key;
          return;
        }
        row.insert_or_assign(s.aggs[i].alias, std::move(*v));
      }
      f.keys.push_back(&g.key);
      f.rows.push_back(std::move(row));
    }
  });
  // One aggregation meets its groups in key order: the failing group with
  // the least key fails it.
  Finished* failed = nullptr;
  for (auto& f : done)
    if (f.error && (!failed || *f.error_key < *failed->error_key)) failed = &f;
  if (failed) return std::unexpected(std::move(*failed->error));
  if (done.size() == 1) return std::move(done.front().rows);
  // The parts' rows merged by key through a heap of the parts by their
  // next key (a key is in one part only, so no two heads tie).
  Rows out;
  out.reserve(total);
  std::vector<size_t> next(done.size(), 0);
  std::vector<size_t> heads;
  for (size_t p = 0; p < done.size(); ++p)
    if (!done[p].keys.empty()) heads.push_back(p);
  const auto later = [&](size_t a, size_t b) {
    return *done[b].keys[next[b]] < *done[a].keys[next[a]];
  };
  std::make_heap(heads.begin(), heads.end(), later);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    const size_t p = heads.back();
    out.push_back(std::move(done[p].rows[next[p]++]));
    if (next[p] == done[p].keys.size()) {
      heads.pop_back();
    } else {
      std::push_heap(heads.begin(), heads.end(), later);
    }
  }
  return out;
}

QueryResult<Rows> aggregate_rows(Rows rows, std::span<const GroupItem> group,
                                 std::span<const AggOutput> aggs, const Params& params) {
  if (StreamingAggregation::supports(aggs)) {
    // Each row is folded into its group's accumulators as it is read and
    // dropped; results, order and errors are those of the gathered form.
    StreamingAggregation streaming(group, aggs, params);
    for (auto& row : rows) {
      TRY(streaming.add(row));
      row = Row();
    }
    return streaming.finish();
  }
  struct Group {
    std::string key;
    std::vector<RuntimeValue> key_values;
    Rows rows;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  std::string key;
  std::vector<RuntimeValue> values;
  values.reserve(group.size());
  QueryMemoryCharge keys;
  uint64_t seen = 0;
  for (auto& row : rows) {
    if (++seen % 1024 == 0) TRY(check_query_interrupt());
    TRY(read_group_key(row, group, params, key, values));
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      uint64_t bytes = 2 * key.size() + 96;
      for (const auto& v : values) bytes += approximate_value_bytes(v);
      TRY(keys.charge(bytes));
      groups.push_back(Group{key, std::move(values), {}});
    }
    groups[it->second].rows.push_back(std::move(row));
  }
  Rows out;
  if (group.empty() && groups.empty()) {
    Row row;
    for (const auto& a : aggs) {
      TRY_ASSIGN(RuntimeValue v, compute_aggregate({}, a.fn, params));
      row.insert_or_assign(std::string(a.alias), std::move(v));
    }
    out.push_back(std::move(row));
    return out;
  }
  // Output in ascending byte order of the encoded group keys.
  const std::vector<size_t> order = key_order(groups);
  out.reserve(groups.size());
  for (size_t gi : order) {
    Group& g = groups[gi];
    Row row;
    for (size_t i = 0; i < group.size(); ++i)
      row.insert_or_assign(std::string(group[i].alias), std::move(g.key_values[i]));
    for (const auto& a : aggs) {
      TRY_ASSIGN(RuntimeValue v, compute_aggregate(g.rows, a.fn, params));
      row.insert_or_assign(std::string(a.alias), std::move(v));
    }
    out.push_back(std::move(row));
  }
  return out;
}

PlannedAggregation planned_aggregation(const ops::Aggregate& op) {
  PlannedAggregation out;
  for (const auto& g : op.group) out.group.push_back(GroupItem{&g.expr, g.alias});
  for (const auto& a : op.aggregates) {
    const auto& fn = a.function;
    out.aggs.push_back(AggOutput{
        a.alias, AggregateSpec{static_cast<AggKind>(fn.kind), fn.expr ? &*fn.expr : nullptr,
                               fn.percentile ? &*fn.percentile : nullptr, fn.distinct,
                               fn.population, fn.continuous}});
  }
  return out;
}

QueryResult<Rows> aggregate_plan_rows(const ops::Aggregate& op, Rows rows, const Params& params) {
  const PlannedAggregation planned = planned_aggregation(op);
  return aggregate_rows(std::move(rows), planned.group, planned.aggs, params);
}

}  // namespace tavrin
