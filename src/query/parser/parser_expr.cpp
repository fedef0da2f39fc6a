// Expression parsing: precedence climbing over binding powers, primaries and
// their postfix operators.
#include "query/parser/ast_walk.h"
#include "query/parser/parser_impl.h"

namespace tavrin {
namespace {

// Builds expression trees by precedence climbing: parse_expression_bp reads one operand, then
// folds infix operators onto it for as long as they bind tightly enough. Operands come from
// parse_primary, which chooses by the first token and hands most results to parse_postfix for
// property access, label tests, indexes and slices. Nested expressions and right operands re-enter
// through guarded, while loops that deepen the tree without recursion compare their running height
// with kMaxSyntaxTreeDepth. That height is kept in a local, because each nested parse overwrites
// height_, and is passed to finish at the end.
struct Infix {
  uint32_t left;   // left binding power
  uint32_t right;  // power of the right operand
};

// Above every left power in the table, so unary minus binds tighter than "*": -a * b is (-a) * b.
// Only "^", which is taken at any level, still joins the operand: -a ^ b is -(a ^ b).
constexpr uint32_t kNegatePower = 13;
// Equal to the left power of the comparisons and above that of AND, so NOT a = b is NOT (a = b),
// while NOT a AND b is (NOT a) AND b.
constexpr uint32_t kNotPower = 7;

// Binding powers of the infix operators; false for any other token.
bool infix_power(TokenKind kind, Infix* out) {
  // Higher numbers bind tighter. Except for "^", the right power is one above the left, which
  // groups equal operators to the left: in 1 - 2 - 3 the right operand is read at 10, the second
  // minus has 9 and stops it, giving (1 - 2) - 3. `out` is not written when the result is false.
  switch (kind) {
    case TokenKind::KwOr:
      *out = {1, 2};
      return true;
    case TokenKind::KwXor:
      *out = {3, 4};
      return true;
    case TokenKind::KwAnd:
      *out = {5, 6};
      return true;
    // All comparisons and tests share one level and there is no special chaining: a = b = c is (a
    // = b) = c.
    case TokenKind::Eq:
    case TokenKind::NotEq:
    case TokenKind::Lt:
    case TokenKind::Gt:
    case TokenKind::Le:
    case TokenKind::Ge:
    case TokenKind::RegexMatch:
    case TokenKind::KwIn:
    case TokenKind::KwIs:
    case TokenKind::KwStarts:
    case TokenKind::KwEnds:
    case TokenKind::KwContains:
      *out = {7, 8};
      return true;
    case TokenKind::Plus:
    case TokenKind::Minus:
      *out = {9, 10};
      return true;
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::Percent:
      *out = {11, 12};
      return true;
    // The left power is not consulted, since parse_expression_bp exempts this token from the
    // comparison. With 13 on the right, 2 ^ 3 ^ 2 groups as 2 ^ (3 ^ 2), and in 2 ^ 3 * 4 the "*"
    // at 11 ends the right operand, giving (2 ^ 3) * 4.
    case TokenKind::Caret:
      *out = {0, 13};
      return true;  // taken at any level
    default:
      return false;
  }
}

BinaryOp binary_op(TokenKind kind) {
  switch (kind) {
    case TokenKind::KwOr:
      return BinaryOp::Or;
    case TokenKind::KwXor:
      return BinaryOp::Xor;
    case TokenKind::KwAnd:
      return BinaryOp::And;
    case TokenKind::Eq:
      return BinaryOp::Equal;
    case TokenKind::NotEq:
      return BinaryOp::NotEqual;
    case TokenKind::Lt:
      return BinaryOp::Less;
    case TokenKind::Gt:
      return BinaryOp::Greater;
    case TokenKind::Le:
      return BinaryOp::LessEqual;
    case TokenKind::Ge:
      return BinaryOp::GreaterEqual;
    case TokenKind::RegexMatch:
      return BinaryOp::RegexMatch;
    case TokenKind::Plus:
      return BinaryOp::Add;
    case TokenKind::Minus:
      return BinaryOp::Subtract;
    case TokenKind::Star:
      return BinaryOp::Multiply;
    case TokenKind::Slash:
      return BinaryOp::Divide;
    case TokenKind::Percent:
      return BinaryOp::Modulo;
    // Caret ends up here, but so would any token not listed. A new infix operator that should
    // become a BinaryExpr needs a case above, or it turns into Power.
    default:
      return BinaryOp::Power;
  }
}

// Takes the outer bounds of both operands. A parenthesized operand keeps the span of its inside,
// so outer parentheses are not covered.
Span cover_operands(const Expr& a, const Expr& b) {
  return Span{std::min(a.span.start, b.span.start), std::max(a.span.end, b.span.end)};
}

// Number of nodes of `e`, counting at most `limit` (then returns limit + 1).
uint64_t count_nodes(const Expr& e, uint64_t limit) {
  uint64_t n = 0;
  // An explicit stack instead of recursion keeps call depth constant on deep trees, and stopping
  // just past `limit` bounds the work. With a limit of 0 the root alone already exceeds it and 1
  // is returned.
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    if (++n > limit) return n;
    for_each_child_expr(*x, [&](const Expr& c) { stack.push_back(&c); });
  }
  return n;
}

}  // namespace

