#include "query/exec/label_aggregate.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/env_switch.h"
#include "core/profile.h"
#include "core/text_format.h"
#include "query/exec/aggregate.h"
#include "query/exec/expand.h"
#include "query/exec/expr.h"
#include "query/exec/query_memory.h"
#include "query/exec/sort.h"
#include "query/exec/value_key.h"
#include "query/exec/value_order.h"
#include "query/parser/ast_walk.h"
#include "storage/query_limits.h"
#include "storage/read/column_scan.h"

namespace tavrin {

// Named, not anonymous: the unity build joins this file with others.
namespace label_aggregate_impl {

ForcibleSwitch label_aggregate_switch{kEnvLabelAggregate};

std::atomic<uint64_t> global_serial_nodes{kLabelAggregateSerialNodes};

// Groups made room for up front at most (the label's nodes, when fewer).
constexpr uint64_t kReservedGroupsMax = uint64_t{1} << 16;

// Native stack a check step keeps free; deeper trees stay on the row path.
constexpr uint64_t kCheckStackReserve = uint64_t{64} << 10;

bool is_variable(const Expr& e, std::string_view name) {
  return e.is<Variable>() && e.as<Variable>().name.name == name;
}

// Whether `e` reads the node bound to `alias` only as `alias.key` (never
// its id, the node itself or another binding), and is made of forms whose
// value depends on nothing else: literals, parameters and operators. Such
// an expression answers alike on every node with the same properties.
// Collects the keys read.
bool reads_properties_only(const Expr& e, std::string_view alias, std::vector<std::string>& keys) {
  if (native_stack_left() < kCheckStackReserve) return false;
  switch (e.tag()) {
    case ExprTag::Literal:
    case ExprTag::Parameter:
      return true;
    case ExprTag::Property: {
      const auto& p = *e.as<Box<PropertyAccess>>();
      if (!is_variable(p.base, alias) || p.key.name == "_id") return false;
      keys.push_back(p.key.name);
      return true;
    }
    case ExprTag::Unary:
    case ExprTag::Binary:
    case ExprTag::IsNull:
    case ExprTag::List:
      break;
    default:
      return false;
  }
  bool ok = true;
  for_each_child_expr(e, [&](const Expr& child) {
    if (ok) ok = reads_properties_only(child, alias, keys);
  });
  return ok;
}

// The plan as this route takes it.
struct Shape {
  const ops::TopN* top_n = nullptr;
  const ops::Aggregate* aggregate = nullptr;
  const ops::Expand* hop = nullptr;  // the counted hop, when there is one
  const ops::NodeScan* scan = nullptr;
  std::vector<std::string> keys;  // the properties read, ascending, once each
  // Per TopN key: the output it names, as a grouping item (< group size)
  // or group size + the aggregate's position.
  std::vector<size_t> sort_outputs;
};

std::optional<Shape> match_shape(const LogicalPlan& plan, bool bounded) {
  Shape s;
  const LogicalPlan* p = &plan;
  if (p->is<ops::TopN>()) {
    if (!bounded) return std::nullopt;
    s.top_n = &p->as<ops::TopN>();
    if (s.top_n->keys.empty()) return std::nullopt;
    p = s.top_n->input.get();
  }
  if (p == nullptr || !p->is<ops::Aggregate>()) return std::nullopt;
  s.aggregate = &p->as<ops::Aggregate>();
  const auto& agg = *s.aggregate;
  if (agg.group.empty() || agg.aggregates.empty()) return std::nullopt;
  const LogicalPlan* below = agg.input.get();
  if (below != nullptr && below->is<ops::Expand>()) {
    s.hop = &below->as<ops::Expand>();
    if (!s.hop->degree || s.hop->direction == Direction::Both) return std::nullopt;
    below = s.hop->input.get();
  }
  if (below == nullptr || !below->is<ops::NodeScan>()) return std::nullopt;
  s.scan = &below->as<ops::NodeScan>();
  if (!s.scan->predicates.empty()) return std::nullopt;
  if (s.hop && s.hop->source != s.scan->alias) return std::nullopt;
  for (const auto& item : agg.aggregates) {
    const auto& f = item.function;
    if (f.distinct || f.percentile) return std::nullopt;
    if (s.hop) {
      // The degree rewrite's sum of the matches per source.
      if (f.kind != AggregateKind::Sum || !f.expr || !is_variable(*f.expr, *s.hop->degree))
        return std::nullopt;
    } else if (f.kind != AggregateKind::Count || (f.expr && !is_variable(*f.expr, s.scan->alias))) {
      return std::nullopt;
    }
  }
  for (const auto& g : agg.group)
    if (!reads_properties_only(g.expr, s.scan->alias, s.keys)) return std::nullopt;
  std::sort(s.keys.begin(), s.keys.end());
  s.keys.erase(std::unique(s.keys.begin(), s.keys.end()), s.keys.end());
  if (s.top_n) {
    // A name bound twice in the output row holds its later binding.
    for (const auto& k : s.top_n->keys) {
      if (!k.expr.is<Variable>()) return std::nullopt;
      const std::string& name = k.expr.as<Variable>().name.name;
      std::optional<size_t> out;
      for (size_t i = 0; i < agg.group.size(); ++i)
        if (agg.group[i].alias == name) out = i;
      for (size_t i = 0; i < agg.aggregates.size(); ++i)
        if (agg.aggregates[i].alias == name) out = agg.group.size() + i;
      if (!out) return std::nullopt;
      s.sort_outputs.push_back(*out);
    }
  }
  return s;
}

// A cell's value in the form the row path reads it.
RuntimeValue cell_value(const PropertyColumn& c, size_t row) {
  switch (c.kind()) {
    case ColumnKind::Int:
      return c.present(row) ? RuntimeValue::integer(c.ints()[row]) : RuntimeValue::null();
    default: {
      auto v = c.value(row);
      return v ? RuntimeValue::from_property(std::move(*v)) : RuntimeValue::null();
    }
  }
}

// Appends a memo key for the cell: equal values give equal keys within a
// column kind (the memo is a cache: two keys for one value only cost a
// second evaluation).
void append_cell_key(std::string& out, const PropertyColumn& c, size_t row) {
  if (!c.present(row)) {
    out += "Z;";
    return;
  }
  switch (c.kind()) {
    case ColumnKind::Int:
      out += 'I';
      out += std::to_string(c.ints()[row]);
      out += ';';
      return;
    case ColumnKind::String: {
      const std::string& s = c.strings()[row];
      out += 'S';
      out += std::to_string(s.size());
      out += ':';
      out += s;
      return;
    }
    default:
      encode_value_key(out, cell_value(c, row));
      return;
  }
}

// Byte-string keys numbered in the order they are added, held in one
// arena: open addressing over (hash, number) slots, at most half full, so
// that neither a lookup nor an entry allocates.
class KeyTable {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  uint32_t find(std::string_view key, uint64_t h) const {
    if (slots_.empty()) return kAbsent;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.number == kAbsent) return kAbsent;
      if (s.hash == h && at(s.number) == key) return s.number;
    }
  }
  // Adds a key find() does not hold; its number.
  uint32_t add(std::string_view key, uint64_t h) {
    if ((size() + 1) * 2 > slots_.size()) grow();
    const auto n = static_cast<uint32_t>(size());
    ends_.push_back(arena_.size() + key.size());
    arena_.append(key);
    place(h, n);
    return n;
  }
  // Room for `n` keys without a rehash.
  void reserve(size_t n) {
    ends_.reserve(n);
    size_t slots = 64;
    while (slots < 2 * n) slots *= 2;
    if (slots <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slots, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old)
      if (s.number != kAbsent) place(s.hash, s.number);
  }
  std::string_view at(uint32_t n) const {
    const size_t begin = n == 0 ? 0 : ends_[n - 1];
    return std::string_view(arena_).substr(begin, ends_[n] - begin);
  }
  size_t size() const { return ends_.size(); }
  static uint64_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t number = kAbsent;
  };
  void place(uint64_t h, uint32_t n) {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].number == kAbsent) {
        slots_[i] = Slot{h, n};
        return;
      }
    }
  }
  void grow() { reserve(std::max<size_t>(32, slots_.size())); }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::string arena_;
  std::vector<size_t> ends_;  // per key: the arena offset past it
};

