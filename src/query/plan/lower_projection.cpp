#include "query/plan/lower_projection.h"

#include <map>

#include "core/text_format.h"
#include "query/parser/ast_walk.h"
#include "query/parser/canonical_text.h"
#include "query/plan/lower_expr.h"
#include "query/plan/lower_pattern.h"
#include "query/plan/variables.h"

namespace tavrin {

namespace {

struct Item {
  Expr expr;
  std::optional<Identifier> alias;
  Span span;
};

LowerError invalid(std::string_view message, Span span) {
  return LowerError{std::string(message), span, LowerErrorKind::InvalidPattern};
}

LowerResult<std::vector<Item>> expand_star(const Projection& projection, const LowerScope& scope) {
  std::vector<Item> items;
  for (const auto& it : projection.items) {
    if (!it.expression.is<StarExpr>()) {
      items.push_back(Item{it.expression, it.alias, it.span});
      continue;
    }
    if (it.alias) return std::unexpected(invalid(lower_text::kStarAlias, it.span));
    size_t added = 0;
    for (const auto& name : scope.names) {
      // Names lowering made up for unnamed elements are not columns.
      if (scope.is_generated(name, kAnonPrefix) || scope.is_generated(name, kPathElementPrefix)) {
        continue;
      }
      Identifier id{name, it.expression.span, false};
      items.push_back(Item{make_variable(id), id, it.span});
      ++added;
    }
    if (added == 0) return std::unexpected(invalid(lower_text::kStarEmpty, it.span));
  }
  return items;
}

Expr column_variable(const std::string& name, Span span) {
  return make_variable(Identifier{name, span, false});
}

using ColumnsByText = std::map<std::string, std::string>;

// The columns an ORDER BY expression may name by their item's expression:
// canonical text of the expression -> column name. An item qualifies when
// its column is the binding of its name (no later item reuses the name) and
// no variable of its expression is hidden by a column of another meaning
// (RETURN n.name AS n ORDER BY n.name reads the column n, as written).
ColumnsByText columns_by_text(const std::vector<Item>& items,
                              const std::vector<std::string>& columns) {
  VariableSet names(columns.begin(), columns.end());
  auto passes_through = [&](const std::string& name) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (columns[i] == name) {
        return items[i].expr.is<Variable>() && items[i].expr.as<Variable>().name.name == name;
      }
    }
    return false;
  };
  ColumnsByText out;
  for (size_t i = 0; i < items.size(); ++i) {
    const Expr& e = items[i].expr;
    if (e.is<Variable>() || e.is<Literal>() || e.is<Parameter>()) continue;
    bool later = false;
    for (size_t j = i + 1; j < items.size(); ++j) later = later || columns[j] == columns[i];
    if (later) continue;
    bool hidden = false;
    for (const auto& v : expr_variables(e)) {
      if (names.count(v) && !passes_through(v)) hidden = true;
    }
    if (!hidden) out.emplace(canonical_text(e), columns[i]);
  }
  return out;
}

// `e` with every part written like a projected item's expression replaced by
// that item's column. Names declared inside comprehensions, quantifiers,
// reduce and patterns are local, so those forms are matched whole only.
void name_projected_parts(Expr& e, const ColumnsByText& by_text) {
  switch (e.tag()) {
    case ExprTag::Variable:
    case ExprTag::Literal:
    case ExprTag::Parameter:
    case ExprTag::Star:
      return;
    default:
      break;
  }
  auto it = by_text.find(canonical_text(e));
  if (it != by_text.end()) {
    Span s = e.span;
    e = column_variable(it->second, s);
    return;
  }
  switch (e.tag()) {
    case ExprTag::ListComprehension:
    case ExprTag::Quantifier:
    case ExprTag::Reduce:
    case ExprTag::PatternPredicate:
    case ExprTag::ExistsSubquery:
    case ExprTag::PatternComprehension:
      return;
    default:
      break;
  }
  for_each_child_expr(e, [&](Expr& child) { name_projected_parts(child, by_text); });
}

}  // namespace