// A minimum power of 0 admits every infix operator, so precedence starts afresh inside
// parentheses, arguments and list items.
ParseResult<Expr> Parser::parse_expression() {
  return guarded([&] { return parse_expression_bp(0); });
}

// Prefix operators and right operands recurse through here, so chains such as "- - - a" or a ^ b ^
// c go through the same guard as parentheses.
ParseResult<Expr> Parser::parse_guarded_expression_bp(uint32_t min_bp) {
  return guarded([&] { return parse_expression_bp(min_bp); });
}

// Reads a prefix operator or a primary, then extends it with the operators whose left power is at
// least min_bp. A weaker operator is left unread for the caller's loop: in a * b + c, the operand
// b is read at 12, "+" has 9, and the outer call then builds (a * b) + c.
ParseResult<Expr> Parser::parse_expression_bp(uint32_t min_bp) {
  Expr left;
  uint32_t height;
  if (at(TokenKind::Minus) || at(TokenKind::KwNot)) {
    Token op = *next_token();
    bool negate = op.kind == TokenKind::Minus;
    TRY_ASSIGN(Expr operand, parse_guarded_expression_bp(negate ? kNegatePower : kNotPower));
    // The operand's height is read at once and one level added for the unary node. The loop below
    // then continues with the caller's min_bp, not with the power of the prefix.
    height = height_ + 1;
    left = make_unary(negate ? UnaryOp::Negate : UnaryOp::Not, std::move(operand), op.span);
  } else {
    TRY_ASSIGN(left, parse_primary());
    height = height_;
  }
  while (const Token* t = current()) {
    Infix power;
    if (!infix_power(t->kind, &power)) break;
    if (t->kind != TokenKind::Caret && power.left < min_bp) break;
    // Any operator adds at least one level above `left`. Checking before it is consumed stops long
    // chains such as a + b + c, which grow in this loop without recursion.
    if (height + 1 > kMaxSyntaxTreeDepth) return std::unexpected(depth_error());
    Token op = *next_token();
    // IS [NOT] NULL has no right operand, so it wraps `left` directly and goes round the loop
    // again. The span is taken before `left` is moved into its box.
    if (op.kind == TokenKind::KwIs) {
      bool negated = accept(TokenKind::KwNot) != nullptr;
      TRY_ASSIGN(Token null_token, expect(TokenKind::Null));
      Span span{left.span.start, null_token.span.end};
      left = Expr(Expr::Kind(IsNullExpr{box(std::move(left)), negated}), span);
      height += 1;
      continue;
    }
    // These operators are two tokens long; WITH has to be consumed here or the operand parse would
    // start on it.
    if (op.kind == TokenKind::KwStarts || op.kind == TokenKind::KwEnds) {
      TRY(expect(TokenKind::KwWith));
    }
    TRY_ASSIGN(Expr right, parse_guarded_expression_bp(power.right));
    // height_ now describes the right operand, while `height` still holds the left one. For a + b
    // + c the value goes 1, 2, 3.
    height = std::max(height, height_) + 1;
    // The check above knew only the left side; a tall right operand can still pass the limit.
    if (height > kMaxSyntaxTreeDepth) return std::unexpected(depth_error());
    Span span = cover_operands(left, right);
    switch (op.kind) {
      case TokenKind::KwIn:
        left = Expr(Expr::Kind(InExpr{box(std::move(left)), box(std::move(right))}), span);
        break;
      case TokenKind::KwStarts:
      case TokenKind::KwEnds:
      case TokenKind::KwContains: {
        StringOp sop = op.kind == TokenKind::KwStarts ? StringOp::StartsWith
                       : op.kind == TokenKind::KwEnds ? StringOp::EndsWith
                                                      : StringOp::Contains;
        left = Expr(Expr::Kind(StringMatchExpr{box(std::move(left)), box(std::move(right)), sop}),
                    span);
        break;
      }
      default:
        left = Expr(
            Expr::Kind(BinaryExpr{box(std::move(left)), box(std::move(right)), binary_op(op.kind)}),
            span);
        break;
    }
  }
  return finish(std::move(left), height);
}

