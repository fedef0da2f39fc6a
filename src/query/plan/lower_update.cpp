/*
 * Turns each updating clause into a write operator placed on top of the input plan, which is moved
 * in. CREATE and MERGE share one pattern walk that binds new names in the scope and appends a list
 * of elements, each relationship after both of its nodes. SET, REMOVE and DELETE only read the
 * scope: they check that the names they use are bound and bind nothing. FOREACH runs the same
 * functions over a copy of the scope and feeds each body clause the plan of the one before it. The
 * first error ends the lowering, and names bound up to that point stay in the scope.
 */
#include "query/plan/lower_update.h"

#include "query/plan/lower_expr.h"
#include "query/plan/lower_pattern.h"

namespace tavrin {

namespace {

LowerError error(LowerErrorKind kind, std::string_view message, Span span) {
  return LowerError{std::string(message), span, kind};
}

// The alias of a CREATE / MERGE node, appending a Node element when the node
// is new.
LowerResult<std::string> lower_create_node(const NodePattern& node,
                                           std::vector<CreateElement>& elements,
                                           LowerScope& scope) {
  std::string alias;
  if (node.variable) {
    // A name that is already bound means the existing node: its alias is returned and no element
    // is appended. check_node_use refuses names known to hold a relationship or a path.
    if (scope.contains(node.variable->name)) {
      TRY(scope.check_node_use(*node.variable));
      return node.variable->name;
    }
    alias = node.variable->name;
    if (!scope.insert(alias)) return std::unexpected(already_bound(alias, node.variable->span));
  } else {
    // The generator does not reserve the name it returns; the insert below does. Without it, two
    // anonymous nodes of one pattern would get the same alias instead of, say, __anon0 and
    // __anon1.
    alias = scope.fresh_anonymous_alias();
    if (!scope.insert(alias)) return std::unexpected(already_bound(alias, node.span));
  }
  scope.set_kind(alias, BindingKind::Node);
  // Only new nodes get this far, so the need for a label does not touch reused variables: in
  // `CREATE (a)-[:R]->(b:B)` with `a` bound, `a` needs none.
  if (node.labels.empty()) {
    return std::unexpected(
        error(LowerErrorKind::InvalidPattern, lower_text::kCreateNodeLabel, node.span));
  }
  CreateElement::Node el;
  el.alias = alias;
  for (const auto& l : node.labels) el.labels.push_back(l.name);
  auto [props, spread] = lower_pattern_properties(node.properties);
  el.properties = std::move(props);
  el.spread = std::move(spread);
  elements.push_back(CreateElement{std::move(el)});
  return alias;
}

// The variable a SET / REMOVE property target names, or the error.
LowerResult<std::string> target_variable(const Expr& target, Span item_span,
                                         const LowerScope& scope) {
  // Only a plain variable can be the target. For `n.a.b = 1` the target is the expression `n.a`,
  // so it is refused with the span of the whole item, while an unbound name is reported at the
  // target itself.
  if (!target.is<Variable>()) {
    return std::unexpected(
        error(LowerErrorKind::UnsupportedFeature, lower_text::kSetTarget, item_span));
  }
  const std::string& name = target.as<Variable>().name.name;
  if (!scope.contains(name)) return std::unexpected(binding_not_found(name, target.span));
  return name;
}

Result<void, LowerError> require_bound(const Identifier& v, const LowerScope& scope) {
  if (!scope.contains(v.name)) return std::unexpected(binding_not_found(v.name, v.span));
  return {};
}

std::vector<std::string> label_names(const std::vector<Identifier>& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) out.push_back(l.name);
  return out;
}

}  // namespace

// Walks the chain from left to right, keeping the alias of the node on the left of the current
// step. `(a:A)-[:R]->(b:B)-[:S]->(c:C)` appends a, b, R(a,b), c, S(b,c), so both ends of a
// relationship are known before the relationship itself.
Result<void, LowerError> lower_create_pattern(const PatternPart& part,
                                              std::vector<CreateElement>& elements,
                                              LowerScope& scope) {
  TRY_ASSIGN(std::string left, lower_create_node(part.start, elements, scope));
  for (const auto& step : part.chain) {
    TRY_ASSIGN(std::string right, lower_create_node(step.node, elements, scope));
    const RelPattern& rel = step.relationship;
    // Unlike a node, a relationship variable must be new. The right node is bound first, so in
    // `(a:A)-[x:R]->(x:B)` it is the relationship that is reported as the double binding.
    if (rel.variable && !scope.insert(rel.variable->name)) {
      return std::unexpected(already_bound(rel.variable->name, rel.variable->span));
    }
    if (rel.variable) scope.set_kind(rel.variable->name, BindingKind::Relationship);
    // A relationship is created with exactly one type, so both `-[]->` and `-[:R|S]->` are
    // refused.
    if (rel.types.size() != 1) {
      return std::unexpected(
          error(LowerErrorKind::InvalidPattern, lower_text::kCreateRelType, rel.span));
    }
    if (rel.direction == Direction::Both) {
      return std::unexpected(
          error(LowerErrorKind::InvalidPattern, lower_text::kCreateRelDirection, rel.span));
    }
    if (rel.length) {
      return std::unexpected(
          error(LowerErrorKind::InvalidPattern, lower_text::kCreateVarLength, rel.span));
    }
    CreateElement::Relationship el;
    el.edge_type = rel.types[0].name;
    // The ends are kept in written order, not as source and target. `(a)<-[:R]-(b)` stores left a
    // and right b, and the direction field tells which way the edge points.
    el.left = left;
    el.right = right;
    auto [props, spread] = lower_pattern_properties(rel.properties);
    el.properties = std::move(props);
    el.spread = std::move(spread);
    if (rel.variable) el.alias = rel.variable->name;
    el.direction = rel.direction;
    elements.push_back(CreateElement{std::move(el)});
    // The right node becomes the left end of the next step. `right` was copied into the element
    // above, so it can be moved from here.
    left = std::move(right);
  }
  return {};
}

