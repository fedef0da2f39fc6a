// Decorrelation: a SemiApply whose subquery is correlated through exactly one
// labelled node variable runs the subquery once from a label scan and joins
// its rows to the input rows on the node's identity.
#include <utility>

#include "query/parser/ast.h"
#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

void collect_bindings(const LogicalPlan& plan, std::vector<std::vector<std::string>>& out) {
  if (plan.is<ops::Argument>()) out.push_back(plan.as<ops::Argument>().bindings);
  for (const LogicalPlan* child : plan.children()) collect_bindings(*child, out);
}

void collect_labels(const LogicalPlan& plan,
                    std::map<std::string, std::optional<std::string>>& out) {
  switch (plan.tag()) {
    case PlanKind::NodeScan: {
      const auto& s = plan.as<ops::NodeScan>();
      out[s.alias] = s.label;
      return;
    }
    case PlanKind::NodeById: {
      const auto& n = plan.as<ops::NodeById>();
      collect_labels(*n.input, out);
      out[n.alias] = n.label;
      return;
    }
    case PlanKind::NodeByPropertyValue: {
      const auto& n = plan.as<ops::NodeByPropertyValue>();
      collect_labels(*n.input, out);
      // A seek in any label carries the empty label, which names no label.
      out[n.alias] = n.label.empty() ? std::nullopt : std::optional<std::string>(n.label);
      return;
    }
    case PlanKind::Expand: {
      const auto& x = plan.as<ops::Expand>();
      collect_labels(*x.input, out);
      out[x.target] =
          x.target_labels.empty() ? std::nullopt : std::optional<std::string>(x.target_labels[0]);
      return;
    }
    case PlanKind::Apply:
      collect_labels(*plan.as<ops::Apply>().input, out);
      return;
    default:
      for (const LogicalPlan* child : plan.children()) collect_labels(*child, out);
  }
}

bool excluded_kind(PlanKind k) {
  switch (k) {
    case PlanKind::Aggregate:
    case PlanKind::TopN:
    case PlanKind::Distinct:
    case PlanKind::Union:
    case PlanKind::Unwind:
    case PlanKind::CrossProduct:
    case PlanKind::HashJoin:
    case PlanKind::HashSemiJoin:
    case PlanKind::SemiApply:
    case PlanKind::PatternList:
    case PlanKind::Create:
    case PlanKind::Merge:
    case PlanKind::Set:
    case PlanKind::Remove:
    case PlanKind::Delete:
    // Not producible by lowering under a SemiApply, and not handled by the
    // argument replacement below: keep such subqueries correlated.
    case PlanKind::DiscardResult:
    case PlanKind::Apply:
    case PlanKind::Foreach:
    case PlanKind::MultiwayJoin:
    case PlanKind::EdgeTypeCount:
    case PlanKind::VectorSearch:
    case PlanKind::CallProcedure:
      return true;
    default:
      return false;
  }
}

// Every outer name the subquery reads: the variables of its expressions and
// the variables its operators take as already bound, minus what it binds
// itself. The decorrelated subquery runs without the outer row, so it may
// read no outer variable but the one the join restores.
void outer_references(const LogicalPlan& plan, VariableSet& used, VariableSet& bound) {
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ops::NodeScan>) {
          bound.insert(op.alias);
        } else if constexpr (std::is_same_v<T, ops::NodeById>) {
          bound.insert(op.alias);
          expr_variables(op.id, used);
        } else if constexpr (std::is_same_v<T, ops::NodeByPropertyValue>) {
          bound.insert(op.alias);
          expr_variables(op.value, used);
        } else if constexpr (std::is_same_v<T, ops::NodeByPropertyTuple>) {
          bound.insert(op.alias);
          for (const auto& v : op.values) expr_variables(v, used);
        } else if constexpr (std::is_same_v<T, ops::Expand>) {
          used.insert(op.source);
          if (op.target_bound)
            used.insert(op.target);
          else
            bound.insert(op.target);
          if (op.rel) bound.insert(*op.rel);
          if (op.path) bound.insert(*op.path);
        } else if constexpr (std::is_same_v<T, ops::Filter>) {
          expr_variables(op.predicate, used);
        } else if constexpr (std::is_same_v<T, ops::Project>) {
          for (const auto& i : op.items) {
            expr_variables(i.expr, used);
            bound.insert(i.alias);
          }
        } else if constexpr (std::is_same_v<T, ops::Argument>) {
          for (const auto& b : op.bindings) used.insert(b);
        }
      },
      plan.kind);
  for (const LogicalPlan* child : plan.children()) outer_references(*child, used, bound);
}

LogicalPlan replace_argument(LogicalPlan plan, const std::string& v, const std::string& label) {
  if (plan.is<ops::Argument>()) {
    const auto& b = plan.as<ops::Argument>().bindings;
    for (const auto& name : b)
      if (name == v) return ops::NodeScan{v, label, {}, std::nullopt};
    return plan;
  }
  if (plan.is<ops::NodeScan>() || plan.is<ops::Empty>()) return plan;
  for (LogicalPlan* child : plan.mutable_children())
    *child = replace_argument(std::move(*child), v, label);
  return plan;
}

Expr id_of(const std::string& v) {
  PropertyAccess p{Identifier{"_id", Span{}, false}, make_variable(Identifier{v, Span{}, false}),
                   Span{}};
  return Expr(Expr::Kind(box(std::move(p))), Span{});
}

}  // namespace

std::vector<std::vector<std::string>> collect_argument_bindings(const LogicalPlan& plan) {
  std::vector<std::vector<std::string>> out;
  collect_bindings(plan, out);
  return out;
}

std::map<std::string, std::optional<std::string>> collect_binding_labels(const LogicalPlan& plan) {
  std::map<std::string, std::optional<std::string>> out;
  collect_labels(plan, out);
  return out;
}

bool is_decorrelatable(const LogicalPlan& plan) {
  if (excluded_kind(plan.tag())) return false;
  for (const LogicalPlan* child : plan.children())
    if (!is_decorrelatable(*child)) return false;
  return true;
}

LogicalPlan decorrelate(LogicalPlan plan) {
  for (LogicalPlan* child : plan.mutable_children()) *child = decorrelate(std::move(*child));
  if (!plan.is<ops::SemiApply>()) return plan;
  auto& s = plan.as<ops::SemiApply>();
  auto args = collect_argument_bindings(*s.subquery);
  if (args.size() != 1 || args[0].size() != 1) return plan;
  const std::string v = args[0][0];
  auto labels = collect_binding_labels(*s.input);
  auto it = labels.find(v);
  if (it == labels.end() || !it->second) return plan;
  if (!is_decorrelatable(*s.subquery)) return plan;
  // The only outer variable the subquery may read is v: any other would be
  // unbound once the subquery runs on its own.
  VariableSet used, bound;
  outer_references(*s.subquery, used, bound);
  for (const auto& name : used)
    if (name != v && !bound.count(name)) return plan;
  const std::string label = *it->second;
  ops::HashSemiJoin j;
  j.on.push_back(ops::JoinKey{id_of(v), id_of(v)});
  j.left = std::move(s.input);
  j.right = plan_box(replace_argument(std::move(*s.subquery), v, label));
  j.anti = s.anti;
  return j;
}

}  // namespace tavrin