// Chooses by the first token. Leaves have height 1 and go straight to parse_postfix; compound
// forms take their height from height_ and reach it at the end of the function.
ParseResult<Expr> Parser::parse_primary() {
  const Token* t = current();
  if (t == nullptr) {
    return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                 std::string(diag_text::kExpectedExpressionEof), end_span()));
  }
  Expr e;
  uint32_t height = 1;
  switch (t->kind) {
    case TokenKind::IntegerLiteral:
      next_token();
      return parse_postfix(make_literal(Literal::integer(t->integer), t->span), 1);
    case TokenKind::FloatLiteral:
      next_token();
      return parse_postfix(make_literal(Literal::floating(t->number), t->span), 1);
    case TokenKind::StringLiteral:
      next_token();
      return parse_postfix(make_literal(Literal::string(std::string(t->text)), t->span), 1);
    case TokenKind::True:
    case TokenKind::False:
      next_token();
      return parse_postfix(make_literal(Literal::boolean(t->kind == TokenKind::True), t->span), 1);
    case TokenKind::Null:
      next_token();
      return parse_postfix(make_literal(Literal::null(), t->span), 1);
    case TokenKind::Parameter:
      next_token();
      return parse_postfix(Expr(Expr::Kind(Parameter{std::string(t->text)}), t->span), 1);
    case TokenKind::PlainIdentifier:
    case TokenKind::QuotedIdentifier: {
      TRY_ASSIGN(e, parse_name_expression());
      height = height_;
      break;
    }
    // ALL is a keyword, needed for UNION ALL, so all(x IN ...) arrives here and not in
    // parse_name_expression.
    case TokenKind::KwAll: {
      if (!peek_is(1, TokenKind::LParen)) {
        return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                     fill(diag_text::kExpectedExpression, {"ALL"}), t->span));
      }
      Span all_span = t->span;
      next_token();
      // The cursor already stands on "(", so places 1 and 2 ahead are the variable and IN. Without
      // them the error points at the word ALL.
      if (!(is_name_token(peek(1)) && peek_is(2, TokenKind::KwIn))) {
        return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                     std::string(diag_text::kAllNotQuantifier), all_span));
      }
      TRY_ASSIGN(e, parse_list_quantifier(QuantifierKind::All, all_span));
      height = height_;
      break;
    }
    case TokenKind::KwCase: {
      TRY_ASSIGN(e, parse_case());
      height = height_;
      break;
    }
    // Lets "RETURN *" pass as an ordinary projection item. Whether a star makes sense in its place
    // is not checked here.
    case TokenKind::Star:
      next_token();
      return parse_postfix(Expr(Expr::Kind(StarExpr{}), t->span), 1);
    case TokenKind::LParen: {
      TRY_ASSIGN(e, parse_parenthesized_or_pattern());
      height = height_;
      break;
    }
    case TokenKind::LBracket: {
      TRY_ASSIGN(e, parse_bracket());
      height = height_;
      break;
    }
    case TokenKind::LBrace: {
      uint64_t start = t->span.start;
      TRY_ASSIGN(std::vector<MapEntry> entries, parse_map_literal());
      height = height_;
      // The height is used unchanged, as parse_map_literal has already counted the map's own
      // level.
      e = Expr(Expr::Kind(MapExpr{std::move(entries)}), Span{start, previous_end_span().end});
      break;
    }
    default:
      return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                   fill(diag_text::kExpectedExpression, {token_kind_name(t->kind)}),
                                   t->span));
  }
  return parse_postfix(std::move(e), height);
}

