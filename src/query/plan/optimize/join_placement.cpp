// Hash-join placement: a Filter directly over a CrossProduct whose conjuncts
// hold an equality between the two sides becomes a HashJoin.
#include <cmath>
#include <utility>

#include "query/plan/optimize/cost/cardinality.h"
#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

// Sorts the conjuncts of a Filter over a CrossProduct into join keys and a residual, then builds
// the join with the smaller estimated side on the left. Children are rewritten first, and subset
// decides which side an expression reads. The plan keeps its shape when no key is found or when
// either side writes.
bool subset(const VariableSet& a, const VariableSet& b) {
  for (const auto& v : a)
    if (!b.count(v)) return false;
  return true;
}

}  // namespace

LogicalPlan place_join_predicates(LogicalPlan plan, const PlannerStatistics& statistics) {
  for (LogicalPlan* child : plan.mutable_children())
    *child = place_join_predicates(std::move(*child), statistics);
  if (!plan.is<ops::Filter>() || !plan.as<ops::Filter>().input->is<ops::CrossProduct>())
    return plan;
  auto& f = plan.as<ops::Filter>();
  auto& cp = f.input->as<ops::CrossProduct>();
  // The write executor runs writes under a cross product and a filter, not
  // under a hash join.
  if (cp.left->is_write_plan() || cp.right->is_write_plan()) return plan;
  VariableSet vl = plan_output_variables(*cp.left), vr = plan_output_variables(*cp.right);
  std::vector<Expr> conjuncts;
  split_conjuncts(f.predicate, conjuncts);
  std::vector<ops::JoinKey> keys;
  std::vector<Expr> residual;
  for (auto& c : conjuncts) {
    if (c.is<BinaryExpr>() && c.as<BinaryExpr>().op == BinaryOp::Equal) {
      auto& b = c.as<BinaryExpr>();
      VariableSet a = expr_variables(*b.left), bb = expr_variables(*b.right);
      // Both operands must read a variable: subset holds for an empty set, so without this test
      // n.x = 5 would become a join key instead of staying in the residual.
      if (!a.empty() && !bb.empty()) {
        if (subset(a, vl) && subset(bb, vr)) {
          keys.push_back({std::move(*b.left), std::move(*b.right)});
          continue;
        }
        // With a on the left, b.y = a.x is stored as the pair a.x, b.y.
        if (subset(a, vr) && subset(bb, vl)) {
          keys.push_back({std::move(*b.right), std::move(*b.left)});
          continue;
        }
      }
    }
    residual.push_back(std::move(c));
  }
  if (keys.empty()) return plan;
  double rl = estimate_cardinality(*cp.left, statistics).rows;
  double rr = estimate_cardinality(*cp.right, statistics).rows;
  ops::HashJoin j;
  j.residual = conjoin_predicates(std::move(residual));
  // Each key's left half must read j.left, so the halves swap together with the inputs: rl = 1000
  // and rr = 10 puts the right input on the left.
  if (rl <= rr) {
    j.on = std::move(keys);
    j.left = std::move(cp.left);
    j.right = std::move(cp.right);
  } else {
    for (auto& k : keys) std::swap(k.left, k.right);
    j.on = std::move(keys);
    j.left = std::move(cp.right);
    j.right = std::move(cp.left);
  }
  return j;
}

}  // namespace tavrin