// The groups as they are folded: each with its encoded key, its grouping
// values and one running total per aggregate. When every grouping item is
// a plain property the cells are the grouping values themselves, and their
// encoding is the group key; otherwise each distinct tuple of cells is
// evaluated once and remembered.
class Grouping {
 public:
  Grouping(const Shape& s, const Params& params) : s_(s), params_(params) {
    direct_ = true;
    for (const auto& g : s.aggregate->group) {
      group_exprs_.push_back(&g.expr);
      if (!g.expr.is<Box<PropertyAccess>>()) {
        direct_ = false;
        continue;
      }
      // The column of the property it reads.
      const std::string& key = g.expr.as<Box<PropertyAccess>>()->key.name;
      direct_columns_.push_back(static_cast<size_t>(
          std::lower_bound(s.keys.begin(), s.keys.end(), key) - s.keys.begin()));
    }
    totals_per_group_ = s.aggregate->aggregates.size();
  }

  // Room for `groups` groups; charged as the groups are.
  QueryResult<void> reserve(uint64_t groups) {
    const size_t n = static_cast<size_t>(std::min(groups, kReservedGroupsMax));
    TRY(charge_.charge(n * (32 + group_exprs_.size() * sizeof(RuntimeValue) +
                            totals_per_group_ * sizeof(int64_t))));
    (direct_ ? groups_ : memo_).reserve(n);
    values_.reserve(n * group_exprs_.size());
    totals_.reserve(n * totals_per_group_);
    return {};
  }