// Applies postfix operators from left to right, each new node taking the previous `base` as its
// child, so a[0].b reads property b of the indexed value. Since this loop does not recurse, it
// must check the tree depth itself.
ParseResult<Expr> Parser::parse_postfix(Expr&& base, uint32_t height) {
  while (true) {
    if (at(TokenKind::Dot)) {
      if (height + 1 > kMaxSyntaxTreeDepth) return std::unexpected(depth_error());
      next_token();
      TRY_ASSIGN(Identifier key, expect_identifier());
      // Computed first, because the next statement moves both `key` and `base`.
      Span span{base.span.start, key.span.end};
      base = Expr(Expr::Kind(box(PropertyAccess{std::move(key), std::move(base), span})), span);
      height += 1;
    } else if (at(TokenKind::Colon)) {
      TRY_ASSIGN(LabelList labels, parse_label_list(false));
      // label_test does its own depth check and may add several levels, so the height is reloaded
      // from height_ and not just incremented.
      TRY_ASSIGN(base, label_test(std::move(base), height, labels));
      height = height_;
    } else if (at(TokenKind::LBracket)) {
      if (height + 1 > kMaxSyntaxTreeDepth) return std::unexpected(depth_error());
      next_token();
      // Height of the taller bound; stays 0 for [..], which has neither.
      uint32_t inner = 0;
      std::optional<Expr> lower;
      if (!at(TokenKind::DotDot)) {
        TRY_ASSIGN(Expr lo, parse_expression());
        inner = height_;
        lower = std::move(lo);
      }
      // If the first test saw "..", the cursor has not moved and this one sees it too. The index
      // branch therefore runs only after a lower expression was read, and `*lower` is set.
      if (!at(TokenKind::DotDot)) {
        TRY_ASSIGN(Token close, expect(TokenKind::RBracket));
        Span span{base.span.start, close.span.end};
        base = Expr(Expr::Kind(IndexExpr{box(std::move(base)), box(std::move(*lower))}), span);
      } else {
        next_token();
        std::optional<Expr> upper;
        // The upper bound may be missing, so xs[1..] and xs[..] are both slices.
        if (!at(TokenKind::RBracket)) {
          TRY_ASSIGN(Expr hi, parse_expression());
          inner = std::max(inner, height_);
          upper = std::move(hi);
        }
        TRY_ASSIGN(Token close, expect(TokenKind::RBracket));
        Span span{base.span.start, close.span.end};
        base = Expr(Expr::Kind(box(SliceExpr{std::move(base), std::move(lower), std::move(upper)})),
                    span);
      }
      // A bound can be taller than the base, so the limit is tested again after both are known.
      height = std::max(height, inner) + 1;
      if (height > kMaxSyntaxTreeDepth) return std::unexpected(depth_error());
    } else {
      break;
    }
  }
  return finish(std::move(base), height);
}

// e:A:B becomes (__label_eq(e, 'A') AND __label_eq(e, 'B')), each call with its
// own copy of e.
ParseResult<Expr> Parser::label_test(Expr base, uint32_t base_height, const LabelList& labels) {
  // `labels` must hold at least one entry, as n - 1 is used below.
  const size_t n = labels.labels.size();
  // Each label beyond the first adds one AND level over a call on a copy.
  const uint64_t final_height = uint64_t{base_height} + (n > 1 ? n : 1);
  // Checked before anything is built. A base of height 1 with three labels gives calls of height 2
  // and two AND levels on top, 4 in all, which equals 1 + 3.
  if (final_height > kMaxSyntaxTreeDepth) {
    // Finds the first label that does not fit, for the error position. With a limit of 10 and a
    // base of height 8, labels 0 and 1 reach 9 and 10, so index 2 is reported. The clamps keep the
    // index within the list.
    size_t at =
        std::min<size_t>(n - 1, kMaxSyntaxTreeDepth - std::min(base_height, kMaxSyntaxTreeDepth));
    return std::unexpected(error(DiagnosticKind::RecursionLimit,
                                 fill(diag_text::kSyntaxTreeDepth, {dec(kMaxSyntaxTreeDepth)}),
                                 labels.labels[at].span));
  }
  if (n > 1) {
    uint64_t budget = label_copy_budget_ - label_copy_nodes_;
    // Only n - 1 copies are needed because the last call takes the original. With 100 nodes left
    // and four labels each copy may have 33; a base of 30 nodes then spends 90. Spending at most
    // what is left keeps the subtraction above from wrapping.
    uint64_t per_copy_limit = budget / (n - 1);
    uint64_t nodes = count_nodes(base, per_copy_limit);
    if (nodes > per_copy_limit) {
      // Points at the second label, the first one that makes a copy necessary.
      return std::unexpected(error(DiagnosticKind::UnsupportedFeature,
                                   fill(diag_text::kLabelTestTooLarge, {dec(label_copy_budget_)}),
                                   labels.labels[1].span));
    }
    // The count runs over the whole parse, so many small label tests draw on the same budget as
    // one large test.
    label_copy_nodes_ += nodes * (n - 1);
  }
  // Saved now because the last round of the loop moves `base` away.
  const uint64_t start = base.span.start;
  Expr result;
  uint32_t height = 0;
  for (size_t i = 0; i < n; ++i) {
    const Identifier& label = labels.labels[i];
    uint32_t call_height = base_height + 1;
    // The first call stands alone; each later one puts an AND over the taller of the chain so far
    // and the new call.
    uint32_t next_height = i == 0 ? call_height : std::max(height, call_height) + 1;
    FunctionCall call;
    call.name.push_back(Identifier{"__label_eq", label.span, false});
    call.name_span = label.span;
    // Copies for every label but the last, which takes the original. Moving any earlier would
    // leave later calls with an emptied operand.
    call.args.push_back(i + 1 == n ? std::move(base) : base);
    call.args.push_back(make_literal(Literal::string(label.name), label.span));
    Expr call_expr(Expr::Kind(std::move(call)), Span{start, label.span.end});
    result = i == 0 ? std::move(call_expr)
                    : make_binary(BinaryOp::And, std::move(result), std::move(call_expr));
    height = next_height;
  }
  return finish(std::move(result), height);
}

