// The degree rewrite: a count of the matches of a single hop, grouped by
// what the hop's input binds, reads each source's matches as one number
// instead of making a row per match for the aggregation to count.
#include <utility>

#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

// The binding that carries a source's number of matches; the leading
// spaces keep it apart from any name a query can write.
std::string degree_binding(const ops::Expand& e) { return "  degree " + e.target; }

bool is_variable(const Expr& e, const std::string& name) {
  return e.is<Variable>() && e.as<Variable>().name.name == name;
}

// count(*), or count(v) of the hop's target or relationship (never null
// where the hop is not optional), without DISTINCT.
bool counts_matches(const AggregateFunction& f, const ops::Expand& e) {
  if (f.kind != AggregateKind::Count || f.distinct) return false;
  if (!f.expr) return true;
  return is_variable(*f.expr, e.target) || (e.rel && is_variable(*f.expr, *e.rel));
}

bool degree_applies(const ops::Aggregate& a) {
  if (a.aggregates.empty() || !a.input->is<ops::Expand>()) return false;
  const auto& e = a.input->as<ops::Expand>();
  if (e.optional || e.target_bound || e.path || e.length || e.degree ||
      e.shortest != ShortestPathMode::None)
    return false;
  for (const auto& item : a.aggregates)
    if (!counts_matches(item.function, e)) return false;
  // The groups must not tell the matches of one source apart.
  const VariableSet bound = plan_output_variables(*e.input);
  for (const auto& g : a.group) {
    for (const auto& v : expr_variables(g.expr))
      if (bound.count(v) == 0) return false;
  }
  return true;
}

}  // namespace

LogicalPlan rewrite_degree_counts(LogicalPlan plan) {
  for (LogicalPlan* child : plan.mutable_children())
    *child = rewrite_degree_counts(std::move(*child));
  if (!plan.is<ops::Aggregate>() || !degree_applies(plan.as<ops::Aggregate>())) return plan;
  auto& a = plan.as<ops::Aggregate>();
  auto& e = a.input->as<ops::Expand>();
  const std::string name = degree_binding(e);
  e.degree = name;
  e.rel.reset();
  // Without a group key an empty input still makes one row, where a count
  // is 0 and a sum null: the sums are then renamed and given as 0 when null.
  const bool whole = a.group.empty();
  std::vector<ProjectItem> items;
  for (auto& item : a.aggregates) {
    AggregateFunction sum;
    sum.kind = AggregateKind::Sum;
    sum.expr = make_variable(Identifier{name, Span{}, false});
    item.function = std::move(sum);
    if (!whole) continue;
    std::string hidden = "  degree sum " + item.alias;
    FunctionCall zero_if_null{{Identifier{"coalesce", Span{}, false}}, Span{}, {}, false};
    zero_if_null.args.push_back(make_variable(Identifier{hidden, Span{}, false}));
    zero_if_null.args.push_back(make_literal(Literal::integer(0), Span{}));
    items.push_back(ProjectItem{item.alias, Expr(Expr::Kind(std::move(zero_if_null)), Span{})});
    item.alias = std::move(hidden);
  }
  if (!whole) return plan;
  return ops::Project{std::move(items), false, false, plan_box(std::move(plan))};
}

}  // namespace tavrin