  // Adds `weight` (the node's count: 1, or its matches) to the group of row
  // `row` of `batch`.
  QueryResult<void> add(const ColumnBatch& batch, size_t row, uint64_t weight) {
    key_.clear();
    uint32_t g;
    if (direct_) {
      for (const size_t c : direct_columns_) {
        append_cell_key(key_, batch.columns[c], row);
        key_ += '|';
      }
      const uint64_t h = KeyTable::hash(key_);
      g = groups_.find(key_, h);
      if (g == KeyTable::kAbsent) {
        values_scratch_.clear();
        for (const size_t c : direct_columns_)
          values_scratch_.push_back(cell_value(batch.columns[c], row));
        TRY_ASSIGN(g, open(h));
      }
    } else {
      for (const auto& c : batch.columns) append_cell_key(key_, c, row);
      const uint64_t h = KeyTable::hash(key_);
      const uint32_t m = memo_.find(key_, h);
      if (m != KeyTable::kAbsent) {
        g = memo_groups_[m];
      } else {
        TRY(charge_.charge(key_.size() + 32));
        memo_.add(key_, h);
        TRY_ASSIGN(g, group_of_new_tuple(batch, row));
        memo_groups_.push_back(g);
      }
    }
    for (size_t a = 0; a < totals_per_group_; ++a) {
      int64_t& t = totals_[size_t{g} * totals_per_group_ + a];
      if (__builtin_add_overflow(t, static_cast<int64_t>(weight), &t) ||
          weight > static_cast<uint64_t>(INT64_MAX))
        overflow_ = true;
    }
    return {};
  }

