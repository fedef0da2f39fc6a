// Filter pushdown: every conjunct goes down to the lowest operator whose rows
// bind all its variables; at a NodeScan a comparison of the scanned node's
// property with a constant becomes a PropertyPredicate.
#include <limits>
#include <utility>

#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

// False for an expression without variables, which decides where constant conjuncts land in the
// cases below.
bool mentions_any(const Expr& e, const VariableSet& vars) {
  for (const auto& v : expr_variables(e))
    if (vars.count(v)) return true;
  return false;
}

// True when `a` is empty, so a conjunct without variables passes every subset test.
bool subset(const VariableSet& a, const VariableSet& b) {
  for (const auto& v : a)
    if (!b.count(v)) return false;
  return true;
}

// Puts the conjuncts that could not go lower back as a single Filter on top of `plan`. With
// nothing left over the plan returns bare, so no empty Filter is created.
LogicalPlan with_residual(LogicalPlan plan, std::vector<Expr> residual) {
  auto p = conjoin_predicates(std::move(residual));
  if (!p) return plan;
  return ops::Filter{std::move(*p), plan_box(std::move(plan))};
}

// The key of n.key with n exactly the scanned alias. `_id` is the node's id
// text, not a stored property: a scan cannot test it.
const std::string* scanned_property(const Expr& e, const std::string& alias) {
  if (!e.is<Box<PropertyAccess>>()) return nullptr;
  const PropertyAccess& p = *e.as<Box<PropertyAccess>>();
  // The base must be the variable itself: n.address.city has another property access as its base
  // and is refused, as is a property of a different variable. The returned pointer refers into `e`
  // and is valid only as long as that expression is.
  if (!p.base.is<Variable>() || p.base.as<Variable>().name.name != alias) return nullptr;
  if (p.key.name == "_id") return nullptr;
  return &p.key.name;
}

std::optional<PredicateScalar> literal_scalar(const Literal& l) {
  switch (l.tag()) {
    case Literal::Tag::Integer:
      return PredicateScalar::int64(std::get<0>(l.value));
    case Literal::Tag::Float:
      return PredicateScalar::float64(std::get<1>(l.value));
    case Literal::Tag::String:
      return PredicateScalar::utf8(std::get<2>(l.value));
    case Literal::Tag::Bool:
      return PredicateScalar::boolean(std::get<3>(l.value));
    // Null has no scalar form here, so a comparison with it stays an ordinary Filter condition.
    case Literal::Tag::Null:
      return std::nullopt;
  }
  return std::nullopt;
}

// Accepts a literal or a negated numeric literal. A negative number can arrive as Negate over a
// positive literal: -5 is Negate of 5 and becomes int64(-5). Other constant arithmetic, such as 2
// + 3, is not folded and gives nothing.
std::optional<PredicateScalar> constant_scalar(const Expr& e) {
  if (e.is<Literal>()) return literal_scalar(e.as<Literal>());
  if (e.is<UnaryExpr>() && e.as<UnaryExpr>().op == UnaryOp::Negate &&
      e.as<UnaryExpr>().operand->is<Literal>()) {
    const Literal& l = e.as<UnaryExpr>().operand->as<Literal>();
    if (l.tag() == Literal::Tag::Integer) {
      int64_t v = std::get<0>(l.value);
      // The negative of the smallest int64_t does not fit the type, and computing it would be
      // undefined behaviour.
      if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
      return PredicateScalar::int64(-v);
    }
    if (l.tag() == Literal::Tag::Float) return PredicateScalar::float64(-std::get<1>(l.value));
  }
  return std::nullopt;
}

// `mirrored` means that the property stands on the right, so the comparison must be turned round:
// 5 < n.age becomes Gt, the same as n.age > 5. Equality reads the same both ways. Operators other
// than these five give nothing.
std::optional<PredicateKind> comparison_kind(BinaryOp op, bool mirrored) {
  switch (op) {
    case BinaryOp::Equal:
      return PredicateKind::Eq;
    case BinaryOp::Less:
      return mirrored ? PredicateKind::Gt : PredicateKind::Lt;
    case BinaryOp::LessEqual:
      return mirrored ? PredicateKind::Ge : PredicateKind::Le;
    case BinaryOp::Greater:
      return mirrored ? PredicateKind::Lt : PredicateKind::Gt;
    case BinaryOp::GreaterEqual:
      return mirrored ? PredicateKind::Le : PredicateKind::Ge;
    default:
      return std::nullopt;
  }
}

