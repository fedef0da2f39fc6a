// Parser primitives, the query frame, the statement loop, the clause
// dispatcher and the reading clauses MATCH, RETURN, WITH and UNWIND.
#include "query/parser/lexer.h"
#include "query/parser/parser_impl.h"

namespace tavrin {

// Turns query text into a Statement: the text is tokenized in full, then one Parser walks the
// token list with a single cursor, position_. The first failure travels up as a Diagnostic through
// the returned results, so a partial tree is not handed out. Functions that build tree nodes pass
// their height to finish, which records it in height_; a caller must read height_ before its next
// parse call overwrites it. The query frame reads branches, a branch reads clauses until ";",
// UNION or the end, and parse_clause picks the clause function from the current token without
// consuming it.
ParseResult<Statement> parse_query(std::string_view text) {
  auto tokens = Lexer::tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  Parser parser(*tokens, text);
  return parser.parse_query();
}

// The label-copy budget is a base plus a share per token, capped at kMaxLabelTestCopyNodes. Tying
// it to the token count keeps a short query from growing into a huge tree when label_test copies
// its operand.
Parser::Parser(const TokenList& tokens, std::string_view text)
    : tokens_(tokens.tokens),
      text_(text),
      end_offset_(text.size()),
      label_copy_budget_(std::min<uint64_t>(
          kMaxLabelTestCopyNodes,
          kLabelTestCopyNodesBase + kLabelTestCopyNodesPerToken * tokens.tokens.size())) {}

// ---- diagnostics ----

Diagnostic Parser::error(DiagnosticKind kind, std::string message, Span span) const {
  // The hint starts empty; callers that have one set it on the finished diagnostic, as
  // expect_with_context and expect_identifier do.
  return Diagnostic{std::move(message), std::nullopt, span, kind};
}

// Describes the mismatch at the cursor without moving it. At a token the kind is UnexpectedToken
// with that token's span; past the last token it is UnexpectedEof with an empty span at the end of
// the text.
Diagnostic Parser::expected_error(std::string_view expected) const {
  if (const Token* t = current()) {
    return error(DiagnosticKind::UnexpectedToken,
                 fill(diag_text::kExpectedFound, {expected, token_kind_name(t->kind)}), t->span);
  }
  return error(DiagnosticKind::UnexpectedEof,
               fill(diag_text::kExpectedFound, {expected, diag_text::kEofFound}), end_span());
}

Diagnostic Parser::nesting_error() const {
  return error(DiagnosticKind::RecursionLimit,
               fill(diag_text::kExpressionNesting, {dec(kMaxExpressionNesting)}), current_span());
}

// The span is that of the token at the cursor, so loops that check the depth before consuming an
// operator make the message point at that operator.
Diagnostic Parser::depth_error() const {
  return error(DiagnosticKind::RecursionLimit,
               fill(diag_text::kSyntaxTreeDepth, {dec(kMaxSyntaxTreeDepth)}), current_span());
}

// An empty span just after the last consumed token, or at 0 when nothing was consumed.
// parse_primary needs it because parse_map_literal returns the entries without the position of the
// closing brace.
Span Parser::previous_end_span() const {
  uint64_t end = position_ > 0 ? tokens_[position_ - 1].span.end : 0;
  return Span{end, end};
}

// ---- primitives ----

const Token* Parser::next_token() {
  if (position_ >= tokens_.size()) return nullptr;
  // The pointer goes into the token list, which the parser does not change, so it stays usable
  // after the cursor has moved on. parse_primary relies on this when it reads `t` after advancing.
  return &tokens_[position_++];
}

const Token* Parser::accept(TokenKind kind) {
  if (!at(kind)) return nullptr;
  return &tokens_[position_++];
}

// Returns a copy of the token. On a mismatch the cursor stays put, so the diagnostic describes the
// offending token.
ParseResult<Token> Parser::expect(TokenKind kind) {
  if (at(kind)) return tokens_[position_++];
  return std::unexpected(expected_error(token_kind_name(kind)));
}

ParseResult<Token> Parser::expect_with_context(TokenKind kind, std::string_view context) {
  auto r = expect(kind);
  if (!r) r.error().hint = fill(diag_text::kWhileParsing, {context});
  return r;
}

bool Parser::at_word(std::string_view word) const {
  const Token* t = current();
  // Only the PlainIdentifier kind matches, so a backtick-quoted name is not mistaken for a
  // contextual word such as IF or RAW.
  return t && t->kind == TokenKind::PlainIdentifier && ascii_iequals(t->text, word);
}

bool Parser::peek_is_word(size_t ahead, std::string_view word) const {
  const Token* t = peek(ahead);
  return t && t->kind == TokenKind::PlainIdentifier && ascii_iequals(t->text, word);
}

bool Parser::is_name_token(const Token* t) { return t && is_identifier(t->kind); }

ParseResult<Span> Parser::expect_word(std::string_view word) {
  if (at_word(word)) return tokens_[position_++].span;
  return std::unexpected(expected_error(word));
}

// Takes the token before looking at it, so unlike expect the cursor has moved even when this
// fails. The error spans therefore come from `t`, not from current_span().
ParseResult<Identifier> Parser::expect_identifier() {
  const Token* t = next_token();
  if (t == nullptr) {
    return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                 std::string(diag_text::kExpectedIdentifierEof), end_span()));
  }
  if (is_identifier(t->kind)) {
    // The name is copied into its own string because the Statement must not point into the query
    // text.
    return Identifier{std::string(t->text), t->span, t->kind == TokenKind::QuotedIdentifier};
  }
  // Tested before the general message so that a keyword used as a name gets its own diagnostic
  // kind and a hint.
  if (is_reserved_word(t->kind)) {
    auto name = token_kind_name(t->kind);
    Diagnostic d =
        error(DiagnosticKind::ReservedKeyword, fill(diag_text::kReservedKeyword, {name}), t->span);
    d.hint = fill(diag_text::kReservedKeywordHint, {name});
    return std::unexpected(std::move(d));
  }
  return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                               fill(diag_text::kExpectedIdentifier, {token_kind_name(t->kind)}),
                               t->span));
}