LowerResult<LogicalPlan> lower_create(const CreateClause& clause, LogicalPlan input,
                                      LowerScope& scope) {
  // All comma-separated patterns fill one list and share the scope, so a later pattern can use a
  // node of an earlier one: `CREATE (a:A), (a)-[:R]->(b:B)` yields a, b and R, with a appended
  // once.
  std::vector<CreateElement> elements;
  for (const auto& path : clause.patterns) {
    if (path.variable) {
      return std::unexpected(
          error(LowerErrorKind::UnsupportedFeature, lower_text::kCreatePath, path.span));
    }
    TRY(lower_create_pattern(path.part, elements, scope));
  }
  return LogicalPlan(ops::Create{std::move(elements), plan_box(std::move(input))});
}

LowerResult<LogicalPlan> lower_merge(const MergeClause& clause, LogicalPlan input,
                                     LowerScope& scope) {
  if (clause.pattern.variable) {
    return std::unexpected(
        error(LowerErrorKind::UnsupportedFeature, lower_text::kMergePath, clause.pattern.span));
  }
  ops::Merge merge;
  // The pattern must be lowered before the actions, because it binds the names they use: in `MERGE
  // (n:A) ON CREATE SET n.x = 1`, lowering the item first would report `n` as not bound.
  TRY(lower_create_pattern(clause.pattern.part, merge.items, scope));
  for (const auto& action : clause.actions) {
    for (const auto& item : action.items) {
      TRY_ASSIGN(SetOperation op, lower_set_item(item, scope));
      (action.on_create ? merge.on_create : merge.on_match).push_back(std::move(op));
    }
  }
  merge.input = plan_box(std::move(input));
  return LogicalPlan(std::move(merge));
}

// Serves both SET clauses and the ON CREATE / ON MATCH actions of MERGE. The target is checked
// before the value, so when both use unbound names the error is about the target.
LowerResult<SetOperation> lower_set_item(const SetItem& item, const LowerScope& scope) {
  switch (item.tag()) {
    case SetItemTag::Property: {
      const auto& p = std::get<::tavrin::SetProperty>(item.item);
      TRY_ASSIGN(std::string alias, target_variable(p.target, p.span, scope));
      TRY(check_expr_bindings(p.value, scope));
      return SetOperation{SetOperation::SetProperty{alias, p.key.name, p.value}};
    }
    case SetItemTag::ReplaceProperties: {
      const auto& p = std::get<SetReplaceProperties>(item.item);
      TRY(require_bound(p.variable, scope));
      TRY(check_expr_bindings(p.value, scope));
      return SetOperation{SetOperation::ReplaceProperties{p.variable.name, p.value}};
    }
    case SetItemTag::MergeProperties: {
      const auto& p = std::get<SetMergeProperties>(item.item);
      TRY(require_bound(p.variable, scope));
      TRY(check_expr_bindings(p.value, scope));
      return SetOperation{SetOperation::MergeProperties{p.variable.name, p.value}};
    }
    case SetItemTag::Labels: {
      const auto& p = std::get<::tavrin::SetLabels>(item.item);
      TRY(require_bound(p.variable, scope));
      return SetOperation{SetOperation::SetLabels{p.variable.name, label_names(p.labels)}};
    }
  }
  // Every case above returns, so only a tag without a case gets here.
  return std::unexpected(
      error(LowerErrorKind::UnsupportedFeature, lower_text::kSetTarget, item.span()));
}