  size_t size() const { return groups_.size(); }
  std::string_view key(size_t g) const { return groups_.at(static_cast<uint32_t>(g)); }
  const RuntimeValue& group_value(size_t g, size_t i) const {
    return values_[g * group_exprs_.size() + i];
  }
  // Output `out` of group `g`: a grouping value (< the number of grouping
  // items), else an aggregate's total.
  RuntimeValue output(size_t g, size_t out) const {
    if (out < group_exprs_.size()) return group_value(g, out);
    return RuntimeValue::integer(totals_[g * totals_per_group_ + (out - group_exprs_.size())]);
  }
  size_t group_width() const { return group_exprs_.size(); }
  // The row of group `g`, its bindings made as the row path makes them.
  Row row(size_t g) const {
    Row r;
    const auto& agg = *s_.aggregate;
    r.reserve(agg.group.size() + agg.aggregates.size());
    for (size_t i = 0; i < agg.group.size(); ++i)
      r.insert_or_assign(agg.group[i].alias, group_value(g, i));
    for (size_t a = 0; a < agg.aggregates.size(); ++a)
      r.insert_or_assign(agg.aggregates[a].alias, output(g, agg.group.size() + a));
    return r;
  }
  // A sum that passed the integer range fails the aggregation, whatever
  // its group: every total only grows, so the row path's sum passes it too.
  QueryResult<void> check_sums() const {
    if (overflow_ && s_.hop)
      return std::unexpected(QueryError::runtime(std::string(kAggSumOverflow)));
    return {};
  }

 private:
  // Opens the group of key_ (hash `h`) with the values in values_scratch_.
  QueryResult<uint32_t> open(uint64_t h) {
    uint64_t bytes = 2 * key_.size() + 96 + totals_per_group_ * 16;
    for (const auto& v : values_scratch_) bytes += approximate_value_bytes(v);
    TRY(charge_.charge(bytes));
    const uint32_t g = groups_.add(key_, h);
    for (auto& v : values_scratch_) values_.push_back(std::move(v));
    totals_.resize(totals_.size() + totals_per_group_, 0);
    return g;
  }

  // Evaluates the grouping items on a node holding the row's properties
  // (the only thing they read) and finds or opens its group.
  QueryResult<uint32_t> group_of_new_tuple(const ColumnBatch& batch, size_t row) {
    auto node = std::make_shared<NodeValue>();
    node->id = batch.ids[row];
    for (size_t k = 0; k < s_.keys.size(); ++k) {
      RuntimeValue v = cell_value(batch.columns[k], row);
      if (!v.is_null()) node->properties.emplace(s_.keys[k], std::move(v));
    }
    Row bound;
    bound.insert_or_assign(s_.scan->alias,
                           RuntimeValue::node(std::shared_ptr<const NodeValue>(std::move(node))));
    values_scratch_.clear();
    key_.clear();
    for (const Expr* e : group_exprs_) {
      auto v = evaluate(*e, bound, params_);
      if (!v) return std::unexpected(QueryError::from_eval(std::move(v).error()));
      encode_value_key(key_, *v);
      key_ += '|';
      values_scratch_.push_back(std::move(*v));
    }
    const uint64_t h = KeyTable::hash(key_);
    if (const uint32_t g = groups_.find(key_, h); g != KeyTable::kAbsent) return g;
    return open(h);
  }

  const Shape& s_;
  const Params& params_;
  std::vector<const Expr*> group_exprs_;
  bool direct_ = false;
  std::vector<size_t> direct_columns_;  // per grouping item, when direct_
  size_t totals_per_group_ = 0;
  KeyTable memo_;                      // property tuples met
  std::vector<uint32_t> memo_groups_;  // per tuple: its group
  KeyTable groups_;                    // encoded group keys
  std::vector<RuntimeValue> values_;   // per group, one per grouping item
  std::vector<int64_t> totals_;        // per group, one per aggregate
  bool overflow_ = false;
  std::string key_;
  std::vector<RuntimeValue> values_scratch_;
  QueryMemoryCharge charge_;
};