ParseResult<std::optional<Identifier>> Parser::parse_ddl_name() {
  const Token* t = current();
  // IF and FOR are left unread because they open the next part of the command: with no name given,
  // IF remains for parse_if_not_exists.
  if (t && t->kind == TokenKind::PlainIdentifier && !ascii_iequals(t->text, "if") &&
      !ascii_iequals(t->text, "for")) {
    TRY_ASSIGN(Identifier id, expect_identifier());
    return std::optional<Identifier>(std::move(id));
  }
  return std::optional<Identifier>();
}

ParseResult<bool> Parser::parse_if_not_exists() {
  // IF and EXISTS are matched as plain words while NOT is a keyword token, hence the different
  // calls. Once IF is consumed the other two words are mandatory.
  if (!at_word("if")) return false;
  next_token();
  TRY(expect_with_context(TokenKind::KwNot, diag_text::kCtxIfNotExists));
  TRY(expect_word("EXISTS"));
  return true;
}

ParseResult<Identifier> Parser::parse_label_target() {
  TRY(expect(TokenKind::LParen));
  // The variable name must be present but is dropped; only the label is returned.
  TRY(expect_identifier());
  TRY(expect(TokenKind::Colon));
  TRY_ASSIGN(Identifier label, expect_identifier());
  TRY(expect(TokenKind::RParen));
  return label;
}

ParseResult<Identifier> Parser::parse_property_target() {
  TRY(expect_identifier());
  TRY(expect(TokenKind::Dot));
  return expect_identifier();
}

// ---- the query frame ----

