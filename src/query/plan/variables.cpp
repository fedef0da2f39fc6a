/*
 * Answers which names an expression or a plan involves, and supplies the predicate and renaming
 * helpers that plan rewrites are built on. split_conjuncts and conjoin_predicates take an AND
 * apart and put it together again. Substitution and patterns_mention share one scoped traversal
 * that keeps a stack of names declared by enclosing comprehensions, quantifiers and reduce, so a
 * local name is not mistaken for an outer one. Substitution leaves pattern forms alone, and
 * patterns_mention reports when that matters. plan_output_variables works out from the bottom up
 * which names an operator hands to its parent.
 */
#include "query/plan/variables.h"

#include <algorithm>

#include "query/parser/ast_walk.h"

namespace tavrin {

// Appends copies of the operands to `out` without clearing it. Only ANDs reachable from the root
// through other ANDs are split: `a AND (b OR c) AND d` gives three terms, with the OR kept whole.
void split_conjuncts(const Expr& predicate, std::vector<Expr>& out) {
  // Explicit stack, right operand pushed first so the left comes out first.
  std::vector<const Expr*> stack{&predicate};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (e->is<BinaryExpr>() && e->as<BinaryExpr>().op == BinaryOp::And) {
      const auto& b = e->as<BinaryExpr>();
      stack.push_back(b.right.get());
      stack.push_back(b.left.get());
    } else {
      out.push_back(*e);
    }
  }
}

// Joins the terms to the left, so [a, b, c] becomes `(a AND b) AND c`. Empty input gives nullopt
// rather than a literal true, and callers take that to mean no filter is needed.
std::optional<Expr> conjoin_predicates(std::vector<Expr> terms) {
  if (terms.empty()) return std::nullopt;
  Expr acc = std::move(terms[0]);
  const uint64_t start = acc.span.start;
  for (size_t i = 1; i < terms.size(); ++i) {
    // Each AND spans from the start of the first term to the end of the term just added. The end
    // is read before the term is moved away.
    Span s{start, terms[i].span.end};
    acc = Expr(Expr::Kind(BinaryExpr{box(std::move(acc)), box(std::move(terms[i])), BinaryOp::And}),
               s);
  }
  return acc;
}