ParseResult<Expr> Parser::parse_name_expression() {
  const Token* t = current();
  // Only "(" or "{" right after the word makes it an EXISTS test; otherwise it is read as an
  // ordinary name.
  if (ascii_iequals(t->text, "exists")) {
    if (peek_is(1, TokenKind::LParen)) {
      Span name_span = t->span;
      next_token();
      return parse_exists_pattern(name_span);
    }
    if (peek_is(1, TokenKind::LBrace)) {
      Span name_span = t->span;
      next_token();
      return parse_exists_subquery(name_span);
    }
  }
  std::vector<Identifier> parts;
  TRY_ASSIGN(Identifier first, expect_identifier());
  parts.push_back(std::move(first));
  // Reads the whole dotted name before deciding what it is: a.b.c( is a call of a qualified
  // function, a.b.c without "(" is a property chain.
  while (at(TokenKind::Dot)) {
    // Each part may become one tree level, so the tree limit also bounds the number of parts.
    if (parts.size() >= kMaxSyntaxTreeDepth) return std::unexpected(depth_error());
    next_token();
    TRY_ASSIGN(Identifier part, expect_identifier());
    parts.push_back(std::move(part));
  }
  if (parts.size() == 1) {
    const std::string& name = parts[0].name;
    // The special forms are told from calls by three tokens: any(x IN ... is a quantifier and
    // reduce(acc = ... a reduction, while any(x) stays a plain function call.
    if (at(TokenKind::LParen) && is_name_token(peek(1))) {
      if (peek_is(2, TokenKind::KwIn)) {
        static constexpr std::pair<std::string_view, QuantifierKind> kQuantifiers[] = {
            {"all", QuantifierKind::All},
            {"any", QuantifierKind::Any},
            {"none", QuantifierKind::None},
            {"single", QuantifierKind::Single}};
        for (const auto& [word, kind] : kQuantifiers) {
          if (ascii_iequals(name, word)) return parse_list_quantifier(kind, parts[0].span);
        }
      }
      if (peek_is(2, TokenKind::Eq) && ascii_iequals(name, "reduce"))
        return parse_reduce(parts[0].span);
    }
  }
  if (at(TokenKind::LParen)) return parse_function_call(std::move(parts));
  Expr e = make_variable(std::move(parts[0]));
  uint32_t height = 1;
  // Builds from the inside out: a.b.c becomes access c over access b over variable a, with height
  // 3.
  for (size_t i = 1; i < parts.size(); ++i) {
    Span span{e.span.start, parts[i].span.end};
    e = Expr(Expr::Kind(box(PropertyAccess{std::move(parts[i]), std::move(e), span})), span);
    ++height;
  }
  return finish(std::move(e), height);
}

ParseResult<Expr> Parser::parse_function_call(std::vector<Identifier> name) {
  FunctionCall call;
  // Read before the name parts are moved into the call on the next line.
  call.name_span = Span{name.front().span.start, name.back().span.end};
  call.name = std::move(name);
  TRY(expect(TokenKind::LParen));
  call.distinct = accept(TokenKind::KwDistinct) != nullptr;
  uint32_t height = 0;
  if (at(TokenKind::RParen)) {
    // no arguments
  } else if (at(TokenKind::Star) && peek_is(1, TokenKind::RParen)) {
    call.args.push_back(Expr(Expr::Kind(StarExpr{}), next_token()->span));
    height = 1;
  } else {
    do {
      TRY_ASSIGN(Expr arg, parse_expression());
      height = std::max(height, height_);
      call.args.push_back(std::move(arg));
    } while (accept(TokenKind::Comma));
  }
  TRY_ASSIGN(Token close, expect_with_context(TokenKind::RParen, diag_text::kCtxFunctionArgs));
  Span span{call.name_span.start, close.span.end};
  // A call without arguments has height 1, since `height` is still 0.
  return finish(Expr(Expr::Kind(std::move(call)), span), height + 1);
}