ParseResult<Statement> Parser::parse_query() {
  Statement st;
  // Starts at the first token, so full_span takes in an EXPLAIN prefix but not leading blanks.
  // st.span covers the first branch alone.
  uint64_t full_start = tokens_.empty() ? 0 : tokens_.front().span.start;
  const Token* first = current();
  // EXPLAIN is an ordinary identifier to the lexer, so it is recognised here by its text, and not
  // when "(" follows it.
  if (first && first->kind == TokenKind::PlainIdentifier && ascii_iequals(first->text, "explain") &&
      !peek_is(1, TokenKind::LParen)) {
    next_token();
    st.explain = true;
    // RAW is looked for before VERBOSE, so the order is fixed: in "EXPLAIN VERBOSE RAW ..." the
    // word RAW is left over and parse_clause rejects it.
    if (at_word("raw")) {
      next_token();
      st.explain_raw = true;
    }
    if (at_word("verbose")) {
      next_token();
      st.explain_verbose = true;
    }
  }
  TRY_ASSIGN(const UnionChain chain, parse_union_chain(st, &Parser::parse_statement));
  // A branch swallows its trailing semicolons, so what remains is text after the end of the
  // statement. "RETURN 1; RETURN 2" stops here, at the second RETURN.
  if (const Token* t = current()) {
    return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                 fill(diag_text::kExpectedEndOfInput, {token_kind_name(t->kind)}),
                                 t->span));
  }
  st.full_span = Span{full_start, chain.end};
  return finish(std::move(st), chain.height + 1);
}

// The branch reader is passed as a member pointer so the same loop can serve different kinds of
// branch. The reader must leave the height of its branch in height_, which is read right after
// each call.
ParseResult<Parser::UnionChain> Parser::parse_union_chain(Statement& st,
                                                          ParseResult<Branch> (Parser::*branch)()) {
  TRY_ASSIGN(Branch first, (this->*branch)());
  UnionChain chain{height_, first.span.end};
  st.clauses = std::move(first.clauses);
  st.span = first.span;
  while (const Token* u = accept(TokenKind::KwUnion)) {
    UnionPart part;
    part.union_start = u->span.start;
    part.all = accept(TokenKind::KwAll) != nullptr;
    TRY_ASSIGN(Branch b, (this->*branch)());
    chain.height = std::max(chain.height, height_);
    part.clauses = std::move(b.clauses);
    part.span = b.span;
    // Moves on with each branch, whereas st.span stays at the first one; the caller builds the
    // span of the whole chain from this value.
    chain.end = b.span.end;
    st.unions.push_back(std::move(part));
  }
  return chain;
}

ParseResult<Parser::Branch> Parser::parse_statement() {
  // Kept for the error below, which needs a position even when there is no clause to take one
  // from.
  uint64_t start = current() ? current()->span.start : end_offset_;
  Branch branch;
  uint32_t height = 0;
  // UNION is left unconsumed for parse_union_chain, and the semicolon for the loop further down.
  while (current() && !at(TokenKind::Semicolon) && !at(TokenKind::KwUnion)) {
    TRY_ASSIGN(Clause clause, parse_clause());
    height = std::max(height, height_);
    branch.clauses.push_back(std::move(clause));
  }
  // Reached for a lone ";" and for a UNION with nothing after it. Past this check clauses.back()
  // is valid.
  if (branch.clauses.empty()) {
    return std::unexpected(
        error(DiagnosticKind::UnexpectedEof, std::string(diag_text::kNoClauses), {start, start}));
  }
  // Accepts a run of semicolons. They stay outside the branch span, which ends with the last
  // clause.
  while (accept(TokenKind::Semicolon)) {
  }
  branch.span = Span{start, branch.clauses.back().span().end};
  return finish(std::move(branch), height + 1);
}

