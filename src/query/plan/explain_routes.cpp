#include "query/plan/explain_routes.h"

#include "storage/read/index_routes.h"

namespace tavrin {
namespace {

// Whether the seek's value is a number, so that the lookup takes the
// numeric route: a numeric literal, negated or not, or a parameter bound to
// a number.
bool numeric_value(const Expr& e, const std::set<std::string>& numeric_parameters) {
  if (e.is<Parameter>()) return numeric_parameters.contains(e.as<Parameter>().name);
  if (e.is<UnaryExpr>() && e.as<UnaryExpr>().op == UnaryOp::Negate)
    return numeric_value(*e.as<UnaryExpr>().operand, {});
  if (!e.is<Literal>()) return false;
  const Literal::Tag t = e.as<Literal>().tag();
  return t == Literal::Tag::Integer || t == Literal::Tag::Float;
}

}  // namespace

void explain_index_choice(const LogicalPlan& plan, const Snapshot& snapshot,
                          std::vector<std::string>& lines,
                          const std::set<std::string>& numeric_parameters) {
  // An explicit stack: plans can be deeper than the native stack allows.
  std::vector<const LogicalPlan*> todo{&plan};
  while (!todo.empty()) {
    const LogicalPlan* p = todo.back();
    todo.pop_back();
    if (p->is<ops::NodeByPropertyValue>()) {
      const auto& op = p->as<ops::NodeByPropertyValue>();
      lines.push_back(property_seek_route(snapshot, op.label, op.property, op.non_unique,
                                          numeric_value(op.value, numeric_parameters)));
    } else if (p->is<ops::NodeByPropertyTuple>()) {
      const auto& op = p->as<ops::NodeByPropertyTuple>();
      lines.push_back(tuple_seek_route(snapshot, op.label, op.properties));
    }
    const PlanChildren children = p->children();
    for (size_t i = children.size(); i > 0; --i) todo.push_back(&children[i - 1]);
  }
}

}  // namespace tavrin