// Entered with the cursor on "(", the name being consumed already; name_span lets the node's span
// include it.
ParseResult<Expr> Parser::parse_list_quantifier(QuantifierKind kind, Span name_span) {
  TRY(expect(TokenKind::LParen));
  TRY_ASSIGN(Identifier var, expect_identifier());
  TRY(expect(TokenKind::KwIn));
  // IN was consumed above, so it is not taken for the infix operator. The list expression ends at
  // WHERE, which infix_power does not know.
  TRY_ASSIGN(Expr list, parse_expression());
  uint32_t height = height_;
  TRY(expect_with_context(TokenKind::KwWhere, diag_text::kCtxQuantifierWhere));
  TRY_ASSIGN(Expr predicate, parse_expression());
  height = std::max(height, height_);
  TRY_ASSIGN(Token close, expect_with_context(TokenKind::RParen, diag_text::kCtxQuantifier));
  Span span{name_span.start, close.span.end};
  ListQuantifier q{std::move(var), std::move(list), std::move(predicate), span, kind};
  // Counts two levels above the tallest child, where a function call counts one: any(x IN xs WHERE
  // true) has height 3. The other forms that end in + 2 follow the same rule.
  return finish(Expr(Expr::Kind(box(std::move(q))), span), height + 2);
}

// Reads (acc = init, var IN list | body). The "=" is consumed as punctuation and not as a
// comparison; the comma and the pipe end their expressions because neither is an infix operator.
ParseResult<Expr> Parser::parse_reduce(Span name_span) {
  TRY(expect(TokenKind::LParen));
  TRY_ASSIGN(Identifier acc, expect_identifier());
  TRY(expect(TokenKind::Eq));
  TRY_ASSIGN(Expr init, parse_expression());
  uint32_t height = height_;
  TRY(expect_with_context(TokenKind::Comma, diag_text::kCtxReduce));
  TRY_ASSIGN(Identifier var, expect_identifier());
  TRY(expect(TokenKind::KwIn));
  TRY_ASSIGN(Expr list, parse_expression());
  height = std::max(height, height_);
  TRY(expect_with_context(TokenKind::Pipe, diag_text::kCtxReduce));
  TRY_ASSIGN(Expr body, parse_expression());
  height = std::max(height, height_);
  TRY_ASSIGN(Token close, expect_with_context(TokenKind::RParen, diag_text::kCtxReduce));
  Span span{name_span.start, close.span.end};
  ReduceExpr r{std::move(acc),  std::move(var),  std::move(init),
               std::move(list), std::move(body), span};
  return finish(Expr(Expr::Kind(box(std::move(r))), span), height + 2);
}

ParseResult<Expr> Parser::parse_case() {
  Token case_token = *next_token();
  CaseExpr c;
  uint32_t height = 0;
  // An expression before the first WHEN is the operand of the simple form; without it c.operand
  // stays unset.
  if (!at(TokenKind::KwWhen)) {
    TRY_ASSIGN(Expr operand, parse_expression());
    height = height_;
    c.operand = std::move(operand);
  }
  while (const Token* w = accept(TokenKind::KwWhen)) {
    uint64_t start = w->span.start;
    TRY_ASSIGN(Expr cond, parse_expression());
    height = std::max(height, height_);
    TRY(expect(TokenKind::KwThen));
    TRY_ASSIGN(Expr result, parse_expression());
    height = std::max(height, height_);
    Span span{start, result.span.end};
    c.branches.push_back(CaseBranch{std::move(cond), std::move(result), span});
  }
  // "CASE x END" reaches this point, and the error marks the CASE keyword. The branches are kept
  // in source order.
  if (c.branches.empty()) {
    return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                 std::string(diag_text::kCaseWithoutWhen), case_token.span));
  }
  // ELSE is optional; without it c.otherwise stays unset and the parser adds no default value.
  if (accept(TokenKind::KwElse)) {
    TRY_ASSIGN(Expr otherwise, parse_expression());
    height = std::max(height, height_);
    c.otherwise = std::move(otherwise);
  }
  TRY_ASSIGN(Token end, expect_with_context(TokenKind::KwEnd, diag_text::kCtxCase));
  Span span{case_token.span.start, end.span.end};
  return finish(Expr(Expr::Kind(box(std::move(c))), span), height + 2);
}