// Reads the label's nodes into `grouping`; with `degrees`, only the sources
// with a match, each weighing its matches.
QueryResult<void> fold_nodes(const Snapshot& snap, const Shape& s, Grouping& grouping,
                             const NodeIdIndex* index, std::span<const uint64_t> counts) {
  std::optional<QueryError> failed;
  auto sink = [&](ColumnBatch& b) -> StorageResult<bool> {
    if (auto r = check_query_interrupt(); !r) {
      failed = std::move(r).error();
      return false;
    }
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < b.size(); ++i) {
      uint64_t weight = 1;
      if (index) {
        if (i + kAhead < b.size()) index->prefetch(b.ids[i + kAhead]);
        const uint32_t n = index->find(b.ids[i]);
        if (n == NodeIdIndex::kAbsent) continue;  // no match: no row
        weight = counts[n];
      }
      if (auto r = grouping.add(b, i, weight); !r) {
        failed = std::move(r).error();
        return false;
      }
    }
    return true;
  };
  const std::optional<std::string_view> label =
      s.scan->label ? std::optional<std::string_view>(*s.scan->label) : std::nullopt;
  auto scanned = scan_label_columns(snap, label, {}, s.keys, sink);
  if (failed) return std::unexpected(std::move(*failed));
  if (!scanned) return std::unexpected(QueryError::from_storage(std::move(scanned).error()));
  return {};
}

// The groups in ascending order of their encoded keys.
std::vector<uint32_t> key_order(const Grouping& grouping) {
  std::vector<uint32_t> order(grouping.size());
  for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return grouping.key(a) < grouping.key(b); });
  return order;
}

// The row of every group, in ascending order of their encoded keys.
QueryResult<Rows> rows_in_key_order(const Grouping& grouping) {
  Rows rows;
  rows.reserve(grouping.size());
  for (const uint32_t g : key_order(grouping)) {
    if (rows.size() % 4096 == 0) TRY(check_query_interrupt());
    rows.push_back(grouping.row(g));
  }
  return rows;
}

// Whether every value of each sort key is null or of one kind whose order
// is total (no NaN, no mixed kinds): then the sort order and the key order
// together order the groups totally, the way a stable sort of the groups
// in key order does.
bool totally_ordered(const Grouping& grouping, const Shape& s) {
  for (const size_t out : s.sort_outputs) {
    if (out >= grouping.group_width()) continue;  // a total: an integer
    std::optional<RuntimeKind> kind;
    for (size_t g = 0; g < grouping.size(); ++g) {
      const RuntimeValue& v = grouping.group_value(g, out);
      if (v.is_null()) continue;
      const RuntimeKind k = v.kind();
      if (k != RuntimeKind::Integer && k != RuntimeKind::String && k != RuntimeKind::Bool &&
          k != RuntimeKind::Float)
        return false;
      if (k == RuntimeKind::Float && v.as_float() != v.as_float()) return false;
      if (kind && *kind != k) return false;
      kind = k;
    }
  }
  return true;
}

