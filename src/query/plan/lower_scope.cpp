/*
 * Collects the names a statement writes that might collide with generated ones, hands out fresh
 * names and checks that expressions read bound variables. The set from collect_written_names is
 * meant to be built over the whole statement before lowering starts. A LowerScope holds it by
 * shared pointer, and its copies share the same set. Each name generator tests a candidate against
 * both that set and the names now in scope.
 */
#include "query/plan/lower_scope.h"

#include "core/text_format.h"
#include "query/parser/ast_walk.h"

namespace tavrin {

namespace {

// Keeps __x and drops _x. A prefix for generated names must begin in one of these two ways,
// because a written name of another shape is never recorded and could not be avoided.
bool could_clash(std::string_view name) { return name.starts_with("__") || name.starts_with(" "); }

// Ignores scoping: a name local to a comprehension counts like one bound by MATCH. Extra entries
// are harmless, since they only make a generator skip a number, whereas a missed name could be
// captured.
struct NameCollector {
  VariableSet& out;

  void name(const std::string& n) {
    if (could_clash(n)) out.insert(n);
  }
  void ident(const Identifier& id) { name(id.name); }
  void opt(const std::optional<Identifier>& id) {
    if (id) ident(*id);
  }

  void part(const PatternPart& p) {
    opt(p.start.variable);
    for (const auto& step : p.chain) {
      opt(step.relationship.variable);
      opt(step.node.variable);
    }
  }
  void path(const PathPattern& p) {
    opt(p.variable);
    part(p.part);
  }

  // The switch takes names held directly by the node, including those declared by list forms and
  // patterns; the walk after it recurses into the child expressions.
  void expr(const Expr& e) {
    switch (e.tag()) {
      case ExprTag::Variable:
        ident(e.as<Variable>().name);
        break;
      case ExprTag::ListComprehension:
        ident(e.as<Box<ListComprehension>>()->variable);
        break;
      case ExprTag::Quantifier:
        ident(e.as<Box<ListQuantifier>>()->variable);
        break;
      case ExprTag::Reduce:
        ident(e.as<Box<ReduceExpr>>()->accumulator);
        ident(e.as<Box<ReduceExpr>>()->variable);
        break;
      case ExprTag::PatternPredicate:
        part(*e.as<PatternPredicate>().pattern);
        break;
      case ExprTag::ExistsSubquery:
        for (const auto& p : e.as<ExistsSubquery>().body->patterns) path(p);
        break;
      case ExprTag::PatternComprehension:
        opt(e.as<Box<PatternComprehension>>()->variable);
        part(e.as<Box<PatternComprehension>>()->pattern);
        break;
      default:
        break;
    }
    for_each_child_expr(e, [&](const Expr& child) { expr(child); });
  }

  void clauses(const std::vector<Clause>& list) {
    for (const auto& c : list) clause(c);
  }

  void clause(const Clause& c) {
    // Expressions go first; the visit below adds the names that clauses hold as plain identifiers,
    // outside any expression.
    for_each_clause_expr(c, [&](const Expr& e) { expr(e); });
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, MatchClause> || std::is_same_v<T, CreateClause>) {
            for (const auto& p : x.patterns) path(p);
          } else if constexpr (std::is_same_v<T, MergeClause>) {
            path(x.pattern);
            for (const auto& a : x.actions) set_items(a.items);
          } else if constexpr (std::is_same_v<T, ReturnClause> || std::is_same_v<T, WithClause>) {
            for (const auto& item : x.projection.items) opt(item.alias);
          } else if constexpr (std::is_same_v<T, UnwindClause>) {
            ident(x.variable);
          } else if constexpr (std::is_same_v<T, SetClause>) {
            set_items(x.items);
          } else if constexpr (std::is_same_v<T, RemoveClause>) {
            for (const auto& item : x.items) {
              if (const auto* l = std::get_if<RemoveLabels>(&item.item)) ident(l->variable);
            }
          } else if constexpr (std::is_same_v<T, ForeachClause>) {
            ident(x.variable);
          } else if constexpr (std::is_same_v<T, CallProcedureClause>) {
            for (const auto& y : x.yields) {
              ident(y.name);
              opt(y.alias);
            }
          }
        },
        c.kind);
    for_each_nested_clause_list(c, [&](const std::vector<Clause>& body) { clauses(body); });
  }

  void set_items(const std::vector<SetItem>& items) {
    for (const auto& si : items) {
      std::visit(
          [&](const auto& item) {
            // Item kinds without a member called variable are skipped at compile time, so a new
            // kind that calls its target something else would still compile but add no name here.
            if constexpr (requires { item.variable; }) ident(item.variable);
          },
          si.item);
    }
  }
};

}  // namespace

// All UNION branches feed one set, so a name written in one branch is avoided in the others too.
VariableSet collect_written_names(const Statement& statement) {
  VariableSet out;
  NameCollector c{out};
  c.clauses(statement.clauses);
  for (const auto& u : statement.unions) c.clauses(u.clauses);
  return out;
}

LowerScope::LowerScope() : written(std::make_shared<const VariableSet>()) {}

