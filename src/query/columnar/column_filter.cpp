/*
 * Compiles a predicate into a flat vector of nodes and decides with it which rows of a column
 * batch pass. compile builds the nodes through add, or declines the whole predicate. A single row
 * goes through passes and truth; a run of rows goes through select, where narrow clears bytes of a
 * caller's mask, with tight loops for typed comparisons and truth for the rest. Truth is
 * three-valued, held as 1, 0 and -1 for null, and a row passes on 1 alone. Below truth, eval
 * builds runtime values for whatever the typed shortcuts do not decide.
 */
#include "query/columnar/column_filter.h"

#include <algorithm>
#include <cstdint>

#include "query/exec/expr.h"
#include "query/parser/mirrored_op.h"

namespace tavrin::columnar {

namespace {

// Deeper predicates stay with the row evaluator, whose own depth limit
// answers them.
constexpr int kMaxDepth = 64;

// A subexpression with one value for every row: literals, parameters and
// lists or negations of those.
bool is_constant(const Expr& e, int depth) {
  // Too deep counts as not constant. The add that asked then finds no case for a list or a
  // negation and declines the predicate.
  if (depth > kMaxDepth) return false;
  switch (e.tag()) {
    case ExprTag::Literal:
    case ExprTag::Parameter:
      return true;
    case ExprTag::List:
      // An empty list is constant too, since all_of holds on an empty range.
      return std::all_of(e.as<ListExpr>().items.begin(), e.as<ListExpr>().items.end(),
                         [&](const Expr& item) { return is_constant(item, depth + 1); });
    case ExprTag::Unary:
      // NOT of a constant is not folded here; add turns it into a Not node over a Const node.
      return e.as<UnaryExpr>().op == UnaryOp::Negate &&
             is_constant(*e.as<UnaryExpr>().operand, depth + 1);
    default:
      return false;
  }
}

// Column k of a batch, or of a view.
struct BatchColumns {
  const ColumnBatch& batch;
  const PropertyColumn& operator[](size_t k) const { return batch.columns[k]; }
};
// Holds pointers to whole columns, so the row given along with it counts from the start of the
// column, not from the start of the view.
struct ViewColumns {
  const ColumnView& view;
  const PropertyColumn& operator[](size_t k) const { return *view.columns[k]; }
};

}  // namespace

// Presence is tested before the cell is read, so an absent row gives null whatever its slot holds.
// Kinds without an array of their own type here are converted from the stored property value.
RuntimeValue column_cell(const PropertyColumn& column, size_t row) {
  if (!column.present(row)) return RuntimeValue::null();
  switch (column.kind()) {
    case ColumnKind::Bool:
      return RuntimeValue::boolean(column.bools()[row] != 0);
    case ColumnKind::Int:
      return RuntimeValue::integer(column.ints()[row]);
    case ColumnKind::Float:
      return RuntimeValue::floating(column.floats()[row]);
    case ColumnKind::String:
      return RuntimeValue::string(column.strings()[row]);
    default:
      return RuntimeValue::from_property(column.values()[row]);
  }
}

// All or nothing: one subexpression that add cannot handle makes the result nullopt, and the nodes
// already pushed go away with f.
std::optional<ColumnFilter> ColumnFilter::compile(const Expr& predicate,
                                                  std::span<const std::string> bindings,
                                                  const Params& params) {
  ColumnFilter f;
  f.root_ = f.add(predicate, bindings, params, 0);
  if (f.root_ < 0) return std::nullopt;
  return f;
}

// Appends the node for e after its operands and returns its index, or -1 when e cannot be
// compiled. For x > 5 the column is node 0, the constant node 1 and the comparison node 2, so the
// root is the last node and operands have lower indexes than their parent.
int ColumnFilter::add(const Expr& e, std::span<const std::string> bindings, const Params& params,
                      int depth) {
  if (depth > kMaxDepth) return -1;
  Node n;
  // Tested before the switch, so that a constant list becomes one Const node, evaluated once
  // against an empty row instead of once per scanned row.
  if (is_constant(e, depth)) {
    // A parameter that is missing fails on every row: the row evaluator
    // reports it.
    auto v = evaluate(e, Row(), params);
    if (!v) return -1;
    n.kind = Kind::Const;
    n.value = std::move(*v);
  } else {
    switch (e.tag()) {
      case ExprTag::Variable: {
        const auto& name = e.as<Variable>().name.name;
        const auto it = std::find(bindings.begin(), bindings.end(), name);
        if (it == bindings.end()) return -1;
        n.kind = Kind::Column;
        // The position in bindings is the column index, so every batch or view given to this
        // filter must hold its columns in the order of bindings.
        n.column = static_cast<size_t>(it - bindings.begin());
        break;
      }
      case ExprTag::Binary: {
        const auto& b = e.as<BinaryExpr>();
        if (b.op == BinaryOp::And || b.op == BinaryOp::Or || b.op == BinaryOp::Xor) {
          n.kind = Kind::Logical;
        } else if (is_comparison_operator(b.op)) {
          n.kind = Kind::Compare;
        } else {
          return -1;
        }
        n.op = b.op;
        n.left = add(*b.left, bindings, params, depth + 1);
        n.right = add(*b.right, bindings, params, depth + 1);
        if (n.left < 0 || n.right < 0) return -1;
        break;
      }
      case ExprTag::Unary: {
        const auto& u = e.as<UnaryExpr>();
        if (u.op != UnaryOp::Not) return -1;
        n.kind = Kind::Not;
        n.left = add(*u.operand, bindings, params, depth + 1);
        if (n.left < 0) return -1;
        break;
      }
      case ExprTag::IsNull: {
        const auto& i = e.as<IsNullExpr>();
        n.kind = Kind::IsNull;
        n.negated = i.negated;
        n.left = add(*i.operand, bindings, params, depth + 1);
        if (n.left < 0) return -1;
        break;
      }
      case ExprTag::In: {
        const auto& i = e.as<InExpr>();
        n.kind = Kind::In;
        n.left = add(*i.element, bindings, params, depth + 1);
        n.right = add(*i.list, bindings, params, depth + 1);
        if (n.left < 0 || n.right < 0) return -1;
        break;
      }
      default:
        return -1;
    }
  }
  nodes_.push_back(std::move(n));
  return static_cast<int>(nodes_.size() - 1);
}

// Returns a reference either to the constant inside nodes_ or to holder, so holder must outlive
// the use of the result. The two operands get separate holders, hl and hr, because with a shared
// one the second evaluation would overwrite the first. Results are stored in holder, as hl and hr
// end with this call.
template <class Cols>
const RuntimeValue& ColumnFilter::eval(int at, const Cols& batch, size_t row,
                                       RuntimeValue& holder) const {
  const Node& n = nodes_[static_cast<size_t>(at)];
  RuntimeValue hl, hr;
  switch (n.kind) {
    case Kind::Column:
      holder = column_cell(batch[n.column], row);
      return holder;
    case Kind::Const:
      return n.value;
    case Kind::Compare:
      holder =
          comparison_operator(n.op, eval(n.left, batch, row, hl), eval(n.right, batch, row, hr));
      return holder;
    case Kind::Logical:
      holder = logical_operator(n.op, eval(n.left, batch, row, hl), eval(n.right, batch, row, hr));
      return holder;
    case Kind::Not:
      holder = not_operator(eval(n.left, batch, row, hl));
      return holder;
    case Kind::IsNull:
      // The inequality applies the negation: for a null operand, IS NULL gives true != false,
      // which is true, and IS NOT NULL gives true != true, which is false.
      holder = RuntimeValue::boolean(eval(n.left, batch, row, hl).is_null() != n.negated);
      return holder;
    case Kind::In:
      holder = in_operator(eval(n.left, batch, row, hl), eval(n.right, batch, row, hr));
      return holder;
  }
  holder = RuntimeValue::null();
  return holder;
}

namespace {

// Maps a value to 1, 0 or -1; null and any other non-boolean value become -1 and so do not pass.
int truth_of(const RuntimeValue& v) { return v.is(RuntimeKind::Bool) ? (v.as_bool() ? 1 : 0) : -1; }

template <class T>
bool ordered(BinaryOp op, T l, T r) {
  switch (op) {
    case BinaryOp::Equal:
      return l == r;
    case BinaryOp::NotEqual:
      return l != r;
    case BinaryOp::Less:
      return l < r;
    case BinaryOp::Greater:
      return l > r;
    case BinaryOp::LessEqual:
      return l <= r;
    default:
      // Stands for >=, but any operator without a case above lands here as well, so a new
      // comparison operator needs its own case.
      return l >= r;
  }
}

}  // namespace

// Compares a column with a constant without building a runtime value for the cell. nullopt means
// undecided, and truth then falls back to eval; -1 means null, and the bool of ordered converts to
// 1 or 0.
template <class Cols>
std::optional<int> ColumnFilter::typed_compare(const Node& n, const Cols& batch, size_t row) const {
  const Node& l = nodes_[static_cast<size_t>(n.left)];
  const Node& r = nodes_[static_cast<size_t>(n.right)];
  const bool column_left = l.kind == Kind::Column && r.kind == Kind::Const;
  if (!column_left && !(l.kind == Kind::Const && r.kind == Kind::Column)) return std::nullopt;
  const PropertyColumn& column = batch[column_left ? l.column : r.column];
  const RuntimeValue& constant = column_left ? r.value : l.value;
  // A comparison with null is null, whatever the other side.
  if (!column.present(row)) return -1;
  if (column.kind() == ColumnKind::Int && constant.is(RuntimeKind::Integer)) {
    const int64_t cell = column.ints()[row];
    const int64_t k = constant.as_integer();
    // The operands keep their written order: 5 < x with a cell of 7 runs as ordered(Less, 5, 7),
    // which is true.
    return column_left ? ordered(n.op, cell, k) : ordered(n.op, k, cell);
  }
  if (column.kind() == ColumnKind::Bool && constant.is(RuntimeKind::Bool)) {
    const bool cell = column.bools()[row] != 0;
    const bool k = constant.as_bool();
    return column_left ? ordered(n.op, cell, k) : ordered(n.op, k, cell);
  }
  return std::nullopt;
}

// Gives the node's truth at row as 1, 0 or -1. AND, OR, XOR and NOT are worked out on these
// integers, and other nodes go to eval when no typed shortcut applies.
template <class Cols>
int ColumnFilter::truth(int at, const Cols& batch, size_t row) const {
  const Node& n = nodes_[static_cast<size_t>(at)];
  switch (n.kind) {
    case Kind::Compare:
      if (auto t = typed_compare(n, batch, row)) return *t;
      break;
    case Kind::Logical: {
      const int l = truth(n.left, batch, row);
      const int r = truth(n.right, batch, row);
      if (n.op == BinaryOp::And) {
        // A false side decides the AND even when the other is null: -1 and 0 give 0, while -1 and
        // 1 give -1. OR below mirrors this with a true side.
        if (l == 0 || r == 0) return 0;
        return l == 1 && r == 1 ? 1 : -1;
      }
      if (n.op == BinaryOp::Or) {
        if (l == 1 || r == 1) return 1;
        return l == 0 && r == 0 ? 0 : -1;
      }
      // No single side can decide an XOR, so one null makes the result null.
      if (l < 0 || r < 0) return -1;
      return l != r ? 1 : 0;
    }
    case Kind::Not: {
      const int v = truth(n.left, batch, row);
      // Swaps 1 and 0 but leaves null as null, so a row whose condition is null passes neither the
      // condition nor its negation.
      return v < 0 ? -1 : 1 - v;
    }
    case Kind::Column: {
      const PropertyColumn& column = batch[n.column];
      if (column.kind() == ColumnKind::Bool)
        return column.present(row) ? (column.bools()[row] != 0 ? 1 : 0) : -1;
      break;
    }
    default:
      break;
  }
  RuntimeValue holder;
  return truth_of(eval(at, batch, row, holder));
}

// The test against 1 drops null together with false.
bool ColumnFilter::passes(const ColumnBatch& batch, size_t row) const {
  return truth(root_, BatchColumns{batch}, row) == 1;
}

}  // namespace tavrin::columnar

