// A Filter's predicate read straight from column batches: comparisons, IN,
// IS [NOT] NULL, NOT and AND / OR / XOR over the scanned node's properties,
// literals and parameters. Each operator is the evaluator's own
// (logical_operator, comparison_operator, in_operator, not_operator in
// expr.h), applied to the cells, so a row passes exactly when `evaluate`
// would make the predicate true; none of these forms can fail. Any other
// form is left to the row evaluator.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/runtime_value.h"
#include "query/plan/logical_plan.h"
#include "storage/read/column_scan.h"

namespace tavrin::columnar {

// A column cell as the row path reads the property.
RuntimeValue column_cell(const PropertyColumn& column, size_t row);

class ColumnFilter {
 public:
  // `predicate` reads the properties through `bindings` (column k holds
  // bindings[k]); nullopt when it holds a form the filter does not take.
  static std::optional<ColumnFilter> compile(const Expr& predicate,
                                             std::span<const std::string> bindings,
                                             const Params& params);

  // Whether the predicate is true on row `row` of `batch`.
  bool passes(const ColumnBatch& batch, size_t row) const;
  // Clears keep[i] for each row `i` of `batch` on which the predicate is
  // not true (as passes() answers), a column at a time where the predicate
  // is an AND of comparisons of typed cells with constants.
  void select(const ColumnBatch& batch, std::span<uint8_t> keep) const;
  // The same over the rows of a view (its columns in the order of the
  // bindings): keep[i] is row view.from + i's; a cleared entry stays so.
  void select(const ColumnView& view, std::span<uint8_t> keep) const;

 private:
  enum class Kind : uint8_t { Column, Const, Compare, Logical, Not, IsNull, In };
  struct Node {
    Kind kind = Kind::Const;
    BinaryOp op = BinaryOp::Add;
    bool negated = false;
    size_t column = 0;
    RuntimeValue value;
    int left = -1;
    int right = -1;
  };

  int add(const Expr& e, std::span<const std::string> bindings, const Params& params, int depth);
  // `Cols` reads column k as cols[k] (a batch's or a view's); rows are
  // the columns' own.
  // The node's value on the row: a constant's own, else set in `holder`.
  template <class Cols>
  const RuntimeValue& eval(int node, const Cols& cols, size_t row, RuntimeValue& holder) const;
  // The node's truth on the row as the three-valued logic reads it: 1 true,
  // 0 false, -1 anything else (null or not a boolean). Typed cells compared
  // with a constant of their own kind are answered without a value.
  template <class Cols>
  int truth(int node, const Cols& cols, size_t row) const;
  // A comparison of a typed cell with a constant of its kind: its truth, or
  // nullopt when the cell or the constant is of another kind.
  template <class Cols>
  std::optional<int> typed_compare(const Node& n, const Cols& cols, size_t row) const;
  // select() of node `node`'s rows of the view.
  void narrow(int node, const ColumnView& view, std::span<uint8_t> keep) const;
  // A comparison of a numeric or boolean column with a constant of a kind
  // it compares with, over the whole view; false (keep untouched) for any
  // other comparison.
  bool narrow_typed(const Node& n, const ColumnView& view, std::span<uint8_t> keep) const;
  // A comparison of a column with a constant read as a bound on the column:
  // lower (> or >=) or upper (< or <=), strict or not.
  struct Bound {
    size_t column = 0;
    const RuntimeValue* constant = nullptr;
    bool lower = false;
    bool strict = false;
  };
  std::optional<Bound> bound_of(const Node& n) const;
  // `a` AND `b` as a lower and an upper bound on one integer or float
  // column with constants of one numeric kind, in one pass over the view
  // (as narrow_typed of each in turn); false (keep untouched) otherwise.
  bool narrow_range(const Node& a, const Node& b, const ColumnView& view,
                    std::span<uint8_t> keep) const;

  std::vector<Node> nodes_;
  int root_ = -1;
};

}  // namespace tavrin::columnar
