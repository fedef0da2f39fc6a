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

// The label every node bound to `v` in the rows of `plan` carries, found by
// following the binding that is in scope at the top of `plan` down to the
// operator that made it. `argument` is the plan an Argument leaf stands for
// (the input of an enclosing Apply), null when there is none. Anything that
// is not certain gives no label: a rebinding by an expression, an UNWIND, a
// write, a union whose inputs disagree.
std::optional<std::string> label_of(const LogicalPlan& plan, const std::string& v,
                                    const LogicalPlan* argument) {
  auto label_if = [&](const std::string& alias, const std::optional<std::string>& label,
                      const PlanBox* input) -> std::optional<std::string> {
    if (alias == v) return label;
    if (input == nullptr) return std::nullopt;
    return label_of(**input, v, argument);
  };
  switch (plan.tag()) {
    case PlanKind::NodeScan: {
      const auto& s = plan.as<ops::NodeScan>();
      return label_if(s.alias, s.label, nullptr);
    }
    case PlanKind::NodeById: {
      const auto& n = plan.as<ops::NodeById>();
      return label_if(n.alias, n.label, &n.input);
    }
    case PlanKind::NodeByPropertyValue: {
      const auto& n = plan.as<ops::NodeByPropertyValue>();
      // A seek in any label carries the empty label, which names no label.
      return label_if(n.alias, n.label.empty() ? std::nullopt : std::optional<std::string>(n.label),
                      &n.input);
    }
    case PlanKind::NodeByPropertyTuple: {
      const auto& n = plan.as<ops::NodeByPropertyTuple>();
      return label_if(n.alias, n.label, &n.input);
    }
    case PlanKind::Expand: {
      const auto& x = plan.as<ops::Expand>();
      if ((x.rel && *x.rel == v) || (x.path && *x.path == v)) return std::nullopt;
      if (x.target == v && !x.target_labels.empty()) return x.target_labels[0];
      if (x.target == v && !x.target_bound) return std::nullopt;
      return label_of(*x.input, v, argument);
    }
    case PlanKind::Filter:
      return label_of(*plan.as<ops::Filter>().input, v, argument);
    case PlanKind::TopN:
      return label_of(*plan.as<ops::TopN>().input, v, argument);
    case PlanKind::Distinct:
      return label_of(*plan.as<ops::Distinct>().input, v, argument);
    case PlanKind::SemiApply:
      return label_of(*plan.as<ops::SemiApply>().input, v, argument);
    case PlanKind::HashSemiJoin:
      return label_of(*plan.as<ops::HashSemiJoin>().left, v, argument);
    case PlanKind::Project: {
      const auto& p = plan.as<ops::Project>();
      const ProjectItem* item = nullptr;
      for (const auto& i : p.items) {
        if (i.alias == v) item = &i;  // the last item of a name is the binding
      }
      if (item == nullptr) {
        return p.keep_input ? label_of(*p.input, v, argument) : std::nullopt;
      }
      if (!item->expr.is<Variable>()) return std::nullopt;
      return label_of(*p.input, item->expr.as<Variable>().name.name, argument);
    }
    case PlanKind::Aggregate: {
      const auto& a = plan.as<ops::Aggregate>();
      for (const auto& agg : a.aggregates) {
        if (agg.alias == v) return std::nullopt;
      }
      for (const auto& g : a.group) {
        if (g.alias == v && g.expr.is<Variable>()) {
          return label_of(*a.input, g.expr.as<Variable>().name.name, argument);
        }
      }
      return std::nullopt;
    }
    case PlanKind::Unwind: {
      const auto& u = plan.as<ops::Unwind>();
      return label_if(u.alias, std::nullopt, &u.input);
    }
    case PlanKind::PatternList: {
      const auto& l = plan.as<ops::PatternList>();
      return label_if(l.alias, std::nullopt, &l.input);
    }
    case PlanKind::CrossProduct:
    case PlanKind::HashJoin: {
      // On a name both sides bind, the right row's value wins.
      const LogicalPlan& left = plan.is<ops::CrossProduct>() ? *plan.as<ops::CrossProduct>().left
                                                             : *plan.as<ops::HashJoin>().left;
      const LogicalPlan& right = plan.is<ops::CrossProduct>() ? *plan.as<ops::CrossProduct>().right
                                                              : *plan.as<ops::HashJoin>().right;
      if (plan_output_variables(right).count(v)) return label_of(right, v, argument);
      return label_of(left, v, argument);
    }
    case PlanKind::Apply: {
      // The subquery's bindings win; its Argument stands for the input row.
      const auto& a = plan.as<ops::Apply>();
      if (plan_output_variables(*a.subquery).count(v))
        return label_of(*a.subquery, v, a.input.get());
      return label_of(*a.input, v, argument);
    }
    case PlanKind::Argument:
      if (argument == nullptr) return std::nullopt;
      return label_of(*argument, v, nullptr);
    case PlanKind::Union: {
      const auto& u = plan.as<ops::Union>();
      auto l = label_of(*u.left, v, argument);
      if (!l || l != label_of(*u.right, v, argument)) return std::nullopt;
      return l;
    }
    default:
      return std::nullopt;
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

std::optional<std::string> binding_label(const LogicalPlan& plan, const std::string& name) {
  return label_of(plan, name, nullptr);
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
  // The label of the binding the subquery sees; without a certain one the
  // scan that replaces the Argument could miss rows.
  std::optional<std::string> label = binding_label(*s.input, v);
  if (!label) return plan;
  if (!is_decorrelatable(*s.subquery)) return plan;
  // The only outer variable the subquery may read is v: any other would be
  // unbound once the subquery runs on its own.
  VariableSet used, bound;
  outer_references(*s.subquery, used, bound);
  for (const auto& name : used)
    if (name != v && !bound.count(name)) return plan;
  ops::HashSemiJoin j;
  j.on.push_back(ops::JoinKey{id_of(v), id_of(v)});
  j.left = std::move(s.input);
  j.right = plan_box(replace_argument(std::move(*s.subquery), v, *label));
  j.anti = s.anti;
  return j;
}

}  // namespace tavrin
