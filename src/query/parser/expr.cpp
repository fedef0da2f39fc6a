#include "query/parser/expr.h"

#include <algorithm>

#include "query/parser/ast_walk.h"

namespace tavrin {
namespace {

bool is_leaf(ExprTag tag) {
  return tag == ExprTag::Literal || tag == ExprTag::Variable || tag == ExprTag::Parameter ||
         tag == ExprTag::Star;
}

// Set while a release loop below owns the tree being freed: the nodes it
// destroys have had their children moved out already.
thread_local bool t_releasing = false;

}  // namespace

Expr::Expr() : kind(std::in_place_type<StarExpr>) {}
Expr::Expr(Kind k, Span s) : kind(std::move(k)), span(s) {}
Expr::Expr(const Expr& other) = default;
Expr::Expr(Expr&& other) noexcept : kind(std::move(other.kind)), span(other.span) {
  other.kind.emplace<StarExpr>();
}
Expr& Expr::operator=(const Expr& other) {
  if (this != &other) {
    Expr copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // Release the old tree through the iterative destructor.
    Expr old(std::move(*this));
    kind = std::move(other.kind);
    span = other.span;
    other.kind.emplace<StarExpr>();
  }
  return *this;
}

Expr::~Expr() {
  if (is_leaf(tag()) || t_releasing) return;
  bool deep = false;
  for_each_child_expr(*this, [&](Expr& c) { deep = deep || !is_leaf(c.tag()); });
  if (!deep) return;  // members free one level of leaves
  t_releasing = true;
  std::vector<Expr> pending;
  for_each_child_expr(*this, [&](Expr& c) { pending.push_back(std::move(c)); });
  while (!pending.empty()) {
    Expr e = std::move(pending.back());
    pending.pop_back();
    for_each_child_expr(e, [&](Expr& c) {
      if (!is_leaf(c.tag())) pending.push_back(std::move(c));
    });
  }
  t_releasing = false;
}

bool Expr::operator==(const Expr& other) const {
  return span == other.span && kind == other.kind;
}

std::string Expr::to_text() const {
  std::string out;
  fmt(out);
  return out;
}

Expr make_literal(Literal value, Span span) { return Expr(Expr::Kind(std::move(value)), span); }

Expr make_variable(Identifier name) {
  Span s = name.span;
  return Expr(Expr::Kind(Variable{std::move(name)}), s);
}

Expr make_binary(BinaryOp op, Expr left, Expr right) {
  Span s{std::min(left.span.start, right.span.start), std::max(left.span.end, right.span.end)};
  return Expr(Expr::Kind(BinaryExpr{box(std::move(left)), box(std::move(right)), op}), s);
}

Expr make_unary(UnaryOp op, Expr operand, Span op_span) {
  Span s{op_span.start, operand.span.end};
  return Expr(Expr::Kind(UnaryExpr{box(std::move(operand)), op}), s);
}

}  // namespace tavrin
