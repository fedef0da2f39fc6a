// Predicate normalization and the count-aggregate rewrite: the two passes
// that only tidy operator shapes and read no statistics.
#include <utility>

#include "core/ascii.h"
#include "query/plan/optimize/passes.h"

namespace tavrin {
namespace {

// Holds two independent passes. The first works bottom-up and removes or merges Filters, with
// is_true_literal and guaranteed_label deciding when one can go. The second replaces a count over
// a bare typed hop by an operator that carries just the relationship types and the result name, so
// count_rewrite_applies must refuse whatever else could change the number.
bool is_true_literal(const Expr& e) {
  return e.is<Literal>() && e.as<Literal>().tag() == Literal::Tag::Bool &&
         std::get<3>(e.as<Literal>().value);
}

// Whether `p` is exactly __label_eq(target, 'L') for a label L the Expand
// already requires of its target. An optional Expand guarantees nothing: its
// null rows fail the test, so there the Filter must stay.
bool guaranteed_label(const Expr& p, const ops::Expand& x) {
  if (x.optional || x.target_labels.empty() || !p.is<FunctionCall>()) return false;
  const FunctionCall& f = p.as<FunctionCall>();
  // The function name matches in any case, while the label below must match exactly.
  if (f.name.empty() || !ascii_iequals(f.name[0].name, "__label_eq") || f.args.size() != 2)
    return false;
  if (!f.args[0].is<Variable>() || f.args[0].as<Variable>().name.name != x.target) return false;
  if (!f.args[1].is<Literal>() || f.args[1].as<Literal>().tag() != Literal::Tag::String)
    return false;
  const std::string& label = std::get<2>(f.args[1].as<Literal>().value);
  for (const auto& l : x.target_labels)
    if (l == label) return true;
  return false;
}

}  // namespace

LogicalPlan normalize_predicates(LogicalPlan plan) {
  for (LogicalPlan* child : plan.mutable_children())
    *child = normalize_predicates(std::move(*child));
  if (!plan.is<ops::Filter>()) return plan;
  auto& f = plan.as<ops::Filter>();
  if (is_true_literal(f.predicate)) return std::move(*f.input);
  // This fires when the label test is the whole predicate; as one conjunct among others it stays.
  if (f.input->is<ops::Expand>() && guaranteed_label(f.predicate, f.input->as<ops::Expand>()))
    return std::move(*f.input);
  // One level is enough, because the input is already normalized: of three stacked Filters the
  // lower two are one by now.
  if (f.input->is<ops::Filter>()) {
    auto& inner = f.input->as<ops::Filter>();
    std::vector<Expr> terms;
    // Inner terms go first to keep evaluation order: Filter(c) over Filter(a AND b) gives a, b, c.
    split_conjuncts(inner.predicate, terms);
    split_conjuncts(f.predicate, terms);
    auto merged = conjoin_predicates(std::move(terms));  // never empty: two predicates
    return ops::Filter{std::move(*merged), std::move(inner.input)};
  }
  return plan;
}

namespace {

bool count_rewrite_applies(const ops::Aggregate& a) {
  if (!a.group.empty() || a.aggregates.size() != 1) return false;
  const AggregateFunction& fn = a.aggregates[0].function;
  if (fn.kind != AggregateKind::Count) return false;
  if (!a.input->is<ops::Expand>()) return false;
  const auto& x = a.input->as<ops::Expand>();
  // Direction::Both is refused because a relationship between two different nodes would match once
  // from each end and count as 2.
  if (x.optional || x.target_bound || x.path || x.length || !x.target_labels.empty() ||
      x.shortest != ShortestPathMode::None || x.direction == Direction::Both || !x.edge_types ||
      x.edge_types->empty())
    return false;
  if (fn.expr) {
    if (!fn.expr->is<Variable>() || !x.rel || fn.expr->as<Variable>().name.name != *x.rel)
      return false;
  }
  if (!x.input->is<ops::NodeScan>()) return false;
  const auto& s = x.input->as<ops::NodeScan>();
  // A label or predicate on the scan would limit the sources, which EdgeTypeCount has no field to
  // express.
  return !s.label && s.predicates.empty() && s.alias == x.source;
}

}  // namespace

// Other operators stop the descent, so a count below a Filter is left alone.
LogicalPlan rewrite_count_aggregates(LogicalPlan plan) {
  if (plan.is<ops::Project>() || plan.is<ops::TopN>() || plan.is<ops::Distinct>()) {
    LogicalPlan& input = plan.mutable_children()[0];
    input = rewrite_count_aggregates(std::move(input));
    return plan;
  }
  if (!plan.is<ops::Aggregate>() || !count_rewrite_applies(plan.as<ops::Aggregate>())) return plan;
  auto& a = plan.as<ops::Aggregate>();
  // Keeping the aggregate's alias lets the operators above still find the result by name.
  return ops::EdgeTypeCount{*a.input->as<ops::Expand>().edge_types, a.aggregates[0].alias};
}

}  // namespace tavrin