LowerResult<std::optional<RowCount>> parse_skip_limit(const std::optional<Expr>& e) {
  if (!e) return std::nullopt;
  if (e->is<Literal>() && e->as<Literal>().tag() == Literal::Tag::Integer) {
    int64_t v = std::get<int64_t>(e->as<Literal>().value);
    if (v >= 0) return RowCount::literal(static_cast<uint64_t>(v));
  }
  if (e->is<Parameter>()) return RowCount::parameter(e->as<Parameter>().name);
  return std::unexpected(invalid(lower_text::kSkipLimit, e->span));
}

LowerResult<LogicalPlan> lower_projection(const Projection& projection,
                                          const std::optional<Expr>& where_, LogicalPlan input,
                                          LowerScope& scope) {
  LogicalPlan plan = std::move(input);

  // 1. Star expansion.
  TRY_ASSIGN(std::vector<Item> items, expand_star(projection, scope));

  // 2. Pattern comprehensions become PatternList operators.
  for (auto& item : items) {
    if (item.expr.tag() != ExprTag::PatternComprehension) {
      TRY(check_pattern_comprehension_placement(item.expr));
      continue;
    }
    TRY(refuse_aggregates(item.expr, lower_text::kInPatternComprehension));
    const auto& pc = *item.expr.as<Box<PatternComprehension>>();
    std::string name = scope.fresh_name(kComprehensionPrefix);
    LowerScope inner = scope.copy_names();
    TRY_ASSIGN(LogicalPlan pattern,
               lower_pattern_part(pc.pattern, subquery_argument(item.expr, scope), false,
                                  ShortestPathMode::None, inner));
    if (pc.predicate) {
      pattern = ops::Filter{*pc.predicate, plan_box(std::move(pattern))};
    }
    plan = ops::PatternList{name, pc.projection, plan_box(std::move(plan)),
                            plan_box(std::move(pattern))};
    TRY(check_plan_depth(plan, pc.span));
    scope.insert(name);
    item.expr = column_variable(name, item.expr.span);
  }

  // 3. Bindings.
  for (const auto& item : items) TRY(check_expr_bindings(item.expr, scope));

  // 4. Column names.
  std::vector<std::string> columns;
  columns.reserve(items.size());
  for (const auto& item : items) {
    columns.push_back(item.alias ? item.alias->name : canonical_text(item.expr));
  }
  // A row holds one value per name: a second column of one name would
  // silently replace the first.
  for (size_t i = 1; i < columns.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (columns[j] == columns[i]) {
        return std::unexpected(
            invalid(fill(lower_text::kDuplicateColumn, {columns[i]}), items[i].span));
      }
    }
  }

  // 5. Aggregates.
  AggregateCollector aggregates(scope);
  std::vector<Expr> rewritten;
  rewritten.reserve(items.size());
  for (const auto& item : items) {
    TRY_ASSIGN(Expr e, aggregates.extract_aggregates(item.expr));
    rewritten.push_back(std::move(e));
  }
  const bool aggregating = !aggregates.items().empty();
  // What extraction left behind stands inside a list form.
  for (const auto& e : rewritten) TRY(refuse_aggregates(e, lower_text::kInPattern));
  for (const auto& a : aggregates.items()) {
    if (a.function.expr) TRY(refuse_aggregates(*a.function.expr, lower_text::kInAggregate));
    if (a.function.percentile)
      TRY(refuse_aggregates(*a.function.percentile, lower_text::kInAggregate));
  }

  AliasMap alias_map;
  for (size_t i = 0; i < items.size(); ++i) alias_map.insert_or_assign(columns[i], rewritten[i]);

  VariableSet grouping;
  std::vector<bool> grouped(items.size(), false);
  if (aggregating) {
    ops::Aggregate agg;
    for (size_t i = 0; i < items.size(); ++i) {
      if (references_aggregate(rewritten[i], scope)) continue;
      grouped[i] = true;
      grouping.insert(columns[i]);
      agg.group.push_back(GroupKey{rewritten[i], columns[i]});
    }
    agg.aggregates = aggregates.take();
    agg.input = plan_box(std::move(plan));
    plan = std::move(agg);
  }

  // 7. Output items: grouping columns are read back from the Aggregate.
  std::vector<ProjectItem> output;
  output.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Expr e = grouped[i] ? column_variable(columns[i], items[i].span) : rewritten[i];
    output.push_back(ProjectItem{columns[i], std::move(e)});
  }

  // 9, 10. SKIP and LIMIT.
  TRY_ASSIGN(std::optional<RowCount> skip_opt, parse_skip_limit(projection.skip));
  TRY_ASSIGN(std::optional<RowCount> limit_opt, parse_skip_limit(projection.limit));
  RowCount skip = skip_opt ? std::move(*skip_opt) : RowCount::literal(0);
  RowCount limit = limit_opt ? std::move(*limit_opt) : RowCount::literal(kAllRows);
  const bool sliced = !skip.is_literal(0) || !limit.is_literal(kAllRows);

  // ORDER BY may name an item by its expression instead of its column; after
  // an aggregation (or above a DISTINCT) only the columns can be read.
  const ColumnsByText by_text = columns_by_text(items, columns);
  std::vector<Expr> order_exprs;
  for (const auto& s : projection.order_by) {
    order_exprs.push_back(s.expression);
    name_projected_parts(order_exprs.back(), by_text);
    TRY(refuse_aggregates(order_exprs.back(), lower_text::kInOrderBy));
  }
  auto sort_keys = [&](const VariableSet& excluded) {
    std::vector<SortKey> keys;
    for (size_t i = 0; i < order_exprs.size(); ++i) {
      keys.push_back(SortKey{substitute_variables(order_exprs[i], alias_map, excluded),
                             projection.order_by[i].descending});
    }
    return keys;
  };
  VariableSet all_columns(columns.begin(), columns.end());

  // 11. Assembly.
  if (projection.distinct && sliced && !aggregating) {
    plan = ops::Project{std::move(output), true, false, plan_box(std::move(plan))};
    plan = ops::TopN{sort_keys(all_columns), std::move(skip), std::move(limit),
                     plan_box(std::move(plan))};
  } else if (!projection.order_by.empty() || sliced) {
    // A sort key whose pattern reads a column cannot have the column's
    // expression put in its place: sort on the projected row instead, with
    // the input kept beside the columns, and project the columns after.
    bool sort_above = false;
    for (const auto& e : order_exprs) {
      if (patterns_mention(e, alias_map, grouping)) sort_above = true;
    }
    if (sort_above) {
      plan = ops::Project{std::move(output), false, true, plan_box(std::move(plan))};
      plan = ops::TopN{sort_keys(all_columns), std::move(skip), std::move(limit),
                       plan_box(std::move(plan))};
      std::vector<ProjectItem> final_items;
      for (size_t i = 0; i < items.size(); ++i) {
        final_items.push_back(ProjectItem{columns[i], column_variable(columns[i], items[i].span)});
      }
      plan = ops::Project{std::move(final_items), projection.distinct, false,
                          plan_box(std::move(plan))};
    } else {
      plan = ops::TopN{sort_keys(grouping), std::move(skip), std::move(limit),
                       plan_box(std::move(plan))};
      plan = ops::Project{std::move(output), projection.distinct, false, plan_box(std::move(plan))};
    }
  } else {
    plan = ops::Project{std::move(output), projection.distinct, false, plan_box(std::move(plan))};
  }
  TRY(check_plan_depth(plan, projection.span));

  // 12. Only the columns stay bound.
  // A column that passes a variable on keeps what the variable is bound to.
  std::map<std::string, BindingKind, std::less<>> kinds;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].expr.is<Variable>()) continue;
    if (auto kind = scope.kind_of(items[i].expr.as<Variable>().name.name))
      kinds[columns[i]] = *kind;
  }
  scope.reset_names(VariableSet(columns.begin(), columns.end()), std::move(kinds));
  scope.columns = std::move(columns);

  // 13. The WHERE of a WITH sees only the columns.
  if (where_) {
    TRY(check_expr_bindings(*where_, scope));
    TRY_ASSIGN(plan, lower_where(std::move(plan), *where_, scope));
  }
  return plan;
}

}  // namespace tavrin