namespace tavrin::columnar {

namespace {

// keep[i] &= present[i] && op(cell[i], k) (op(k, cell[i]) when the constant
// is on the left). A comparison with an absent cell is null, which does
// not pass; with doubles, IEEE gives what the evaluator gives a NaN: only
// <> is true.
template <class C, class K>
void narrow_cells(BinaryOp op, bool column_left, const uint8_t* present, const C* cells, K k,
                  std::span<uint8_t> keep) {
  // The mask sets the row count, so present and cells must already point at the view's first row
  // and have at least this many entries.
  const size_t n = keep.size();
  // Restricted, so that the byte stores into keep are known not to touch
  // the cells or the presence, and the pass vectorizes.
  uint8_t* __restrict out = keep.data();
  const uint8_t* __restrict has = present;
  const C* __restrict at = cells;
  // Bitwise AND instead of a branch, for the vectorized pass. The comparison yields 0 or 1, so a
  // row survives only if bit 0 of both its mask byte and its presence byte is set: 1 & 1 & 1 stays
  // 1.
  auto run = [&](auto cmp) {
    for (size_t i = 0; i < n; ++i)
      out[i] &= static_cast<uint8_t>(has[i] & static_cast<uint8_t>(cmp(at[i])));
  };
  using T = std::common_type_t<C, K>;
  // Cell and constant meet in their common type: an integer cell 3 against the constant 2.5 is
  // compared as 3.0 with 2.5.
  const T key = static_cast<T>(k);
  // The lambdas below put the cell first, so a constant on the left needs the mirrored operator: 5
  // < x is run as x > 5.
  switch (column_left ? op : mirrored(op)) {
    case BinaryOp::Equal:
      return run([&](C c) { return static_cast<T>(c) == key; });
    case BinaryOp::NotEqual:
      return run([&](C c) { return static_cast<T>(c) != key; });
    case BinaryOp::Less:
      return run([&](C c) { return static_cast<T>(c) < key; });
    case BinaryOp::Greater:
      return run([&](C c) { return static_cast<T>(c) > key; });
    case BinaryOp::LessEqual:
      return run([&](C c) { return static_cast<T>(c) <= key; });
    default:
      return run([&](C c) { return static_cast<T>(c) >= key; });
  }
}

// keep[i] &= present[i] && lo <(=) cell[i] && cell[i] <(=) hi in one pass:
// what narrow_cells gives for the two comparisons one after the other,
// each cell compared with each bound as that comparison compares it.
template <bool kLoStrict, bool kHiStrict, class C, class K>
void narrow_between(const uint8_t* present, const C* cells, K lo, K hi, std::span<uint8_t> keep) {
  using T = std::common_type_t<C, K>;
  const T low = static_cast<T>(lo);
  const T high = static_cast<T>(hi);
  const size_t n = keep.size();
  uint8_t* __restrict out = keep.data();
  const uint8_t* __restrict has = present;
  const C* __restrict at = cells;
  // With 10 < x and x <= 20, a cell of 10 fails above and is cleared, while 20 passes both tests.
  // If the low bound exceeds the high one, no cell passes. A NaN cell fails both comparisons.
  for (size_t i = 0; i < n; ++i) {
    const T c = static_cast<T>(at[i]);
    const bool above = kLoStrict ? c > low : c >= low;
    const bool below = kHiStrict ? c < high : c <= high;
    out[i] &=
        static_cast<uint8_t>(has[i] & static_cast<uint8_t>(above) & static_cast<uint8_t>(below));
  }
}

// Turns the run-time strictness flags into template arguments once per call, so the loop itself
// does not test them for each row.
template <class C, class K>
void narrow_between(bool lo_strict, bool hi_strict, const uint8_t* present, const C* cells, K lo,
                    K hi, std::span<uint8_t> keep) {
  if (lo_strict) {
    if (hi_strict) return narrow_between<true, true>(present, cells, lo, hi, keep);
    return narrow_between<true, false>(present, cells, lo, hi, keep);
  }
  if (hi_strict) return narrow_between<false, true>(present, cells, lo, hi, keep);
  narrow_between<false, false>(present, cells, lo, hi, keep);
}

}  // namespace

// Reads a comparison of a column with a constant as a lower or upper bound, mirrored so that the
// column is on the left: 10 <= x becomes a lower bound of 10, not strict. Equality, inequality and
// other shapes give nullopt. The constant is a pointer into nodes_, so a Bound must not outlive
// them.
std::optional<ColumnFilter::Bound> ColumnFilter::bound_of(const Node& n) const {
  if (n.kind != Kind::Compare) return std::nullopt;
  const Node& l = nodes_[static_cast<size_t>(n.left)];
  const Node& r = nodes_[static_cast<size_t>(n.right)];
  const bool column_left = l.kind == Kind::Column && r.kind == Kind::Const;
  if (!column_left && !(l.kind == Kind::Const && r.kind == Kind::Column)) return std::nullopt;
  const BinaryOp op = column_left ? n.op : mirrored(n.op);
  Bound b{column_left ? l.column : r.column, &(column_left ? r.value : l.value), false, false};
  switch (op) {
    case BinaryOp::Greater:
      b.strict = true;
      [[fallthrough]];
    case BinaryOp::GreaterEqual:
      b.lower = true;
      return b;
    case BinaryOp::Less:
      b.strict = true;
      [[fallthrough]];
    case BinaryOp::LessEqual:
      return b;
    default:
      return std::nullopt;
  }
}

// Handles both sides of an AND in one pass when they bound the same column from opposite ends. On
// false, keep has not been touched, so the caller can still narrow by each side in turn.
bool ColumnFilter::narrow_range(const Node& a, const Node& b, const ColumnView& view,
                                std::span<uint8_t> keep) const {
  std::optional<Bound> lo = bound_of(a);
  std::optional<Bound> hi = bound_of(b);
  // Two bounds of the same direction, such as x > 1 AND x > 5, are declined here and take two
  // passes.
  if (!lo || !hi || lo->column != hi->column || lo->lower == hi->lower) return false;
  // Exactly one of the two is a lower bound at this point, so the swap makes x < 20 AND x > 10 the
  // same case as its reverse.
  if (!lo->lower) std::swap(lo, hi);
  const PropertyColumn& column = *view.columns[lo->column];
  const RuntimeValue& low = *lo->constant;
  const RuntimeValue& high = *hi->constant;
  const uint8_t* present = column.presence().data() + view.from;
  // The bounds must be of the same kind, as narrow_between takes both as one type K. A pair such
  // as x > 1 AND x < 2.5 is left to two separate passes.
  const bool ints = low.is(RuntimeKind::Integer) && high.is(RuntimeKind::Integer);
  const bool floats = low.is(RuntimeKind::Float) && high.is(RuntimeKind::Float);
  if (column.kind() == ColumnKind::Int && ints) {
    narrow_between(lo->strict, hi->strict, present, column.ints().data() + view.from,
                   low.as_integer(), high.as_integer(), keep);
    return true;
  }
  if (column.kind() == ColumnKind::Int && floats) {
    narrow_between(lo->strict, hi->strict, present, column.ints().data() + view.from,
                   low.as_float(), high.as_float(), keep);
    return true;
  }
  if (column.kind() == ColumnKind::Float && (ints || floats)) {
    const auto as_double = [&](const RuntimeValue& v) {
      return ints ? static_cast<double>(v.as_integer()) : v.as_float();
    };
    narrow_between(lo->strict, hi->strict, present, column.floats().data() + view.from,
                   as_double(low), as_double(high), keep);
    return true;
  }
  return false;
}

// Narrows keep by one comparison of a column with a constant. True means the mask is finished for
// this node; false means it is untouched and the rows must be tested one by one. The node must be
// a Compare, which narrow checks first, since both operand indexes are used at once.
bool ColumnFilter::narrow_typed(const Node& n, const ColumnView& view,
                                std::span<uint8_t> keep) const {
  const Node& l = nodes_[static_cast<size_t>(n.left)];
  const Node& r = nodes_[static_cast<size_t>(n.right)];
  const bool column_left = l.kind == Kind::Column && r.kind == Kind::Const;
  if (!column_left && !(l.kind == Kind::Const && r.kind == Kind::Column)) return false;
  const PropertyColumn& column = *view.columns[column_left ? l.column : r.column];
  const RuntimeValue& constant = column_left ? r.value : l.value;
  const size_t from = view.from;
  const uint8_t* present = column.presence().data() + from;
  switch (column.kind()) {
    case ColumnKind::Int:
      if (constant.is(RuntimeKind::Integer)) {
        narrow_cells(n.op, column_left, present, column.ints().data() + from, constant.as_integer(),
                     keep);
        return true;
      }
      if (constant.is(RuntimeKind::Float)) {
        narrow_cells(n.op, column_left, present, column.ints().data() + from, constant.as_float(),
                     keep);
        return true;
      }
      return false;
    case ColumnKind::Float:
      if (constant.is(RuntimeKind::Integer)) {
        // The constant is converted once, before the loop, so the cells are compared as doubles
        // with a double.
        narrow_cells(n.op, column_left, present, column.floats().data() + from,
                     static_cast<double>(constant.as_integer()), keep);
        return true;
      }
      if (constant.is(RuntimeKind::Float)) {
        narrow_cells(n.op, column_left, present, column.floats().data() + from, constant.as_float(),
                     keep);
        return true;
      }
      return false;
    case ColumnKind::Bool:
      if (constant.is(RuntimeKind::Bool)) {
        narrow_cells(n.op, column_left, present, column.bools().data() + from,
                     static_cast<uint8_t>(constant.as_bool() ? 1 : 0), keep);
        return true;
      }
      return false;
    case ColumnKind::Null:
      // No row holds the property: every comparison is null.
      std::fill(keep.begin(), keep.end(), 0);
      return true;
    // Strings and the remaining kinds have no array loop and go row by row through truth.
    default:
      return false;
  }
}

// Clears bytes of keep and never sets one, so the sides of an AND can be applied one after the
// other. OR and NOT cannot be split this way, because the mask merges null with false: for NOT (x
// > 5) with x absent, inverting a cleared byte would keep a row whose truth is null.
void ColumnFilter::narrow(int at, const ColumnView& view, std::span<uint8_t> keep) const {
  const Node& n = nodes_[static_cast<size_t>(at)];
  // An AND is true exactly where both sides are.
  if (n.kind == Kind::Logical && n.op == BinaryOp::And) {
    // Both bounds of one column: one pass over it.
    if (narrow_range(nodes_[static_cast<size_t>(n.left)], nodes_[static_cast<size_t>(n.right)],
                     view, keep))
      return;
    narrow(n.left, view, keep);
    narrow(n.right, view, keep);
    return;
  }
  if (n.kind == Kind::Compare && narrow_typed(n, view, keep)) return;
  const ViewColumns columns{view};
  // keep is indexed from the view's start and the columns from their own: with from at 4096, i =
  // 10 tests row 4106. Rows already cleared are skipped, so an earlier side of an AND saves work
  // here.
  for (size_t i = 0; i < keep.size(); ++i)
    if (keep[i] && truth(at, columns, view.from + i) != 1) keep[i] = 0;
}

// Treats the batch as a view that starts at row 0 and spans all its rows. The pointers refer to
// the batch's own columns, which must stay in place during the call.
void ColumnFilter::select(const ColumnBatch& batch, std::span<uint8_t> keep) const {
  std::vector<const PropertyColumn*> columns;
  columns.reserve(batch.columns.size());
  for (const auto& c : batch.columns) columns.push_back(&c);
  select(ColumnView{columns, 0, batch.size()}, keep);
}

// The caller sets the bytes of the candidate rows, for example to 1, beforehand, as this only
// narrows them. keep needs at least view.size bytes, which first requires; bytes past that are
// left alone.
void ColumnFilter::select(const ColumnView& view, std::span<uint8_t> keep) const {
  narrow(root_, view, keep.first(view.size));
}

}  // namespace tavrin::columnar
