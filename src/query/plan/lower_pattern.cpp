/*
 * Builds the plan of one path pattern from its start node outwards, together with the predicates
 * and plan helpers this needs. lower_pattern_part starts from a bound name, an id lookup or a
 * label scan, then wraps the plan in one Expand per hop, with Filters above it for what the Expand
 * does not take itself. The LowerScope is shared state: names are inserted as they are met, so the
 * order of the insertions decides whether a later element binds a name or refers back to it. A
 * failure leaves the names inserted so far in the scope, and the input plan has been moved from by
 * then or is dropped.
 */
#include "query/plan/lower_pattern.h"

#include <algorithm>

#include "core/text_format.h"
#include "query/parser/diagnostic.h"

namespace tavrin {

namespace {

Identifier ident(const std::string& name, Span span) { return Identifier{name, span, false}; }

// The identifier a filter uses for a pattern element: the written variable
// (quoting kept) or the generated alias.
Identifier alias_ident(const std::optional<Identifier>& variable, const std::string& alias,
                       Span span) {
  // `alias` equals the written name whenever there is one, so the quoting survives; generated
  // aliases are never quoted.
  if (variable && variable->name == alias) return Identifier{alias, span, variable->quoted};
  return ident(alias, span);
}

LowerError spread_error(const PatternProperties& props) {
  return LowerError{std::string(lower_text::kParamSpread), props.parameter_span,
                    LowerErrorKind::UnsupportedFeature};
}

// Long any-of label lists would build an OR chain deeper than any
// expression walk may recurse.
Result<void, LowerError> check_label_list(const NodePattern& node) {
  // Only any-of lists need this limit. Labels that must all hold become separate Filters or target
  // labels of an Expand, not one nested expression.
  if (node.labels_any_of && node.labels.size() > kMaxSyntaxTreeDepth) {
    return std::unexpected(
        LowerError{fill(lower_text::kLabelListTooLong, {dec(kMaxSyntaxTreeDepth)}), node.span,
                   LowerErrorKind::RecursionLimit});
  }
  return {};
}

LogicalPlan filter(Expr predicate, LogicalPlan input) {
  return ops::Filter{std::move(predicate), plan_box(std::move(input))};
}

// One Filter per map entry, in written order, skipping `_id` when asked.
LogicalPlan property_filters(LogicalPlan plan, const Identifier& alias, const NodePattern& node,
                             bool skip_id) {
  for (const auto& entry : node.properties.entries) {
    // The id lookup has already consumed this entry.
    if (skip_id && entry.key.name == "_id") continue;
    plan = filter(property_equality_predicate(alias, entry.key, entry.value, node.span),
                  std::move(plan));
  }
  return plan;
}

// Label filters on a node: a disjunction for any-of labels (two or more),
// otherwise one filter per label from `first` on.
LogicalPlan label_filters(LogicalPlan plan, const Identifier& alias, const NodePattern& node,
                          size_t first) {
  if (node.labels_any_of && node.labels.size() >= 2) {
    return filter(label_disjunction_predicate(alias, node.labels, node.span), std::move(plan));
  }
  if (node.labels_any_of) return plan;
  // `first` is 0 when no operator has tested a label yet and 1 when the lookup or scan below took
  // labels[0]: (n:A:B) scans A and filters on B. With no labels the loop does not run for either
  // value.
  for (size_t i = first; i < node.labels.size(); ++i) {
    plan = filter(label_predicate(alias, node.labels[i].name, node.span), std::move(plan));
  }
  return plan;
}

// The start node of a part that is already bound: its inline labels and
// properties constrain the bound node.
LowerResult<LogicalPlan> bound_start(const NodePattern& node, std::optional<LogicalPlan> input) {
  if (node.properties.tag == PatternProperties::Tag::Parameter) {
    return std::unexpected(spread_error(node.properties));
  }
  TRY(check_label_list(node));
  const std::string& name = node.variable->name;
  // Without an input the row comes from outside, so the plan starts at an Argument that carries
  // just this name.
  LogicalPlan plan = input ? std::move(*input) : LogicalPlan(ops::Argument{{name}});
  Identifier alias = alias_ident(node.variable, name, node.span);
  plan = label_filters(std::move(plan), alias, node, 0);
  return property_filters(std::move(plan), alias, node, false);
}

LowerResult<LogicalPlan> unbound_start(const NodePattern& node, std::optional<LogicalPlan> input,
                                       LowerScope& scope, std::string& alias_out) {
  // For a named node the caller has already found the name missing from the scope, so the insert
  // below does bind it.
  std::string alias = node.variable ? node.variable->name : scope.fresh_anonymous_alias();
  scope.insert(alias);
  scope.set_kind(alias, BindingKind::Node);
  // Handed back because the first Expand needs it as its source, also when the node has no written
  // name.
  alias_out = alias;
  Identifier id = alias_ident(node.variable, alias, node.span);
  const PatternProperties& props = node.properties;
  if (props.tag == PatternProperties::Tag::Parameter) return std::unexpected(spread_error(props));
  TRY(check_label_list(node));

  const MapEntry* id_entry = nullptr;
  if (props.tag == PatternProperties::Tag::Map) {
    for (const auto& e : props.entries) {
      if (e.key.name == "_id") {
        id_entry = &e;
        break;
      }
    }
  }
  if (id_entry != nullptr) {
    // The lookup takes exactly one label, so a node without labels or with alternatives cannot use
    // it.
    if (node.labels.empty() || node.labels_any_of) {
      return std::unexpected(LowerError{std::string(lower_text::kIdLookupLabel), node.span,
                                        LowerErrorKind::UnsupportedFeature});
    }
    // NodeById sits on top of its input, so a missing input is replaced by Empty, whereas a scan
    // is joined to the input by attach_to_input.
    LogicalPlan input_plan = input ? std::move(*input) : LogicalPlan(ops::Empty{});
    LogicalPlan plan =
        ops::NodeById{alias, node.labels[0].name, id_entry->value, plan_box(std::move(input_plan))};
    plan = property_filters(std::move(plan), id, node, true);
    // labels[0] is part of the lookup; the others still have to be tested.
    return label_filters(std::move(plan), id, node, 1);
  }
  std::optional<std::string> label;
  // With any-of labels the scan stays unlabelled, since scanning the first label would lose nodes
  // that carry only one of the others; label_filters adds the whole disjunction.
  if (!node.labels.empty() && !node.labels_any_of) label = node.labels[0].name;
  LogicalPlan plan =
      attach_to_input(std::move(input), ops::NodeScan{alias, std::move(label), {}, std::nullopt});
  plan = property_filters(std::move(plan), id, node, false);
  return label_filters(std::move(plan), id, node, 1);
}

std::optional<std::vector<std::string>> distinct_types(const std::vector<Identifier>& types) {
  // An untyped relationship gives nullopt, which stays distinct from an empty list of types.
  if (types.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& t : types) {
    // Keeps the order of first appearance: [:A|B|A] gives A, B.
    if (std::find(out.begin(), out.end(), t.name) == out.end()) out.push_back(t.name);
  }
  return out;
}

// Filters for the property map of a relationship bound to `rel`: rel.k = v
// for one hop, all(x IN rel WHERE x.k = v) for a variable-length one.
LogicalPlan relationship_filters(LogicalPlan plan, const RelPattern& rel, const std::string& alias,
                                 const LowerScope& scope) {
  const Span span = rel.span;
  Identifier rel_id = alias_ident(rel.variable, alias, span);
  for (const auto& entry : rel.properties.entries) {
    if (!rel.length) {
      plan = filter(property_equality_predicate(rel_id, entry.key, entry.value, span),
                    std::move(plan));
      continue;
    }
    // The element variable must not capture a name the value reads: a fresh
    // generated name is bound nowhere and written nowhere.
    Identifier element = ident(scope.fresh_anonymous_alias(), span);
    // For a variable-length `r` with the map {k: 1} this builds all(x IN r WHERE x.k = 1), with
    // the generated name as x. That name lives only inside the quantifier, so it is not inserted
    // into the scope.
    ListQuantifier q;
    q.variable = element;
    q.list = make_variable(rel_id);
    q.predicate = property_equality_predicate(element, entry.key, entry.value, span);
    q.span = span;
    q.kind = QuantifierKind::All;
    plan = filter(Expr(Expr::Kind(box(std::move(q))), span), std::move(plan));
  }
  return plan;
}

}  // namespace

Expr property_equality_predicate(const Identifier& alias, const Identifier& key, const Expr& value,
                                 Span span) {
  // The alias and key are copied to carry the span of the pattern element, while `value` keeps its
  // own span.
  Identifier base = alias;
  base.span = span;
  Identifier k = key;
  k.span = span;
  Expr prop(Expr::Kind(box(PropertyAccess{k, make_variable(base), span})), span);
  return Expr(Expr::Kind(BinaryExpr{box(std::move(prop)), box(value), BinaryOp::Equal}), span);
}

Expr label_predicate(const Identifier& alias, const std::string& label, Span span) {
  Identifier base = alias;
  base.span = span;
  FunctionCall call;
  // A label test is expressed as a call of the internal function __label_eq on the variable and
  // the label as a string literal.
  call.name.push_back(Identifier{"__label_eq", span, false});
  call.name_span = span;
  call.args.push_back(make_variable(base));
  call.args.push_back(make_literal(Literal::string(label), span));
  return Expr(Expr::Kind(std::move(call)), span);
}

Expr label_disjunction_predicate(const Identifier& alias, const std::vector<Identifier>& labels,
                                 Span span) {
  // Needs at least one label; the callers here pass two or more. The tree leans left, so A, B, C
  // becomes (A OR B) OR C and its depth grows with each label, which is why check_label_list runs
  // first.
  Expr acc = label_predicate(alias, labels[0].name, span);
  for (size_t i = 1; i < labels.size(); ++i) {
    acc = Expr(
        Expr::Kind(BinaryExpr{box(std::move(acc)),
                              box(label_predicate(alias, labels[i].name, span)), BinaryOp::Or}),
        span);
  }
  return acc;
}

LogicalPlan attach_to_input(std::optional<LogicalPlan> input, LogicalPlan plan) {
  // Empty adds nothing to a product, so it is dropped on either side. For MATCH (a), (b) the first
  // scan stands alone and the second is joined to it by a CrossProduct.
  if (!input || input->is<ops::Empty>()) return plan;
  if (plan.is<ops::Empty>()) return std::move(*input);
  return ops::CrossProduct{plan_box(std::move(*input)), plan_box(std::move(plan))};
}

LogicalPlan set_expand_path(LogicalPlan plan, const std::string& path) {
  // Property and label Filters of the last hop lie above its Expand, so they are stepped over. If
  // something else is found below them the plan is returned unchanged.
  LogicalPlan* p = &plan;
  while (p->is<ops::Filter>()) p = p->as<ops::Filter>().input.get();
  if (p->is<ops::Expand>()) p->as<ops::Expand>().path = path;
  return plan;
}

std::pair<std::vector<PropertyEntry>, std::optional<Expr>> lower_pattern_properties(
    const PatternProperties& props) {
  // At most one half is filled: a map gives entries, a parameter gives the expression, and no
  // properties leave both empty.
  std::pair<std::vector<PropertyEntry>, std::optional<Expr>> out;
  switch (props.tag) {
    case PatternProperties::Tag::Map:
      for (const auto& e : props.entries) out.first.push_back(PropertyEntry{e.key.name, e.value});
      break;
    case PatternProperties::Tag::Parameter:
      out.second = Expr(Expr::Kind(Parameter{props.parameter}), props.parameter_span);
      break;
    case PatternProperties::Tag::None:
      break;
  }
  return out;
}

Result<void, LowerError> check_plan_depth(const LogicalPlan& plan, Span span) {
  // A plan of exactly kMaxPlanDepth levels still passes.
  if (plan.construction_depth() > kMaxPlanDepth) {
    return std::unexpected(LowerError{fill(lower_text::kPlanTooDeep, {dec(kMaxPlanDepth)}), span,
                                      LowerErrorKind::RecursionLimit});
  }
  return {};
}

LowerResult<LogicalPlan> lower_pattern_part(const PatternPart& part,
                                            std::optional<LogicalPlan> input, bool optional,
                                            ShortestPathMode shortest, LowerScope& scope) {
  LogicalPlan plan;
  std::string prev_alias;
  const NodePattern& start = part.start;
  // A start name already in scope is constrained in place; scanning for it again would bind it a
  // second time.
  if (start.variable && scope.contains(start.variable->name)) {
    TRY(scope.check_node_use(*start.variable));
    prev_alias = start.variable->name;
    TRY_ASSIGN(plan, bound_start(start, std::move(input)));
  } else {
    TRY_ASSIGN(plan, unbound_start(start, std::move(input), scope, prev_alias));
  }
  TRY(check_plan_depth(plan, part.span));

  for (const auto& step : part.chain) {
    const RelPattern& rel = step.relationship;
    const NodePattern& node = step.node;
    ops::Expand ex;
    ex.source = prev_alias;
    ex.edge_types = distinct_types(rel.types);
    if (rel.variable) {
      // Unlike a node, a relationship name may not be met again: (a)-[r]->(b)-[r]->(c) fails at
      // the second r.
      if (!scope.insert(rel.variable->name)) {
        return std::unexpected(already_bound(rel.variable->name, rel.span));
      }
      scope.set_kind(rel.variable->name,
                     rel.length ? BindingKind::RelationshipList : BindingKind::Relationship);
      ex.rel = rel.variable->name;
    }
    std::string target = node.variable ? node.variable->name : scope.fresh_anonymous_alias();
    // A failed insert means the node is already known. In (a)-->(b)-->(a) the second hop therefore
    // has to arrive at the existing a. The relationship goes in first, so in -[x]->(x) the node
    // finds x taken and check_node_use decides.
    ex.target_bound = !scope.insert(target);
    if (ex.target_bound && node.variable) TRY(scope.check_node_use(*node.variable));
    if (!ex.target_bound) scope.set_kind(target, BindingKind::Node);
    // Any-of labels cannot go into target_labels and would become a Filter above the Expand,
    // outside its optional handling.
    if (optional && node.labels_any_of) {
      return std::unexpected(LowerError{std::string(lower_text::kOptionalDisjunction), node.span,
                                        LowerErrorKind::UnsupportedFeature});
    }
    TRY(check_label_list(node));
    // Labels that must all hold are tested by the Expand itself, so no label Filter is added for
    // them below.
    if (!node.labels_any_of) {
      for (const auto& l : node.labels) ex.target_labels.push_back(l.name);
    }
    if (rel.properties.tag == PatternProperties::Tag::Parameter) {
      return std::unexpected(spread_error(rel.properties));
    }
    // A relationship constrained by properties needs a name to filter on.
    const bool rel_filtered =
        rel.properties.tag == PatternProperties::Tag::Map && !rel.properties.entries.empty();
    if (rel_filtered && !ex.rel) {
      ex.rel = scope.fresh_anonymous_alias();
      // Inserting the generated name keeps it from being handed out again for another element.
      scope.insert(*ex.rel);
    }
    ex.target = target;
    ex.length = rel.length;
    ex.direction = rel.direction;
    ex.optional = optional;
    ex.shortest = shortest;
    // Set by lower_match_body when the clause has more than one hop, so that its Expands share one
    // record of the relationships used.
    ex.pattern_rels = scope.pattern_rels;
    // Copied because `ex` is moved into the plan before the filters need the name.
    const std::optional<std::string> rel_alias = ex.rel;
    // The plan so far has to be boxed as the input before `plan` is overwritten, which leaves the
    // last hop of the chain on top.
    ex.input = plan_box(std::move(plan));
    plan = std::move(ex);
    if (rel_filtered) plan = relationship_filters(std::move(plan), rel, *rel_alias, scope);

    if (node.properties.tag == PatternProperties::Tag::Parameter) {
      return std::unexpected(spread_error(node.properties));
    }
    Identifier target_id = alias_ident(node.variable, target, node.span);
    plan = property_filters(std::move(plan), target_id, node, false);
    // Matches the any-of case skipped above, where target_labels was left empty.
    if (node.labels_any_of && node.labels.size() >= 2) {
      plan =
          filter(label_disjunction_predicate(target_id, node.labels, node.span), std::move(plan));
    }
    // Checked after every hop, so a long chain stops as soon as it passes the limit; the Filters
    // of the hop count as well.
    TRY(check_plan_depth(plan, part.span));
    // The next hop leaves from this node: in (a)-->(b)-->(c) the second Expand has b as its
    // source.
    prev_alias = target;
  }
  return plan;
}

}  // namespace tavrin