LowerResult<LogicalPlan> lower_set(const SetClause& clause, LogicalPlan input,
                                   const LowerScope& scope) {
  ops::Set set;
  for (const auto& item : clause.items) {
    // Items keep their written order, and all are checked against the same scope, since SET binds
    // nothing.
    TRY_ASSIGN(SetOperation op, lower_set_item(item, scope));
    set.items.push_back(std::move(op));
  }
  set.input = plan_box(std::move(input));
  return LogicalPlan(std::move(set));
}

LowerResult<LogicalPlan> lower_remove(const RemoveClause& clause, LogicalPlan input,
                                      const LowerScope& scope) {
  ops::Remove remove;
  for (const auto& item : clause.items) {
    if (const auto* l = std::get_if<::tavrin::RemoveLabels>(&item.item)) {
      TRY(require_bound(l->variable, scope));
      remove.items.push_back(
          RemoveOperation{RemoveOperation::RemoveLabels{l->variable.name, label_names(l->labels)}});
    } else {
      // An item that is not a label removal has to be a property removal; std::get throws on any
      // other alternative.
      const auto& p = std::get<::tavrin::RemoveProperty>(item.item);
      TRY_ASSIGN(std::string alias, target_variable(p.target, p.span, scope));
      remove.items.push_back(RemoveOperation{RemoveOperation::RemoveProperty{alias, p.key.name}});
    }
  }
  remove.input = plan_box(std::move(input));
  return LogicalPlan(std::move(remove));
}

LowerResult<LogicalPlan> lower_delete(const DeleteClause& clause, LogicalPlan input,
                                      const LowerScope& scope) {
  // Every expression is checked before the operator is built, so the first unbound variable in
  // written order is the one reported.
  for (const auto& e : clause.expressions) TRY(check_expr_bindings(e, scope));
  return LogicalPlan(ops::Delete{clause.expressions, clause.detach, plan_box(std::move(input))});
}

// The body plan grows from an Argument leaf: `FOREACH (x IN l | CREATE (n:A) SET n.v = x)` becomes
// Set over Create over Argument, held in a Foreach beside the input plan.
LowerResult<LogicalPlan> lower_foreach(const ForeachClause& clause, LogicalPlan input,
                                       LowerScope& scope) {
  // The list is checked before the loop variable is bound, so it can read only names of the
  // surrounding scope.
  TRY(check_expr_bindings(clause.list, scope));
  // Taken before the body is lowered, so the leaf offers the outer names and the loop variable but
  // nothing the body binds.
  std::vector<std::string> bindings(scope.names.begin(), scope.names.end());
  bindings.push_back(clause.variable.name);

  // The body binds into a copy: nothing it binds is visible after the loop.
  LowerScope body_scope = scope;
  // The result of the insert is ignored on purpose of shadowing: a loop variable may reuse an
  // outer name without a double binding error.
  body_scope.insert(clause.variable.name);
  body_scope.kinds.erase(clause.variable.name);  // the loop's value, whatever it was before
  LogicalPlan body = ops::Argument{std::move(bindings)};
  for (const auto& c : clause.body) {
    TRY(refuse_clause_aggregates(c));
    switch (c.tag()) {
      case ClauseTag::Create: {
        // The plan so far is moved in and replaced by the result. On an error the function returns
        // at once, so the moved-from plan is never read.
        TRY_ASSIGN(body, lower_create(c.as<CreateClause>(), std::move(body), body_scope));
        break;
      }
      case ClauseTag::Merge: {
        TRY_ASSIGN(body, lower_merge(c.as<MergeClause>(), std::move(body), body_scope));
        break;
      }
      case ClauseTag::Set: {
        TRY_ASSIGN(body, lower_set(c.as<SetClause>(), std::move(body), body_scope));
        break;
      }
      case ClauseTag::Remove: {
        TRY_ASSIGN(body, lower_remove(c.as<RemoveClause>(), std::move(body), body_scope));
        break;
      }
      case ClauseTag::Delete: {
        TRY_ASSIGN(body, lower_delete(c.as<DeleteClause>(), std::move(body), body_scope));
        break;
      }
      case ClauseTag::Foreach: {
        // A nested loop takes this body's scope as its outer scope and copies it again, so its
        // names are gone for the next clause here, while its path counter comes back.
        TRY_ASSIGN(body, lower_foreach(c.as<ForeachClause>(), std::move(body), body_scope));
        break;
      }
      default:
        return std::unexpected(
            error(LowerErrorKind::UnsupportedFeature, lower_text::kForeachBody, c.span()));
    }
    // Checked after each clause, so a long body is stopped while it grows; the check at the end
    // covers the finished operator together with its input.
    TRY(check_plan_depth(body, c.span()));
  }
  // Generated names keep counting up past the body's.
  scope.path_counter = body_scope.path_counter;
  LogicalPlan out = ops::Foreach{clause.variable.name, clause.list, plan_box(std::move(input)),
                                 plan_box(std::move(body))};
  TRY(check_plan_depth(out, clause.span));
  return out;
}

}  // namespace tavrin