QueryResult<Rows> finish(const Grouping& grouping, const Shape& s, const Params& params,
                         std::optional<TopNBounds> bounds) {
  TRY(grouping.check_sums());
  if (!s.top_n) return rows_in_key_order(grouping);
  const TopNBounds b = *bounds;
  uint64_t c;
  if (__builtin_add_overflow(b.skip, b.limit, &c)) c = UINT64_MAX;
  std::vector<SortKeySpec> keys;
  for (const auto& k : s.top_n->keys) keys.push_back(SortKeySpec{&k.expr, k.descending});
  Rows ordered;
  if (c < grouping.size() && totally_ordered(grouping, s)) {
    // Only the first c groups are put in order, never all of them. The
    // aggregates' totals are made values once; grouping values are read
    // in place.
    const size_t width = s.sort_outputs.size(), gw = grouping.group_width();
    std::vector<RuntimeValue> totals;
    for (const size_t out : s.sort_outputs)
      if (out >= gw)
        for (size_t g = 0; g < grouping.size(); ++g) totals.push_back(grouping.output(g, out));
    std::vector<const RuntimeValue*> values(grouping.size() * width);
    size_t next_total = 0;
    for (size_t k = 0; k < width; ++k) {
      const size_t out = s.sort_outputs[k];
      for (size_t g = 0; g < grouping.size(); ++g)
        values[g * width + k] = out < gw ? &grouping.group_value(g, out) : &totals[next_total + g];
      if (out >= gw) next_total += grouping.size();
    }
    std::vector<uint32_t> order(grouping.size());
    for (uint32_t g = 0; g < order.size(); ++g) order[g] = g;
    const auto before = [&](uint32_t x, uint32_t y) {
      for (size_t k = 0; k < width; ++k) {
        const auto o = compare_sort_keys({values[size_t{x} * width + k], 1},
                                         {values[size_t{y} * width + k], 1}, {&keys[k], 1});
        if (o != Ordering::Equal) return o == Ordering::Less;
      }
      return grouping.key(x) < grouping.key(y);
    };
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(c), order.end(),
                      before);
    order.resize(c);
    for (const uint32_t g : order) ordered.push_back(grouping.row(g));
  } else {
    TRY_ASSIGN(Rows rows, rows_in_key_order(grouping));
    if (c == UINT64_MAX || c >= rows.size()) {
      TRY(sort_rows(rows, keys, params));
      ordered = std::move(rows);
    } else {
      TRY_ASSIGN(ordered, top_n_rows(std::move(rows), keys, params, c));
    }
  }
  Rows out;
  if (b.skip >= ordered.size()) return out;
  const uint64_t take = std::min<uint64_t>(b.limit, ordered.size() - b.skip);
  out.reserve(take);
  for (uint64_t i = 0; i < take; ++i) out.push_back(std::move(ordered[b.skip + i]));
  return out;
}

}  // namespace label_aggregate_impl

using namespace label_aggregate_impl;

bool label_aggregate_enabled() { return label_aggregate_switch.on(); }

void set_label_aggregate_enabled(std::optional<bool> on) { label_aggregate_switch.force(on); }

void set_label_aggregate_serial_nodes(std::optional<uint64_t> nodes) {
  global_serial_nodes.store(nodes.value_or(kLabelAggregateSerialNodes));
}

QueryResult<std::optional<Rows>> run_label_aggregate(const LogicalPlan& plan, SnapshotReads& reads,
                                                     const Params& params,
                                                     const PlanFootprint& footprint,
                                                     std::optional<TopNBounds> bounds) {
  using Out = std::optional<Rows>;
  if (!label_aggregate_enabled() || current_row_cap()) return Out();
  const Snapshot* snap = reads.storage_snapshot();
  if (snap == nullptr) return Out();
  std::optional<Shape> shape = match_shape(plan, bounds.has_value());
  if (!shape) return Out();
  const Shape& s = *shape;
  auto nodes = reads.count_nodes(s.scan->label ? std::optional<std::string_view>(*s.scan->label)
                                               : std::nullopt);
  if (!nodes) return std::unexpected(QueryError::from_storage(std::move(nodes).error()));
  if (!s.hop && *nodes > global_serial_nodes.load(std::memory_order_relaxed)) return Out();
  Grouping grouping(s, params);
  TRY(grouping.reserve(*nodes));
  if (!s.hop) {
    profile::record_event(kLabelAggregateEvent);
    TRY(fold_nodes(*snap, s, grouping, nullptr, {}));
  } else {
    const walker::ExpandArgs args = walker::expand_args(*s.hop, std::nullopt, footprint);
    TRY_ASSIGN(
        const bool read,
        walker::with_hop_degrees(args, reads, *nodes,
                                 [&](const NodeIdIndex& index, std::span<const uint64_t> counts) {
                                   profile::record_event(kLabelAggregateEvent);
                                   return fold_nodes(*snap, s, grouping, &index, counts);
                                 }));
    if (!read) return Out();
  }
  TRY_ASSIGN(Rows rows, finish(grouping, s, params, bounds));
  return Out(std::move(rows));
}

}  // namespace tavrin