namespace {

void pattern_part_names(const PatternPart& part, VariableSet& out) {
  if (part.start.variable) out.insert(part.start.variable->name);
  for (const auto& step : part.chain) {
    if (step.relationship.variable) out.insert(step.relationship.variable->name);
    if (step.node.variable) out.insert(step.node.variable->name);
  }
}

// The names an expression form declares for its own sub-expressions.
void declared_names(const Expr& e, VariableSet& out) {
  switch (e.tag()) {
    case ExprTag::Variable:
      out.insert(e.as<Variable>().name.name);
      return;
    case ExprTag::ListComprehension:
      out.insert(e.as<Box<ListComprehension>>()->variable.name);
      return;
    case ExprTag::Quantifier:
      out.insert(e.as<Box<ListQuantifier>>()->variable.name);
      return;
    case ExprTag::Reduce: {
      const auto& r = *e.as<Box<ReduceExpr>>();
      out.insert(r.accumulator.name);
      out.insert(r.variable.name);
      return;
    }
    case ExprTag::PatternPredicate:
      pattern_part_names(*e.as<PatternPredicate>().pattern, out);
      return;
    case ExprTag::ExistsSubquery:
      for (const auto& path : e.as<ExistsSubquery>().body->patterns) {
        if (path.variable) out.insert(path.variable->name);
        pattern_part_names(path.part, out);
      }
      return;
    case ExprTag::PatternComprehension: {
      const auto& c = *e.as<Box<PatternComprehension>>();
      if (c.variable) out.insert(c.variable->name);
      pattern_part_names(c.pattern, out);
      return;
    }
    default:
      return;
  }
}

bool is_pattern_form(ExprTag t) {
  return t == ExprTag::PatternPredicate || t == ExprTag::ExistsSubquery ||
         t == ExprTag::PatternComprehension;
}

// Locals declared by enclosing comprehensions, reduce and quantifiers.
struct Locals {
  // Used as a stack: callers remember the size, push, recurse and shrink back. A name may appear
  // twice when scopes nest, and leaving the inner scope then keeps the outer entry.
  std::vector<std::string> names;
  bool has(const std::string& n) const {
    return std::find(names.begin(), names.end(), n) != names.end();
  }
};

// Whether `name` is replaced under `aliases` / `excluded` / `locals`.
const Expr* replacement(const std::string& name, const AliasMap& aliases,
                        const VariableSet& excluded, const Locals& locals) {
  // Exclusions and local names win over the alias map, so in `[x IN xs | x + y]` an alias for x
  // does not touch the x inside the projection.
  if (excluded.count(name) != 0 || locals.has(name)) return nullptr;
  auto it = aliases.find(name);
  return it == aliases.end() ? nullptr : &it->second;
}

// Calls fn(child, declared) for each direct child, where `declared` lists
// the names the form declares for that child (null when none).
template <class E, class F>
void for_each_scoped_child(E& e, F&& fn) {
  switch (e.tag()) {
    case ExprTag::ListComprehension: {
      auto& c = *e.template as<Box<ListComprehension>>();
      const std::string* v = &c.variable.name;
      // The list is evaluated outside the scope of the variable. In `[x IN x.items | x.a]` the
      // first `x.items` reads the outer x, so nothing is declared for it.
      fn(c.list, nullptr, nullptr);
      if (c.predicate) fn(*c.predicate, v, nullptr);
      if (c.projection) fn(*c.projection, v, nullptr);
      return;
    }
    case ExprTag::Quantifier: {
      auto& q = *e.template as<Box<ListQuantifier>>();
      fn(q.list, nullptr, nullptr);
      fn(q.predicate, &q.variable.name, nullptr);
      return;
    }
    case ExprTag::Reduce: {
      auto& r = *e.template as<Box<ReduceExpr>>();
      fn(r.init, nullptr, nullptr);
      fn(r.list, nullptr, nullptr);
      // Only the body sees the accumulator and the element, which is why this form needs two
      // declared names.
      fn(r.body, &r.accumulator.name, &r.variable.name);
      return;
    }
    default:
      for_each_child_expr(e, [&](auto& child) { fn(child, nullptr, nullptr); });
  }
}

void substitute_in_place(Expr& e, const AliasMap& aliases, const VariableSet& excluded,
                         Locals& locals) {
  if (e.is<Variable>()) {
    if (const Expr* r = replacement(e.as<Variable>().name.name, aliases, excluded, locals)) {
      Span s = e.span;
      // The inserted expression is not substituted again, so the aliases a to b and b to a swap
      // the two names instead of looping. The span of the replaced variable is kept, so the node
      // still points at its own place in the query text.
      e = *r;
      e.span = s;
    }
    return;
  }
  // Names in patterns are identifiers, not expressions, and cannot hold an arbitrary replacement.
  // The whole form is skipped, and patterns_mention lets a caller find out beforehand.
  if (is_pattern_form(e.tag())) return;
  for_each_scoped_child(e, [&](Expr& child, const std::string* a, const std::string* b) {
    size_t mark = locals.names.size();
    if (a) locals.names.push_back(*a);
    if (b) locals.names.push_back(*b);
    substitute_in_place(child, aliases, excluded, locals);
    locals.names.resize(mark);
  });
}

// True when a pattern form inside `e` contains a name that substitution would have changed. Names
// the pattern itself introduces count as well, because expr_variables reports them.
bool patterns_mention_rec(const Expr& e, const AliasMap& aliases, const VariableSet& excluded,
                          Locals& locals) {
  if (is_pattern_form(e.tag())) {
    for (const auto& name : expr_variables(e)) {
      const Expr* r = replacement(name, aliases, excluded, locals);
      if (r == nullptr) continue;
      // An alias that maps a name to itself changes nothing, so skipping the pattern does no harm.
      if (r->is<Variable>() && r->as<Variable>().name.name == name) continue;
      return true;
    }
    return false;
  }
  bool found = false;
  for_each_scoped_child(e, [&](const Expr& child, const std::string* a, const std::string* b) {
    if (found) return;
    size_t mark = locals.names.size();
    if (a) locals.names.push_back(*a);
    if (b) locals.names.push_back(*b);
    found = patterns_mention_rec(child, aliases, excluded, locals);
    locals.names.resize(mark);
  });
  return found;
}

}  // namespace

// Collects every name in the tree, including those declared locally: `reduce(t = 0, y IN n.xs | t
// + y)` gives t, y and n. The result may thus be larger than the set of free variables, so a check
// that it is empty errs on the strict side.
void expr_variables(const Expr& e, VariableSet& out) {
  declared_names(e, out);
  for_each_child_expr(e, [&](const Expr& child) { expr_variables(child, out); });
}

VariableSet expr_variables(const Expr& e) {
  VariableSet out;
  expr_variables(e, out);
  return out;
}

// Works on a copy and leaves `e` unchanged. `excluded` names are kept even if `aliases` has an
// entry for them.
Expr substitute_variables(const Expr& e, const AliasMap& aliases, const VariableSet& excluded) {
  Expr copy = e;
  Locals locals;
  substitute_in_place(copy, aliases, excluded, locals);
  return copy;
}