LowerScope::LowerScope(std::shared_ptr<const VariableSet> written_names)
    : written(std::move(written_names)) {
  // A null argument becomes an empty set, so the pointer is set after construction.
  if (!written) written = std::make_shared<const VariableSet>();
}

// The prefix alone does not decide: a user may write a name of the same shape, and that one must
// still count as a column when a star is expanded.
bool LowerScope::is_generated(const std::string& name, std::string_view prefix) const {
  return std::string_view(name).starts_with(prefix) && !is_written(name);
}

std::string_view binding_kind_name(BindingKind kind) {
  switch (kind) {
    case BindingKind::Node:
      return "node";
    case BindingKind::Relationship:
      return "relationship";
    case BindingKind::RelationshipList:
      return "list of relationships";
    case BindingKind::Path:
      return "path";
  }
  return "value";
}

Result<void, LowerError> LowerScope::check_node_use(const Identifier& variable) const {
  std::optional<BindingKind> kind = kind_of(variable.name);
  // A name with no recorded kind passes; only a kind known to differ from Node is refused.
  if (!kind || *kind == BindingKind::Node) return {};
  return std::unexpected(
      LowerError{fill(lower_text::kKindMismatch, {variable.name, binding_kind_name(*kind), "node"}),
                 variable.span, LowerErrorKind::InvalidPattern});
}

// Names bound in the copy do not reach this scope. Columns and the path counter are not carried
// over.
LowerScope LowerScope::copy_names() const {
  LowerScope s(written);
  s.names = names;
  s.kinds = kinds;
  s.anon_floor_ = anon_floor_;  // same names, so the same floor holds
  return s;
}

// The name is not reserved: until the caller inserts it, the same call returns it again. With
// numbers 0 and 1 taken and from = 0, the result ends in 2.
std::string LowerScope::fresh_name(std::string_view prefix, uint64_t from) const {
  for (uint64_t n = from;; ++n) {
    std::string candidate = std::string(prefix) + dec(n);
    if (!contains(candidate) && !is_written(candidate)) return candidate;
  }
}

std::string LowerScope::fresh_anonymous_alias() const {
  for (uint64_t n = anon_floor_;; ++n) {
    std::string candidate = std::string(kAnonPrefix) + dec(n);
    if (!contains(candidate) && !is_written(candidate)) {
      // Stores n rather than n + 1 because the name is not bound yet. Lower numbers were found
      // taken, so the next search need not retry them.
      anon_floor_ = n;
      return candidate;
    }
  }
}

std::string LowerScope::next_path_element_name() {
  while (true) {
    // The counter moves on with every try, so two calls in a row differ even if the first name was
    // never inserted.
    std::string candidate = std::string(kPathElementPrefix) + dec(path_counter++);
    if (!contains(candidate) && !is_written(candidate)) return candidate;
  }
}

LowerError binding_not_found(const std::string& name, Span span) {
  return LowerError{fill(lower_text::kNotInScope, {name}), span, LowerErrorKind::BindingNotFound};
}

LowerError already_bound(const std::string& name, Span span) {
  return LowerError{fill(lower_text::kAlreadyBound, {name}), span, LowerErrorKind::DoubleBinding};
}

namespace {

// Returns the first unbound variable as a pointer into e, valid only as long as e is, or null.
// Patterns are not examined here. For a list form only the source list is tested: in [x IN xs | x
// + 1], xs must be bound, while x is local and would be reported wrongly.
const Expr* first_unbound(const Expr& e, const LowerScope& scope) {
  switch (e.tag()) {
    case ExprTag::Literal:
    case ExprTag::Parameter:
    case ExprTag::Star:
    case ExprTag::PatternPredicate:
    case ExprTag::ExistsSubquery:
    case ExprTag::PatternComprehension:
      return nullptr;
    case ExprTag::Variable:
      return scope.contains(e.as<Variable>().name.name) ? nullptr : &e;
    case ExprTag::ListComprehension:
      return first_unbound(e.as<Box<ListComprehension>>()->list, scope);
    case ExprTag::Quantifier:
      return first_unbound(e.as<Box<ListQuantifier>>()->list, scope);
    case ExprTag::Reduce: {
      const auto& r = *e.as<Box<ReduceExpr>>();
      // The initial value is tested before the list, so it is the one reported when both have an
      // unbound variable.
      if (const Expr* v = first_unbound(r.init, scope)) return v;
      return first_unbound(r.list, scope);
    }
    default: {
      const Expr* found = nullptr;
      for_each_child_expr(e, [&](const Expr& child) {
        // The walk still visits the remaining children, and this test keeps a later one from
        // replacing the first find.
        if (found == nullptr) found = first_unbound(child, scope);
      });
      return found;
    }
  }
}

}  // namespace

Result<void, LowerError> check_expr_bindings(const Expr& e, const LowerScope& scope) {
  if (const Expr* v = first_unbound(e, scope)) {
    // The cast holds because first_unbound returns nothing but Variable nodes; the error carries
    // that variable's span, not the whole expression's.
    return std::unexpected(binding_not_found(v->as<Variable>().name.name, v->span));
  }
  return {};
}

}  // namespace tavrin
