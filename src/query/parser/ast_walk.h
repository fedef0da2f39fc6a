// Walkers over the syntax tree: visit the expressions that a node owns
// directly. They do not recurse; a caller that needs the whole tree keeps its
// own stack (or recurses, which parsed trees allow: they are at most
// kMaxSyntaxTreeDepth deep). Constness follows the argument.
#pragma once

#include <type_traits>
#include <utility>

#include "query/parser/ast.h"

namespace tavrin {

namespace walk_detail {
template <class Owner, class T>
using Like = std::conditional_t<std::is_const_v<Owner>, const T, T>;

template <class Owner, class T>
Like<Owner, T>& deref(const Box<T>& b) {
  return *b;
}
}  // namespace walk_detail

// fn(expr) for each value of a property map or nothing for the other kinds.
template <class P, class F>
void for_each_property_expr(P& props, F&& fn) {
  for (auto& entry : props.entries) fn(entry.value);
}

// fn(expr) for every property value of the nodes and relationships of `part`.
template <class P, class F>
void for_each_pattern_expr(P& part, F&& fn) {
  for_each_property_expr(part.start.properties, fn);
  for (auto& step : part.chain) {
    for_each_property_expr(step.relationship.properties, fn);
    for_each_property_expr(step.node.properties, fn);
  }
}

// fn(expr) for the pattern property values and the WHERE of a MATCH body.
template <class M, class F>
void for_each_match_expr(M& match, F&& fn) {
  for (auto& path : match.patterns) for_each_pattern_expr(path.part, fn);
  if (match.where_) fn(*match.where_);
}

// fn(child) for every expression owned directly by `e` (operands, arguments,
// items, branch parts, values inside its patterns and EXISTS body), in
// source order. `E` is Expr or const Expr.
template <class E, class F>
void for_each_child_expr(E& e, F&& fn) {
  using walk_detail::deref;
  using walk_detail::Like;
  auto opt = [&](auto& o) {
    if (o) fn(*o);
  };
  switch (e.tag()) {
    case ExprTag::Literal:
    case ExprTag::Variable:
    case ExprTag::Parameter:
    case ExprTag::Star:
      return;
    case ExprTag::Property: {
      auto& b = e.template as<Box<PropertyAccess>>();
      if (b) fn(deref<E>(b).base);
      return;
    }
    case ExprTag::Index: {
      auto& x = e.template as<IndexExpr>();
      if (x.base) fn(deref<E>(x.base));
      if (x.index) fn(deref<E>(x.index));
      return;
    }
    case ExprTag::Slice: {
      auto& b = e.template as<Box<SliceExpr>>();
      if (!b) return;
      Like<E, SliceExpr>& s = deref<E>(b);
      fn(s.base);
      opt(s.from);
      opt(s.to);
      return;
    }
    case ExprTag::Unary: {
      auto& x = e.template as<UnaryExpr>();
      if (x.operand) fn(deref<E>(x.operand));
      return;
    }
    case ExprTag::Binary: {
      auto& x = e.template as<BinaryExpr>();
      if (x.left) fn(deref<E>(x.left));
      if (x.right) fn(deref<E>(x.right));
      return;
    }
    case ExprTag::In: {
      auto& x = e.template as<InExpr>();
      if (x.element) fn(deref<E>(x.element));
      if (x.list) fn(deref<E>(x.list));
      return;
    }
    case ExprTag::StringMatch: {
      auto& x = e.template as<StringMatchExpr>();
      if (x.left) fn(deref<E>(x.left));
      if (x.right) fn(deref<E>(x.right));
      return;
    }
    case ExprTag::IsNull: {
      auto& x = e.template as<IsNullExpr>();
      if (x.operand) fn(deref<E>(x.operand));
      return;
    }
    case ExprTag::FunctionCall:
      for (auto& a : e.template as<FunctionCall>().args) fn(a);
      return;
    case ExprTag::Case: {
      auto& b = e.template as<Box<CaseExpr>>();
      if (!b) return;
      Like<E, CaseExpr>& c = deref<E>(b);
      opt(c.operand);
      for (auto& br : c.branches) {
        fn(br.when);
        fn(br.then);
      }
      opt(c.otherwise);
      return;
    }
    case ExprTag::PatternPredicate: {
      auto& b = e.template as<PatternPredicate>().pattern;
      if (b) for_each_pattern_expr(deref<E>(b), fn);
      return;
    }
    case ExprTag::ExistsSubquery: {
      auto& b = e.template as<ExistsSubquery>().body;
      if (b) for_each_match_expr(deref<E>(b), fn);
      return;
    }
    case ExprTag::List:
      for (auto& item : e.template as<ListExpr>().items) fn(item);
      return;
    case ExprTag::Map:
      for (auto& entry : e.template as<MapExpr>().entries) fn(entry.value);
      return;
    case ExprTag::ListComprehension: {
      auto& b = e.template as<Box<ListComprehension>>();
      if (!b) return;
      Like<E, ListComprehension>& c = deref<E>(b);
      fn(c.list);
      opt(c.predicate);
      opt(c.projection);
      return;
    }
    case ExprTag::PatternComprehension: {
      auto& b = e.template as<Box<PatternComprehension>>();
      if (!b) return;
      Like<E, PatternComprehension>& c = deref<E>(b);
      for_each_pattern_expr(c.pattern, fn);
      opt(c.predicate);
      fn(c.projection);
      return;
    }
    case ExprTag::Quantifier: {
      auto& b = e.template as<Box<ListQuantifier>>();
      if (!b) return;
      Like<E, ListQuantifier>& q = deref<E>(b);
      fn(q.list);
      fn(q.predicate);
      return;
    }
    case ExprTag::Reduce: {
      auto& b = e.template as<Box<ReduceExpr>>();
      if (!b) return;
      Like<E, ReduceExpr>& r = deref<E>(b);
      fn(r.init);
      fn(r.list);
      fn(r.body);
      return;
    }
  }
}

// fn(expr) for every expression held directly by a clause (not those inside
// the clauses of a FOREACH body or a CALL subquery: see for_each_nested_clause).
template <class C, class F>
void for_each_clause_expr(C& clause, F&& fn) {
  auto opt = [&](auto& o) {
    if (o) fn(*o);
  };
  auto projection = [&](auto& p) {
    for (auto& item : p.items) fn(item.expression);
    for (auto& s : p.order_by) fn(s.expression);
    opt(p.skip);
    opt(p.limit);
  };
  auto set_items = [&](auto& items) {
    for (auto& si : items) {
      std::visit(
          [&](auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, SetProperty>) {
              fn(item.target);
              fn(item.value);
            } else if constexpr (!std::is_same_v<T, SetLabels>) {
              fn(item.value);
            }
          },
          si.item);
    }
  };
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, MatchClause>) {
          for_each_match_expr(c, fn);
        } else if constexpr (std::is_same_v<T, ReturnClause>) {
          projection(c.projection);
        } else if constexpr (std::is_same_v<T, WithClause>) {
          projection(c.projection);
          opt(c.where_);
        } else if constexpr (std::is_same_v<T, WhereClause>) {
          fn(c.condition);
        } else if constexpr (std::is_same_v<T, UnwindClause>) {
          fn(c.list);
        } else if constexpr (std::is_same_v<T, CreateClause>) {
          for (auto& p : c.patterns) for_each_pattern_expr(p.part, fn);
        } else if constexpr (std::is_same_v<T, MergeClause>) {
          for_each_pattern_expr(c.pattern.part, fn);
          for (auto& a : c.actions) set_items(a.items);
        } else if constexpr (std::is_same_v<T, SetClause>) {
          set_items(c.items);
        } else if constexpr (std::is_same_v<T, RemoveClause>) {
          for (auto& ri : c.items) {
            if (auto* p = std::get_if<RemoveProperty>(&ri.item)) fn(p->target);
          }
        } else if constexpr (std::is_same_v<T, DeleteClause>) {
          for (auto& x : c.expressions) fn(x);
        } else if constexpr (std::is_same_v<T, ForeachClause>) {
          fn(c.list);
        } else if constexpr (std::is_same_v<T, CallProcedureClause>) {
          for (auto& a : c.args) fn(a);
        }
      },
      clause.kind);
}

// fn(statement-like clause list) for the nested bodies of a clause: the body
// of a FOREACH, and every branch of a CALL subquery.
template <class C, class F>
void for_each_nested_clause_list(C& clause, F&& fn) {
  if (auto* f = std::get_if<ForeachClause>(&clause.kind)) {
    fn(f->body);
  } else if (auto* s = std::get_if<CallSubqueryClause>(&clause.kind)) {
    if (!s->body) return;
    auto& body = walk_detail::deref<C>(s->body);
    fn(body.clauses);
    for (auto& u : body.unions) fn(u.clauses);
  }
}

}  // namespace tavrin
