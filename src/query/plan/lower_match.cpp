#include "query/plan/lower_match.h"

#include "core/text_format.h"
#include "query/plan/lower.h"
#include "query/plan/lower_expr.h"
#include "query/plan/lower_pattern.h"
#include "query/plan/variables.h"

namespace tavrin {

namespace {

LowerError unsupported(std::string_view message, Span span) {
  return LowerError{std::string(message), span, LowerErrorKind::UnsupportedFeature};
}

// A copy of `part` in which every unnamed node and relationship has a
// generated path element name.
PatternPart name_path_elements(const PatternPart& part, LowerScope& scope) {
  PatternPart named = part;
  auto name = [&](std::optional<Identifier>& v, Span span) {
    if (!v) v = Identifier{scope.next_path_element_name(), span, false};
  };
  name(named.start.variable, named.start.span);
  for (auto& step : named.chain) {
    name(step.relationship.variable, step.relationship.span);
    name(step.node.variable, step.node.span);
  }
  return named;
}

// Sets `path` on the Expand of `plan` that binds the relationship `rel`.
bool set_segment_path(LogicalPlan& plan, const std::string& rel, const std::string& path) {
  if (plan.is<ops::Expand>() && plan.as<ops::Expand>().rel == rel) {
    plan.as<ops::Expand>().path = path;
    return true;
  }
  for (LogicalPlan* child : plan.mutable_children()) {
    if (set_segment_path(*child, rel, path)) return true;
  }
  return false;
}

// "__path"(n0, r0, n1, ...), every node carrying the path variable's span; a
// variable-length step contributes the segment path its Expand binds under
// the name in `segments` (by step), which __path splices in.
Expr path_value(const PatternPart& named, const Identifier& path,
                const std::vector<std::optional<std::string>>& segments = {}) {
  FunctionCall call;
  call.name.push_back(Identifier{"__path", path.span, false});
  call.name_span = path.span;
  auto arg = [&](const std::optional<Identifier>& v) {
    call.args.push_back(make_variable(Identifier{v->name, path.span, v->quoted}));
  };
  arg(named.start.variable);
  for (size_t i = 0; i < named.chain.size(); ++i) {
    const auto& step = named.chain[i];
    if (i < segments.size() && segments[i]) {
      arg(Identifier{*segments[i], path.span, false});
    } else {
      arg(step.relationship.variable);
    }
    arg(step.node.variable);
  }
  return Expr(Expr::Kind(std::move(call)), path.span);
}

LowerResult<LogicalPlan> lower_shortest(const PathPattern& path, std::optional<LogicalPlan> input,
                                        bool optional, LowerScope& scope) {
  const PatternPart& part = path.part;
  if (!path.variable) return std::unexpected(unsupported(lower_text::kShortestNoPath, path.span));
  if (part.chain.size() != 1) {
    return std::unexpected(unsupported(lower_text::kShortestOneHop, path.span));
  }
  const RelPattern& rel = part.chain[0].relationship;
  if (!rel.length || rel.length->max == kUnboundedHops || rel.length->max_parameter) {
    return std::unexpected(unsupported(lower_text::kShortestBound, rel.span));
  }
  const NodePattern& end = part.chain[0].node;
  if (!part.start.variable) {
    return std::unexpected(unsupported(lower_text::kShortestSource, part.start.span));
  }
  if (!end.variable) return std::unexpected(unsupported(lower_text::kShortestTarget, end.span));
  for (const Identifier* v : {&*part.start.variable, &*end.variable}) {
    if (!scope.contains(v->name)) {
      return std::unexpected(unsupported(fill(lower_text::kShortestEndpoint, {v->name}), v->span));
    }
  }
  if (!scope.insert(path.variable->name)) {
    return std::unexpected(already_bound(path.variable->name, path.variable->span));
  }
  scope.set_kind(path.variable->name, BindingKind::Path);
  ShortestPathMode mode = path.shortest == ShortestKind::Shortest ? ShortestPathMode::Shortest
                                                                  : ShortestPathMode::AllShortest;
  TRY_ASSIGN(LogicalPlan plan, lower_pattern_part(part, std::move(input), optional, mode, scope));
  return set_expand_path(std::move(plan), path.variable->name);
}

bool bound_in(const NodePattern& node, const LowerScope& scope) {
  return node.variable && scope.contains(node.variable->name);
}

// An optional pattern that starts at a node bound by neither the outer rows
// nor itself and ends at a bound one is walked from its bound end, so that
// each outer row expands from its node instead of scanning the start's
// label. Not for a start node that a lone lookup or a label disjunction
// would plan differently, nor where the walk's direction shows in a bound
// value (a list of relationships of a variable-length hop).
std::optional<PatternPart> reversed_for_bound_end(const PatternPart& part,
                                                  const LowerScope& scope) {
  if (part.chain.empty() || bound_in(part.start, scope) ||
      !bound_in(part.chain.back().node, scope) || part.start.labels_any_of)
    return std::nullopt;
  if (part.start.properties.tag == PatternProperties::Tag::Map) {
    for (const auto& e : part.start.properties.entries)
      if (e.key.name == "_id") return std::nullopt;
  }
  for (const auto& step : part.chain) {
    if (step.relationship.length && step.relationship.variable) return std::nullopt;
  }
  PatternPart out;
  out.span = part.span;
  out.start = part.chain.back().node;
  for (size_t i = part.chain.size(); i > 0; --i) {
    PatternStep step;
    step.relationship = part.chain[i - 1].relationship;
    Direction& d = step.relationship.direction;
    d = d == Direction::Outgoing   ? Direction::Incoming
        : d == Direction::Incoming ? Direction::Outgoing
                                   : Direction::Both;
    step.node = i >= 2 ? part.chain[i - 2].node : part.start;
    out.chain.push_back(std::move(step));
  }
  return out;
}

// The patterns and WHERE of `clause` stacked on `input`, each Expand
// optional when the clause is.
LowerResult<LogicalPlan> lower_match_body(const MatchClause& clause,
                                          std::optional<LogicalPlan> input, LowerScope& scope) {
  std::optional<LogicalPlan> plan = std::move(input);
  // A relationship is bound at most once in one MATCH: with more than one
  // hop the Expands share a hidden binding of the relationships bound so far.
  size_t hops = 0;
  for (const auto& path : clause.patterns) hops += path.part.chain.size();
  if (hops > 1) {
    scope.pattern_rels = scope.fresh_anonymous_alias();
    scope.insert(*scope.pattern_rels);
  }
  struct ClearPatternRels {
    LowerScope& scope;
    ~ClearPatternRels() { scope.pattern_rels.reset(); }
  } clear_pattern_rels{scope};
  for (const auto& path : clause.patterns) {
    if (path.shortest != ShortestKind::None) {
      TRY_ASSIGN(plan, lower_shortest(path, std::move(plan), clause.optional, scope));
      continue;
    }
    if (!path.variable) {
      std::optional<PatternPart> reversed;
      if (clause.optional) reversed = reversed_for_bound_end(path.part, scope);
      TRY_ASSIGN(plan, lower_pattern_part(reversed ? *reversed : path.part, std::move(plan),
                                          clause.optional, ShortestPathMode::None, scope));
      continue;
    }
    PatternPart named = name_path_elements(path.part, scope);
    TRY_ASSIGN(LogicalPlan p, lower_pattern_part(named, std::move(plan), clause.optional,
                                                 ShortestPathMode::None, scope));
    const Identifier& pv = *path.variable;
    if (!scope.insert(pv.name)) return std::unexpected(already_bound(pv.name, pv.span));
    scope.set_kind(pv.name, BindingKind::Path);
    bool var_length = false;
    for (const auto& step : path.part.chain) var_length |= step.relationship.length.has_value();
    if (var_length && path.part.chain.size() == 1) {
      p = set_expand_path(std::move(p), pv.name);
    } else {
      // Several steps: each variable-length one binds its own segment, and
      // the path is assembled from every step.
      std::vector<std::optional<std::string>> segments(named.chain.size());
      for (size_t i = 0; i < named.chain.size(); ++i) {
        if (!named.chain[i].relationship.length) continue;
        segments[i] = scope.next_path_element_name();
        scope.insert(*segments[i]);
        set_segment_path(p, named.chain[i].relationship.variable->name, *segments[i]);
      }
      p = ops::Project{{ProjectItem{pv.name, path_value(named, pv, segments)}},
                       false,
                       true,
                       plan_box(std::move(p))};
      TRY(check_plan_depth(p, path.span));
    }
    plan = std::move(p);
  }
  if (!plan) plan = LogicalPlan(ops::Empty{});  // unreachable: a MATCH has a pattern
  scope.pattern_rels.reset();
  if (clause.where_) {
    TRY(check_expr_bindings(*clause.where_, scope));
    TRY_ASSIGN(plan, lower_where(std::move(*plan), *clause.where_, scope));
  }
  return std::move(*plan);
}

void clear_optional_expands(LogicalPlan& plan) {
  if (plan.is<ops::Expand>()) plan.as<ops::Expand>().optional = false;
  for (LogicalPlan* child : plan.mutable_children()) clear_optional_expands(*child);
}

// OPTIONAL MATCH: the whole pattern and its WHERE either match the outer row
// or leave it with nulls, so nothing of the optional part may filter outer
// rows. The part is lowered over an Argument standing for the outer row and
// run per row by an optional Apply. A lone hop from a bound node without
// WHERE keeps the cheaper OptionalExpand, which already has that meaning.
LowerResult<LogicalPlan> lower_optional_match(const MatchClause& clause,
                                              std::optional<LogicalPlan> input, LowerScope& scope) {
  std::optional<LogicalPlan> argument;
  if (!scope.names.empty()) {
    argument = LogicalPlan(ops::Argument{{scope.names.begin(), scope.names.end()}});
  }
  TRY_ASSIGN(LogicalPlan inner, lower_match_body(clause, std::move(argument), scope));
  if (input && !clause.where_ && inner.is<ops::Expand>() &&
      inner.as<ops::Expand>().input->is<ops::Argument>()) {
    ops::Expand hop = std::move(inner.as<ops::Expand>());
    hop.input = plan_box(std::move(*input));
    LogicalPlan plan = std::move(hop);  // rebuilt, so its depth counts the outer plan
    TRY(check_plan_depth(plan, clause.span));
    return plan;
  }
  // Inside the Apply only complete matches count: a hop without a match must
  // not yield a half-null row of its own.
  clear_optional_expands(inner);
  LogicalPlan outer = input ? std::move(*input) : LogicalPlan(ops::Empty{});
  LogicalPlan plan = ops::Apply{plan_box(std::move(outer)), plan_box(std::move(inner)), true};
  TRY(check_plan_depth(plan, clause.span));
  return plan;
}

}  // namespace

LowerResult<LogicalPlan> lower_match_clause(const MatchClause& clause,
                                            std::optional<LogicalPlan> input, LowerScope& scope) {
  if (clause.optional) return lower_optional_match(clause, std::move(input), scope);
  return lower_match_body(clause, std::move(input), scope);
}

std::vector<std::string> subquery_output_names(const std::vector<Clause>& clauses,
                                               const LogicalPlan& plan) {
  if (clauses.empty() || !clauses.back().is<ReturnClause>()) return {};
  VariableSet names = plan_output_variables(plan);
  return {names.begin(), names.end()};
}

LowerResult<LogicalPlan> lower_call_subquery(const CallSubqueryClause& clause,
                                             std::optional<LogicalPlan> input, LowerScope& scope) {
  const Statement& body = *clause.body;
  const WithClause* importing = nullptr;
  if (!body.clauses.empty() && body.clauses[0].is<WithClause>() && !scope.names.empty()) {
    const WithClause& w = body.clauses[0].as<WithClause>();
    for (const auto& item : w.projection.items) {
      if (item.expression.is<Variable>() &&
          scope.contains(item.expression.as<Variable>().name.name)) {
        importing = &w;
        break;
      }
    }
  }

  LogicalPlan inner;
  std::vector<std::string> exports;
  if (importing != nullptr) {
    if (!body.unions.empty()) {
      return std::unexpected(unsupported(lower_text::kCorrelatedUnion, clause.span));
    }
    const Projection& proj = importing->projection;
    bool plain =
        !proj.distinct && proj.order_by.empty() && !proj.skip && !proj.limit && !importing->where_;
    for (const auto& item : proj.items) {
      plain = plain && !item.alias && item.expression.is<Variable>();
    }
    if (!plain) return std::unexpected(unsupported(lower_text::kImportingWith, proj.span));
    std::vector<std::string> names;
    for (const auto& item : proj.items) names.push_back(item.expression.as<Variable>().name.name);
    for (const auto& n : names) {
      if (!scope.contains(n)) {
        return std::unexpected(LowerError{std::string(lower_text::kImportUnbound), proj.span,
                                          LowerErrorKind::InvalidPattern});
      }
    }
    LowerScope inner_scope = scope.fresh();
    for (const auto& n : names) {
      inner_scope.insert(n);
      if (auto kind = scope.kind_of(n)) inner_scope.set_kind(n, *kind);
    }
    std::span<const Clause> rest(body.clauses.data() + 1, body.clauses.size() - 1);
    TRY_ASSIGN(inner,
               lower_clauses(rest, inner_scope, LogicalPlan(ops::Argument{names}), clause.span));
    exports = subquery_output_names(body.clauses, inner);
    if (input) {
      inner = ops::Apply{plan_box(std::move(*input)), plan_box(std::move(inner))};
    }
  } else {
    TRY_ASSIGN(inner, lower_statement_in(body, false, scope.written));
    exports = subquery_output_names(body.clauses, inner);
    if (input) {
      inner = ops::CrossProduct{plan_box(std::move(*input)), plan_box(std::move(inner))};
    }
  }
  TRY(check_plan_depth(inner, clause.span));
  for (const auto& n : exports) scope.insert(n);
  return inner;
}

}  // namespace tavrin