ParseResult<Clause> Parser::parse_clause() {
  const Token* t = current();
  if (t == nullptr) {
    return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                 std::string(diag_text::kExpectedClauseEof), end_span()));
  }
  switch (t->kind) {
    case TokenKind::KwMatch: {
      TRY_ASSIGN(MatchClause m, parse_match(false));
      // parse_match returns a bare MatchClause because parse_exists_subquery uses it as well, so
      // the Clause wrapper and its extra level are added here.
      return finish(Clause{std::move(m)}, height_ + 1);
    }
    case TokenKind::KwOptional: {
      uint64_t start = t->span.start;
      next_token();
      if (!at(TokenKind::KwMatch)) {
        return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                     std::string(diag_text::kMatchAfterOptional), current_span()));
      }
      TRY_ASSIGN(MatchClause m, parse_match(true));
      // parse_match starts its span at MATCH; this moves it back to cover OPTIONAL.
      m.span.start = start;
      return finish(Clause{std::move(m)}, height_ + 1);
    }
    case TokenKind::KwReturn:
      return parse_return();
    case TokenKind::KwWith:
      return parse_with();
    case TokenKind::KwUnwind:
      return parse_unwind();
    case TokenKind::KwCreate:
      // INDEX, VECTOR, FULLTEXT and CONSTRAINT are plain words, so one token of lookahead
      // separates schema commands from a CREATE of data.
      if (peek_is_word(1, "INDEX")) return parse_create_index();
      if (peek_is_word(1, "VECTOR")) return parse_create_vector_index();
      if (peek_is_word(1, "FULLTEXT")) return parse_create_fulltext_index();
      if (peek_is_word(1, "CONSTRAINT")) return parse_create_constraint();
      return parse_create();
    case TokenKind::KwMerge:
      return parse_merge();
    case TokenKind::KwSet:
      return parse_set();
    case TokenKind::KwDelete:
    case TokenKind::KwDetach:
      return parse_delete();
    case TokenKind::KwRemove:
      return parse_remove();
    // These clause names are not keyword tokens and are matched by text only where a clause may
    // start. Any other identifier falls through to the error at the end.
    case TokenKind::PlainIdentifier:
      if (ascii_iequals(t->text, "SHOW")) return parse_show();
      if (ascii_iequals(t->text, "DROP")) return parse_drop_index();
      if (ascii_iequals(t->text, "CALL")) {
        return peek_is(1, TokenKind::LBrace) ? parse_call_subquery() : parse_call_procedure();
      }
      if (ascii_iequals(t->text, "FOREACH")) return parse_foreach();
      break;
    default:
      break;
  }
  return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                               fill(diag_text::kExpectedClause, {token_kind_name(t->kind)}),
                               t->span));
}

// ---- reading clauses ----

ParseResult<MatchClause> Parser::parse_match(bool optional) {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwMatch));
  MatchClause match;
  match.optional = optional;
  uint32_t height = 0;
  // The body runs before the test, so at least one pattern is required and patterns.back() below
  // is valid. After a comma another pattern must follow.
  do {
    TRY_ASSIGN(PathPattern p, parse_path_pattern());
    height = std::max(height, height_);
    match.patterns.push_back(std::move(p));
  } while (accept(TokenKind::Comma));
  uint64_t end = match.patterns.back().span.end;
  if (accept(TokenKind::KwWhere)) {
    TRY_ASSIGN(Expr cond, parse_expression());
    height = std::max(height, height_);
    end = cond.span.end;
    match.where_ = std::move(cond);
  }
  match.span = Span{kw.span.start, end};
  return finish(std::move(match), height + 1);
}

ParseResult<ProjectionItem> Parser::parse_projection_item() {
  TRY_ASSIGN(Expr e, parse_expression());
  uint32_t height = height_;
  ProjectionItem item;
  // The span is copied before the expression is moved into the item.
  item.span = e.span;
  item.expression = std::move(e);
  if (accept(TokenKind::KwAs)) {
    TRY_ASSIGN(Identifier alias, expect_identifier());
    item.span.end = alias.span.end;
    item.alias = std::move(alias);
  }
  return finish(std::move(item), height + 1);
}