// At "(": whether a pattern starts here. A "-" after "(name)" or "()" starts a
// relationship only when the token after it continues one ("[", "->", or a
// second "-" before a node); otherwise "(a) - 1" is arithmetic. "(exists {"
// is a node only when a property map follows.
bool Parser::paren_starts_pattern() const {
  // Pure lookahead: place 0 is the "(" itself and the cursor does not move, so either reading can
  // still start from it.
  const Token* t1 = peek(1);
  const Token* t2 = peek(2);
  if (!t1) return false;
  auto is = [](const Token* t, TokenKind k) { return t && t->kind == k; };
  auto relationship_at = [&](size_t k) {
    const Token* t = peek(k);
    if (is(t, TokenKind::LeftArrow)) return true;
    if (!is(t, TokenKind::Minus)) return false;
    const Token* next = peek(k + 1);
    if (is(next, TokenKind::LBracket) || is(next, TokenKind::Arrow)) return true;
    // For "(a)--(b)" both minus signs and the "(" must be there; "(a) - -1" has a literal in third
    // place and stays arithmetic.
    return is(next, TokenKind::Minus) && is(peek(k + 2), TokenKind::LParen);
  };
  if (is(t1, TokenKind::Colon)) return true;
  if (is_name_token(t1)) {
    // "(n:Person)" is thus read as a pattern, whereas n:Person without parentheses becomes a label
    // test in parse_postfix.
    if (is(t2, TokenKind::Colon)) return true;
    if (is(t2, TokenKind::LBrace)) {
      // "(exists {" opens an EXISTS subquery unless a property map follows:
      // "{}" or "{key: ...".
      if (t1->kind == TokenKind::PlainIdentifier && ascii_iequals(t1->text, "exists")) {
        // Place 2 is the "{", so place 3 is "}" for an empty map, and place 4 is the colon after a
        // first key.
        return is(peek(3), TokenKind::RBrace) || is(peek(4), TokenKind::Colon);
      }
      return true;
    }
    // The possible relationship starts right after ")", which is place 3 for "(a)" and place 2 for
    // "()" below.
    if (is(t2, TokenKind::RParen)) return relationship_at(3);
    return false;
  }
  if (is(t1, TokenKind::RParen)) return relationship_at(2);
  return false;
}

ParseResult<Expr> Parser::parse_parenthesized_or_pattern() {
  // The cursor is still on "(", where parse_pattern_part has to begin.
  if (paren_starts_pattern()) {
    TRY_ASSIGN(PatternPart part, parse_pattern_part());
    Span span = part.span;
    return finish(Expr(Expr::Kind(PatternPredicate{box(std::move(part))}), span), height_ + 1);
  }
  next_token();
  TRY_ASSIGN(Expr inner, parse_expression());
  uint32_t height = height_;
  TRY(expect(TokenKind::RParen));
  // Parentheses leave no node: the inner tree is returned with its own span and height, and
  // grouping shows only in the shape of the tree.
  return finish(std::move(inner), height);
}

ParseResult<Expr> Parser::parse_exists_pattern(Span name_span) {
  TRY(expect(TokenKind::LParen));
  TRY_ASSIGN(PatternPart part, parse_pattern_part());
  uint32_t height = height_;
  TRY_ASSIGN(Token close, expect(TokenKind::RParen));
  Span span{name_span.start, close.span.end};
  // The same node kind as for a bare pattern in parse_parenthesized_or_pattern, but the span also
  // covers the word and its parentheses.
  return finish(Expr(Expr::Kind(PatternPredicate{box(std::move(part))}), span), height + 1);
}