// Translates one conjunct into a form the scan can test, or returns nothing when it doesn't fit.
// The conjunct is only read, so on failure the caller still has it whole for the Filter.
std::optional<PropertyPredicate> to_property_predicate(const Expr& c, const std::string& alias) {
  if (c.is<IsNullExpr>()) {
    const auto& n = c.as<IsNullExpr>();
    const std::string* key = scanned_property(*n.operand, alias);
    if (!key) return std::nullopt;
    return n.negated ? PropertyPredicate::is_not_null(*key) : PropertyPredicate::is_null(*key);
  }
  if (c.is<BinaryExpr>()) {
    const auto& b = c.as<BinaryExpr>();
    // Tries property-operator-constant first, then the reverse. For n.age = m.age both attempts
    // fail, because neither side is a constant, and the conjunct stays a Filter.
    for (bool mirrored : {false, true}) {
      const Expr& prop = mirrored ? *b.right : *b.left;
      const Expr& value = mirrored ? *b.left : *b.right;
      const std::string* key = scanned_property(prop, alias);
      if (!key) continue;
      auto scalar = constant_scalar(value);
      if (!scalar) continue;
      auto kind = comparison_kind(b.op, mirrored);
      if (!kind) return std::nullopt;
      return PropertyPredicate::compare(*key, *kind, std::move(*scalar));
    }
    return std::nullopt;
  }
  if (c.is<InExpr>()) {
    const auto& in = c.as<InExpr>();
    const std::string* key = scanned_property(*in.element, alias);
    if (!key || !in.list->is<ListExpr>()) return std::nullopt;
    std::vector<PredicateScalar> items;
    for (const auto& item : in.list->as<ListExpr>().items) {
      // One unsuitable item rejects the whole list, since a shortened list would test something
      // else. Only plain literals count, so a negated number such as -1 also keeps the conjunct in
      // the Filter.
      if (!item.is<Literal>()) return std::nullopt;
      auto s = literal_scalar(item.as<Literal>());
      if (!s) return std::nullopt;
      items.push_back(std::move(*s));
    }
    return PropertyPredicate::in(*key, std::move(items));
  }
  return std::nullopt;
}

// Pending conjuncts mentioning none of `vars` go to `pushed`, the others to
// `kept`, order kept.
void split_by(std::vector<Expr> pending, const VariableSet& vars, std::vector<Expr>& pushed,
              std::vector<Expr>& kept) {
  for (auto& c : pending) (mentions_any(c, vars) ? kept : pushed).push_back(std::move(c));
}

// Moves the child out, so the caller must assign the result back into the same slot; until then
// the slot holds a moved-from plan.
LogicalPlan recurse_on(LogicalPlan& child, std::vector<Expr> pending) {
  return push_down_filters(std::move(child), std::move(pending));
}

}  // namespace