bool patterns_mention(const Expr& e, const AliasMap& aliases, const VariableSet& excluded) {
  Locals locals;
  return patterns_mention_rec(e, aliases, excluded, locals);
}

// The names a parent operator can read from the rows of `plan`. rewrite_unique_lookups relies on
// this to decide what a seek value may refer to, so a name listed here by mistake would let a seek
// read something unbound. An operator type without a branch compiles and counts as binding
// nothing.
VariableSet plan_output_variables(const LogicalPlan& plan) {
  VariableSet out;
  auto input_of = [](const PlanBox& b) { return plan_output_variables(*b); };
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ops::NodeScan>) {
          out.insert(op.alias);
        } else if constexpr (std::is_same_v<T, ops::NodeById> ||
                             std::is_same_v<T, ops::NodeByPropertyValue> ||
                             std::is_same_v<T, ops::NodeByPropertyTuple> ||
                             std::is_same_v<T, ops::Unwind> ||
                             std::is_same_v<T, ops::PatternList>) {
          out = input_of(op.input);
          out.insert(op.alias);
        } else if constexpr (std::is_same_v<T, ops::Expand>) {
          out = input_of(op.input);
          // A degree expansion yields a count in place of the neighbours, so the target,
          // relationship and path names are not bound.
          if (op.degree) {
            out.insert(*op.degree);
          } else {
            out.insert(op.target);
            if (op.rel) out.insert(*op.rel);
            if (op.path) out.insert(*op.path);
          }
        } else if constexpr (std::is_same_v<T, ops::Filter> || std::is_same_v<T, ops::TopN> ||
                             std::is_same_v<T, ops::Distinct> ||
                             std::is_same_v<T, ops::SemiApply> || std::is_same_v<T, ops::Set> ||
                             std::is_same_v<T, ops::Remove> || std::is_same_v<T, ops::Delete> ||
                             std::is_same_v<T, ops::Foreach>) {
          out = input_of(op.input);
        } else if constexpr (std::is_same_v<T, ops::Project>) {
          // Without keep_input a projection hides everything but its own items: `WITH n.a AS x`
          // leaves only x.
          if (op.keep_input) out = input_of(op.input);
          for (const auto& item : op.items) out.insert(item.alias);
        } else if constexpr (std::is_same_v<T, ops::Aggregate>) {
          // Grouping ends the scope of the input; only the group keys and aggregates go on.
          for (const auto& g : op.group) out.insert(g.alias);
          for (const auto& a : op.aggregates) out.insert(a.alias);
        } else if constexpr (std::is_same_v<T, ops::Union>) {
          VariableSet l = input_of(op.left);
          VariableSet r = input_of(op.right);
          // Only names bound on both sides are certain to exist in each row. set_intersection
          // needs both ranges sorted, which the ordered sets provide.
          std::set_intersection(l.begin(), l.end(), r.begin(), r.end(),
                                std::inserter(out, out.end()));
        } else if constexpr (std::is_same_v<T, ops::CrossProduct> ||
                             std::is_same_v<T, ops::HashJoin>) {
          out = input_of(op.left);
          out.merge(input_of(op.right));
        } else if constexpr (std::is_same_v<T, ops::Apply>) {
          out = input_of(op.input);
          out.merge(input_of(op.subquery));
        } else if constexpr (std::is_same_v<T, ops::HashSemiJoin>) {
          // The right side only decides which left rows remain, so its names do not come through.
          out = input_of(op.left);
        } else if constexpr (std::is_same_v<T, ops::Argument>) {
          out.insert(op.bindings.begin(), op.bindings.end());
        } else if constexpr (std::is_same_v<T, ops::Create> || std::is_same_v<T, ops::Merge>) {
          out = input_of(op.input);
          for (const auto& item : op.items) {
            if (const auto* n = std::get_if<CreateElement::Node>(&item.element)) {
              out.insert(n->alias);
            } else {
              const auto& r = std::get<CreateElement::Relationship>(item.element);
              // A relationship created without a name binds nothing, whereas a node element has an
              // alias in every case.
              if (r.alias) out.insert(*r.alias);
            }
          }
        } else if constexpr (std::is_same_v<T, ops::MultiwayJoin>) {
          for (const auto& v : op.vars) out.insert(v.name);
        } else if constexpr (std::is_same_v<T, ops::EdgeTypeCount>) {
          out.insert(op.alias);
        } else if constexpr (std::is_same_v<T, ops::VectorSearch>) {
          out.insert(op.alias);
          out.insert(op.score_alias);
        } else if constexpr (std::is_same_v<T, ops::CallProcedure>) {
          for (const auto& y : op.yields) out.insert(y.alias);
        }
        // DiscardResult and Empty bind nothing.
      },
      plan.kind);
  return out;
}

}  // namespace tavrin
