#include "query/parser/expr.h"

#include <algorithm>

#include "query/parser/ast_walk.h"

namespace tavrin {
namespace {

bool is_leaf(ExprTag tag) {
  return tag == ExprTag::Literal || tag == ExprTag::Variable || tag == ExprTag::Parameter ||
         tag == ExprTag::Star;
}

// Trees are freed recursively up to kRecursiveDropDepth levels; deeper
// subtrees move to an explicit stack, so no depth overflows the call stack.
constexpr uint32_t kRecursiveDropDepth = 64;

// Leaves every child of `e` childless (a Star) after freeing its subtree;
// subtrees beyond the depth bound are moved to `overflow` instead.
void drop_children(Expr& e, uint32_t depth, std::vector<Expr>& overflow) {
  for_each_child_expr(e, [&](Expr& child) {
    if (is_leaf(child.tag())) return;
    if (depth < kRecursiveDropDepth) {
      drop_children(child, depth + 1, overflow);
      child.kind.emplace<StarExpr>();
    } else {
      overflow.push_back(std::move(child));
    }
  });
}

}  // namespace

Expr::Expr() : kind(std::in_place_type<StarExpr>) {}
Expr::Expr(Kind k, Span s) : kind(std::move(k)), span(s) {}
Expr::Expr(const Expr& other) = default;
Expr::Expr(Expr&& other) noexcept : kind(std::move(other.kind)), span(other.span) {}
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
  }
  return *this;
}

Expr::~Expr() {
  if (is_leaf(tag())) return;
  std::vector<Expr> overflow;
  drop_children(*this, 0, overflow);
  while (!overflow.empty()) {
    Expr e = std::move(overflow.back());
    overflow.pop_back();
    drop_children(e, 0, overflow);
  }
}

bool Expr::operator==(const Expr& other) const { return span == other.span && kind == other.kind; }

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