// `pending` holds conjuncts from above that the rows of `plan` must still pass. Each case splits
// them into those the inputs can take and a residual that becomes a Filter over the operator. A
// conjunct must never be dropped: it is pushed, turned into a predicate or kept in the residual.
LogicalPlan push_down_filters(LogicalPlan plan, std::vector<Expr> pending) {
  std::vector<Expr> residual;
  switch (plan.tag()) {
    case PlanKind::Filter: {
      auto& f = plan.as<ops::Filter>();
      // The Filter node dissolves: its conjuncts join those from above and travel on singly. For
      // a.x = 1 AND b.y = 2 the two halves can thus settle at different depths, and stacked
      // Filters merge.
      split_conjuncts(f.predicate, pending);
      return push_down_filters(std::move(*f.input), std::move(pending));
    }
    case PlanKind::NodeScan: {
      auto& s = plan.as<ops::NodeScan>();
      // Converted conjuncts are appended to the predicates already on the scan. As their Filter is
      // gone afterwards, a later iteration does not find them again and adds no duplicates.
      for (auto& c : pending) {
        if (auto p = to_property_predicate(c, s.alias))
          s.predicates.push_back(std::move(*p));
        else
          residual.push_back(std::move(c));
      }
      return with_residual(std::move(plan), std::move(residual));
    }
    case PlanKind::NodeById:
    case PlanKind::NodeByPropertyValue:
    case PlanKind::NodeByPropertyTuple:
    case PlanKind::Unwind:
    case PlanKind::PatternList:
    case PlanKind::Expand: {
      VariableSet introduced;
      std::visit(
          [&](auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, ops::Expand>) {
              // A bound target (the hop closing a cycle) is the input's: a
              // filter on it belongs where the input binds it.
              if (!op.target_bound) introduced.insert(op.target);
              if (op.rel) introduced.insert(*op.rel);
              if (op.path) introduced.insert(*op.path);
            } else if constexpr (std::is_same_v<T, ops::NodeById> ||
                                 std::is_same_v<T, ops::NodeByPropertyValue> ||
                                 std::is_same_v<T, ops::NodeByPropertyTuple> ||
                                 std::is_same_v<T, ops::Unwind> ||
                                 std::is_same_v<T, ops::PatternList>) {
              introduced.insert(op.alias);
            }
          },
          plan.kind);
      std::vector<Expr> pushed;
      // Variables this operator binds do not exist below it. For a hop from a to b, a condition on
      // a.x goes to the input, while one on b.y or on the relationship stays above.
      split_by(std::move(pending), introduced, pushed, residual);
      LogicalPlan& input = plan.mutable_children()[0];
      input = recurse_on(input, std::move(pushed));
      return with_residual(std::move(plan), std::move(residual));
    }
    case PlanKind::Project: {
      auto& p = plan.as<ops::Project>();
      // Columns handed on under their own name, such as n AS n. They mean the same above and below
      // the Project, so conjuncts on them alone go down unchanged, even with DISTINCT.
      VariableSet pass_through;
      for (const auto& item : p.items)
        if (item.expr.is<Variable>() && item.expr.as<Variable>().name.name == item.alias)
          pass_through.insert(item.alias);
      std::vector<Expr> pushed_plain, rest;
      for (auto& c : pending)
        (subset(expr_variables(c), pass_through) ? pushed_plain : rest).push_back(std::move(c));
      std::vector<Expr> pushed_rewritten;
      // With DISTINCT no conjunct is rewritten through an alias; those on renamed or computed
      // columns stay above.
      if (p.distinct) {
        for (auto& c : rest) residual.push_back(std::move(c));
      } else {
        AliasMap aliases;
        VariableSet defined;
        for (const auto& item : p.items) {
          if (pass_through.count(item.alias)) continue;
          defined.insert(item.alias);
          // Strips property accesses to find the root of the item. For n.age AS a the root is the
          // variable n, so a can be replaced by n.age. For n.age + 1 AS b it is not a variable,
          // and conjuncts on b stay above.
          const Expr* e = &item.expr;
          while (e->is<Box<PropertyAccess>>()) e = &e->as<Box<PropertyAccess>>()->base;
          if (e->is<Variable>())
            aliases.insert_or_assign(item.alias, item.expr);
          else
            aliases.erase(item.alias);
        }
        for (auto& c : rest) {
          bool qualifies = true;
          // Each variable must be either replaceable or passed through; a single computed column
          // holds back the whole conjunct.
          for (const auto& v : expr_variables(c))
            if (!aliases.count(v) && !pass_through.count(v)) qualifies = false;
          if (!qualifies) {
            residual.push_back(std::move(c));
            continue;
          }
          Expr rewritten = substitute_variables(c, aliases, {});
          // A name defined by this Project can mean something else below it. With m AS n, n AS m,
          // the conjunct n.x = 1 is rewritten to m.x = 1, which mentions m, so the original is
          // kept above.
          if (mentions_any(rewritten, defined))
            residual.push_back(std::move(c));
          else
            pushed_rewritten.push_back(std::move(rewritten));
        }
      }
      for (auto& c : pushed_rewritten) pushed_plain.push_back(std::move(c));
      p.input = plan_box(push_down_filters(std::move(*p.input), std::move(pushed_plain)));
      return with_residual(std::move(plan), std::move(residual));
    }
    case PlanKind::Aggregate: {
      auto& a = plan.as<ops::Aggregate>();
      VariableSet groups, aggs;
      // Only grouping columns that keep their variable's name count. A condition on such a column
      // has one value for all rows of a group, so it removes whole groups, before or after the
      // aggregation alike. One on an aggregate result, such as a count above 5, has to wait until
      // the groups are complete.
      for (const auto& g : a.group)
        if (g.expr.is<Variable>() && g.expr.as<Variable>().name.name == g.alias)
          groups.insert(g.alias);
      for (const auto& item : a.aggregates) aggs.insert(item.alias);
      std::vector<Expr> pushed;
      for (auto& c : pending) {
        VariableSet vars = expr_variables(c);
        bool ok = subset(vars, groups) && !mentions_any(c, aggs);
        (ok ? pushed : residual).push_back(std::move(c));
      }
      a.input = plan_box(push_down_filters(std::move(*a.input), std::move(pushed)));
      return with_residual(std::move(plan), std::move(residual));
    }
    case PlanKind::Union: {
      auto& u = plan.as<ops::Union>();
      // Read before the inputs are moved away below, as a moved-from plan no longer has its
      // variables.
      VariableSet l = plan_output_variables(*u.left), r = plan_output_variables(*u.right);
      std::vector<Expr> left, right;
      for (auto& c : pending) {
        VariableSet vars = expr_variables(c);
        // A row can come from either branch, so the conjunct has to be applied in both: the left
        // gets a copy and the right the original. If either branch does not bind all its
        // variables, it stays above the Union.
        if (subset(vars, l) && subset(vars, r)) {
          left.push_back(c);
          right.push_back(std::move(c));
        } else {
          residual.push_back(std::move(c));
        }
      }
      u.left = plan_box(push_down_filters(std::move(*u.left), std::move(left)));
      u.right = plan_box(push_down_filters(std::move(*u.right), std::move(right)));
      return with_residual(std::move(plan), std::move(residual));
    }
    case PlanKind::CrossProduct:
    case PlanKind::HashJoin: {
      auto children = plan.mutable_children();
      VariableSet l = plan_output_variables(children[0]), r = plan_output_variables(children[1]);
      std::vector<Expr> left, right;
      for (auto& c : pending) {
        // Only a conjunct that touches exactly one side goes down. One that touches both, such as
        // a.x = b.y, needs the joined row, and one that touches neither, such as 1 = 2, also stays
        // above.
        bool ml = mentions_any(c, l), mr = mentions_any(c, r);
        if (ml && !mr)
          left.push_back(std::move(c));
        else if (mr && !ml)
          right.push_back(std::move(c));
        else
          residual.push_back(std::move(c));
      }
      children[0] = recurse_on(children[0], std::move(left));
      children[1] = recurse_on(children[1], std::move(right));
      return with_residual(std::move(plan), std::move(residual));
    }
    case PlanKind::HashSemiJoin: {
      auto& j = plan.as<ops::HashSemiJoin>();
      VariableSet l = plan_output_variables(*j.left);
      std::vector<Expr> left;
      // A semi-join outputs rows of its left input only, so conjuncts fully bound there can be
      // tested before the join. The right input is not entered.
      for (auto& c : pending)
        (subset(expr_variables(c), l) ? left : residual).push_back(std::move(c));
      j.left = plan_box(push_down_filters(std::move(*j.left), std::move(left)));
      return with_residual(std::move(plan), std::move(residual));
    }
    case PlanKind::SemiApply: {
      auto& s = plan.as<ops::SemiApply>();
      // Everything goes to the input without a check, which relies on SemiApply keeping or
      // dropping rows without binding variables of its own. There is no residual, so the plan
      // returns without a Filter.
      s.input = plan_box(push_down_filters(std::move(*s.input), std::move(pending)));
      return plan;
    }
    case PlanKind::Apply: {
      // Nothing from above enters the subquery: under an optional Apply a
      // filter there would null the optional part instead of dropping the
      // row. The subquery's own filters settle inside it.
      auto& a = plan.as<ops::Apply>();
      a.input = plan_box(push_down_filters(std::move(*a.input), {}));
      a.subquery = plan_box(push_down_filters(std::move(*a.subquery), {}));
      return with_residual(std::move(plan), std::move(pending));
    }
    case PlanKind::TopN:
    case PlanKind::Distinct:
    case PlanKind::DiscardResult:
    case PlanKind::Create:
    case PlanKind::Merge:
    case PlanKind::Set:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::Foreach: {
      LogicalPlan& input = plan.mutable_children()[0];
      // The input starts with no pending conjuncts, but filters already inside it still settle.
      // Those from above must wait: tested below a TopN, they would let other rows into the top N,
      // and below a write they would change which rows are written.
      input = recurse_on(input, {});
      return with_residual(std::move(plan), std::move(pending));
    }
    case PlanKind::Empty:
    case PlanKind::Argument:
    case PlanKind::MultiwayJoin:
    case PlanKind::EdgeTypeCount:
    case PlanKind::VectorSearch:
    case PlanKind::CallProcedure:
      // Pushdown ends at these operators: conjuncts from above become a Filter directly over them,
      // and nothing beneath is visited.
      return with_residual(std::move(plan), std::move(pending));
  }
  return with_residual(std::move(plan), std::move(pending));
}

}  // namespace tavrin