ParseResult<SortItem> Parser::parse_sort_item() {
  TRY_ASSIGN(Expr e, parse_expression());
  uint32_t height = height_;
  SortItem item;
  item.span = e.span;
  item.expression = std::move(e);
  // Ascending is the default, so ASC only lengthens the span and sets no flag.
  if (const Token* t = accept(TokenKind::KwAsc)) {
    item.span.end = t->span.end;
  } else if (const Token* d = accept(TokenKind::KwDesc)) {
    item.descending = true;
    item.span.end = d->span.end;
  }
  return finish(std::move(item), height + 1);
}

// ORDER BY, SKIP and LIMIT; extends the projection's span to the last part.
ParseResult<bool> Parser::parse_projection_tail(Projection& p) {
  // The three parts have a fixed order. In "LIMIT 5 SKIP 2" the SKIP is left unread and then fails
  // in parse_clause.
  uint32_t height = 0;
  if (accept(TokenKind::KwOrder)) {
    TRY(expect(TokenKind::KwBy));
    do {
      TRY_ASSIGN(SortItem s, parse_sort_item());
      height = std::max(height, height_);
      p.span.end = s.span.end;
      p.order_by.push_back(std::move(s));
    } while (accept(TokenKind::Comma));
  }
  if (accept(TokenKind::KwSkip)) {
    TRY_ASSIGN(Expr e, parse_expression());
    height = std::max(height, height_);
    p.span.end = e.span.end;
    p.skip = std::move(e);
  }
  if (accept(TokenKind::KwLimit)) {
    TRY_ASSIGN(Expr e, parse_expression());
    height = std::max(height, height_);
    p.span.end = e.span.end;
    p.limit = std::move(e);
  }
  // Reports the tallest part without adding a level, as the tail is no node of its own; with no
  // part present it is 0.
  return finish(true, height);
}

// DISTINCT, the items and the tail, after the RETURN / WITH keyword.
ParseResult<bool> Parser::parse_projection_into(Projection& p) {
  p.distinct = accept(TokenKind::KwDistinct) != nullptr;
  uint32_t height = 0;
  do {
    TRY_ASSIGN(ProjectionItem item, parse_projection_item());
    height = std::max(height, height_);
    p.span.end = item.span.end;
    p.items.push_back(std::move(item));
  } while (accept(TokenKind::Comma));
  TRY(parse_projection_tail(p));
  // height_ now belongs to the tail and `height` to the items, so the taller one counts, plus a
  // level for the projection.
  return finish(true, std::max(height, height_) + 1);
}

ParseResult<Clause> Parser::parse_return() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwReturn));
  ReturnClause ret;
  ret.projection.span = kw.span;
  TRY(parse_projection_into(ret.projection));
  // Each layer adds one level. For "RETURN 1" the literal is 1, the item 2, the projection 3 and
  // the clause 4; the branch makes it 5 and the Statement 6.
  return finish(Clause{std::move(ret)}, height_ + 1);
}

ParseResult<Clause> Parser::parse_with() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwWith));
  WithClause with;
  with.projection.span = kw.span;
  TRY(parse_projection_into(with.projection));
  // Saved now because parsing the WHERE condition overwrites height_.
  uint32_t height = height_;
  if (accept(TokenKind::KwWhere)) {
    TRY_ASSIGN(Expr cond, parse_expression());
    height = std::max(height, height_);
    // The WHERE follows the whole tail and is counted in the projection's span, although the
    // condition is stored in the clause.
    with.projection.span.end = cond.span.end;
    with.where_ = std::move(cond);
  }
  return finish(Clause{std::move(with)}, height + 1);
}

ParseResult<Clause> Parser::parse_unwind() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwUnwind));
  TRY_ASSIGN(Expr list, parse_expression());
  uint32_t height = height_;
  // AS and the variable are mandatory here, unlike the alias of a projection item.
  TRY(expect(TokenKind::KwAs));
  TRY_ASSIGN(Identifier var, expect_identifier());
  Span span{kw.span.start, var.span.end};
  return finish(Clause{UnwindClause{std::move(list), std::move(var), span}}, height + 1);
}

}  // namespace tavrin