ParseResult<Expr> Parser::parse_exists_subquery(Span name_span) {
  TRY(expect(TokenKind::LBrace));
  MatchClause body;
  uint32_t height = 0;
  // The body is either a full MATCH clause or just patterns with an optional WHERE; both end up as
  // one MatchClause.
  if (at(TokenKind::KwMatch)) {
    TRY_ASSIGN(body, parse_match(false));
    height = height_;
  } else {
    uint64_t start = current_span().start;
    do {
      TRY_ASSIGN(PathPattern p, parse_path_pattern());
      height = std::max(height, height_);
      body.patterns.push_back(std::move(p));
    } while (accept(TokenKind::Comma));
    uint64_t end = body.patterns.back().span.end;
    if (accept(TokenKind::KwWhere)) {
      TRY_ASSIGN(Expr cond, parse_expression());
      height = std::max(height, height_);
      end = cond.span.end;
      body.where_ = std::move(cond);
    }
    body.span = Span{start, end};
    // parse_match has already counted the level of its clause; this branch builds the clause by
    // hand and must add it itself.
    height += 1;
  }
  TRY_ASSIGN(Token close, expect(TokenKind::RBrace));
  Span span{name_span.start, close.span.end};
  return finish(Expr(Expr::Kind(ExistsSubquery{box(std::move(body))}), span), height + 1);
}

ParseResult<Expr> Parser::parse_bracket() {
  Token open = *next_token();
  if (at(TokenKind::LParen)) {
    TRY_ASSIGN(PatternPart part, parse_pattern_part());
    uint32_t height = height_;
    std::optional<Expr> predicate;
    if (accept(TokenKind::KwWhere)) {
      TRY_ASSIGN(Expr p, parse_expression());
      height = std::max(height, height_);
      predicate = std::move(p);
    }
    // The pipe and the projection are mandatory in this form, unlike in the list comprehension
    // below.
    TRY(expect(TokenKind::Pipe));
    TRY_ASSIGN(Expr projection, parse_expression());
    height = std::max(height, height_);
    TRY_ASSIGN(Token close, expect(TokenKind::RBracket));
    Span span{open.span.start, close.span.end};
    PatternComprehension pc{std::move(part), std::nullopt, std::move(projection),
                            std::move(predicate), span};
    return finish(Expr(Expr::Kind(box(std::move(pc))), span), height + 2);
  }
  // A name followed by IN opens a comprehension, so [x IN xs] is one without predicate or
  // projection and not a list holding an IN test.
  if (is_name_token(current()) && peek_is(1, TokenKind::KwIn)) {
    TRY_ASSIGN(Identifier var, expect_identifier());
    TRY(expect(TokenKind::KwIn));
    TRY_ASSIGN(Expr list, parse_expression());
    uint32_t height = height_;
    std::optional<Expr> predicate;
    std::optional<Expr> projection;
    if (accept(TokenKind::KwWhere)) {
      TRY_ASSIGN(Expr p, parse_expression());
      height = std::max(height, height_);
      predicate = std::move(p);
    }
    if (accept(TokenKind::Pipe)) {
      TRY_ASSIGN(Expr p, parse_expression());
      height = std::max(height, height_);
      projection = std::move(p);
    }
    TRY_ASSIGN(Token close, expect(TokenKind::RBracket));
    Span span{open.span.start, close.span.end};
    ListComprehension lc{std::move(var), std::move(list), std::move(predicate),
                         std::move(projection), span};
    return finish(Expr(Expr::Kind(box(std::move(lc))), span), height + 2);
  }
  ListExpr list;
  uint32_t height = 0;
  // Allows an empty list, which gets height 1. After a comma another item is required, so [1,]
  // fails in parse_primary.
  if (!at(TokenKind::RBracket)) {
    do {
      TRY_ASSIGN(Expr item, parse_expression());
      height = std::max(height, height_);
      list.items.push_back(std::move(item));
    } while (accept(TokenKind::Comma));
  }
  TRY_ASSIGN(Token close, expect_with_context(TokenKind::RBracket, diag_text::kCtxListLiteral));
  Span span{open.span.start, close.span.end};
  return finish(Expr(Expr::Kind(std::move(list)), span), height + 1);
}

ParseResult<std::vector<MapEntry>> Parser::parse_map_literal() {
  TRY(expect(TokenKind::LBrace));
  std::vector<MapEntry> entries;
  uint32_t height = 0;
  if (!at(TokenKind::RBrace)) {
    do {
      // Keys are identifiers, so a string literal as key is an error. Entries keep source order,
      // and repeated keys are not looked for here.
      TRY_ASSIGN(Identifier key, expect_identifier());
      TRY(expect(TokenKind::Colon));
      TRY_ASSIGN(Expr value, parse_expression());
      height = std::max(height, height_);
      entries.push_back(MapEntry{std::move(key), std::move(value)});
    } while (accept(TokenKind::Comma));
  }
  TRY(expect_with_context(TokenKind::RBrace, diag_text::kCtxMapLiteral));
  // Adds the level of the map node, so {} has height 1 although only the entries are returned.
  return finish(std::move(entries), height + 1);
}

}  // namespace tavrin
