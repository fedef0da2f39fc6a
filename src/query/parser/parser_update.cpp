// Updating clauses (CREATE, MERGE, SET, REMOVE, DELETE), FOREACH and the two
// CALL forms.
#include "query/parser/parser_impl.h"

namespace tavrin {
namespace {

// Restores a nesting counter on every return path.
class NestingScope {
 public:
  // Raises the counter at once, so a depth limit has to be tested before the scope is constructed.
  explicit NestingScope(uint32_t& counter) : counter_(counter) { ++counter_; }
  ~NestingScope() { --counter_; }
  // A copy would lower the counter a second time when destroyed, leaving it below the real depth.
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  uint32_t& counter_;
};

}  // namespace

// Reads one or more comma-separated patterns. height_ describes the construct parsed last, so it
// is folded into a local maximum after each pattern, before the next one overwrites it; the clause
// then adds its own level. Patterns of heights 3 and 5 finish the clause at 6.
ParseResult<Clause> Parser::parse_create() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwCreate));
  CreateClause create;
  uint32_t height = 0;
  do {
    TRY_ASSIGN(PathPattern p, parse_path_pattern());
    height = std::max(height, height_);
    create.patterns.push_back(std::move(p));
  } while (accept(TokenKind::Comma));
  create.span = Span{kw.span.start, create.patterns.back().span.end};
  return finish(Clause{std::move(create)}, height + 1);
}

// Parses a single pattern, then any number of ON groups. They may come in either order and may
// repeat: each becomes its own MergeAction, and nothing merges or rejects duplicates.
ParseResult<Clause> Parser::parse_merge() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwMerge));
  MergeClause merge;
  TRY_ASSIGN(merge.pattern, parse_path_pattern());
  uint32_t height = height_;
  // With no ON group the clause ends where its pattern does; each action read moves this offset
  // forward.
  uint64_t end = merge.pattern.span.end;
  while (accept(TokenKind::KwOn)) {
    MergeAction action;
    // current() is null at the end of the input, so a query that stops after ON reaches the error
    // branch instead of dereferencing it.
    const Token* which = current();
    if (which && which->kind == TokenKind::KwMatch) {
      action.on_create = false;
    } else if (which && which->kind == TokenKind::KwCreate) {
      action.on_create = true;
    } else {
      return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                   std::string(diag_text::kMergeAction), current_span()));
    }
    uint64_t start = which->span.start;
    next_token();
    TRY(expect(TokenKind::KwSet));
    TRY_ASSIGN(action.items, parse_set_items());
    height = std::max(height, height_);
    action.span = Span{start, action.items.back().span().end};
    end = action.span.end;
    merge.actions.push_back(std::move(action));
  }
  merge.span = Span{kw.span.start, end};
  return finish(Clause{std::move(merge)}, height + 1);
}

ParseResult<Clause> Parser::parse_set() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwSet));
  SetClause set;
  TRY_ASSIGN(set.items, parse_set_items());
  uint32_t height = height_;
  set.span = Span{kw.span.start, set.items.back().span().end};
  return finish(Clause{std::move(set)}, height + 1);
}

// Shared by parse_set and the ON groups of parse_merge. The list counts as a level of its own: an
// item of height 2 makes the list 3 and the enclosing clause 4.
ParseResult<std::vector<SetItem>> Parser::parse_set_items() {
  std::vector<SetItem> items;
  uint32_t height = 0;
  do {
    TRY_ASSIGN(SetItem item, parse_set_item());
    height = std::max(height, height_);
    items.push_back(std::move(item));
  } while (accept(TokenKind::Comma));
  return finish(std::move(items), height + 1);
}

// Chooses the form from what follows the variable name: "+=", "=", "." or ":". Forms with a value
// stand one level above that value's expression.
ParseResult<SetItem> Parser::parse_set_item() {
  TRY_ASSIGN(Identifier var, expect_identifier());
  const uint64_t start = var.span.start;
  // The operator arrives as two tokens, so both are checked before either is consumed. A lone "+"
  // matches no form and is reported at its own position by the final error.
  if (at(TokenKind::Plus) && peek_is(1, TokenKind::Eq)) {
    next_token();
    next_token();
    TRY_ASSIGN(Expr value, parse_expression());
    Span span{start, value.span.end};
    return finish(SetItem{SetMergeProperties{std::move(var), std::move(value), span}}, height_ + 1);
  }
  if (accept(TokenKind::Eq)) {
    TRY_ASSIGN(Expr value, parse_expression());
    Span span{start, value.span.end};
    return finish(SetItem{SetReplaceProperties{std::move(var), std::move(value), span}},
                  height_ + 1);
  }
  if (accept(TokenKind::Dot)) {
    TRY_ASSIGN(Identifier key, expect_identifier());
    TRY(expect(TokenKind::Eq));
    TRY_ASSIGN(Expr value, parse_expression());
    Span span{start, value.span.end};
    Expr target = make_variable(std::move(var));
    return finish(SetItem{SetProperty{std::move(target), std::move(key), std::move(value), span}},
                  height_ + 1);
  }
  // at() leaves the first colon for the loop to consume, so n:A:B yields labels A and B, and the
  // list holds at least one entry when back() is read.
  if (at(TokenKind::Colon)) {
    SetLabels labels;
    while (accept(TokenKind::Colon)) {
      TRY_ASSIGN(Identifier label, expect_identifier());
      labels.labels.push_back(std::move(label));
    }
    labels.span = Span{start, labels.labels.back().span.end};
    labels.variable = std::move(var);
    // Labels are plain identifiers with no expression below them, hence the fixed height of 1.
    return finish(SetItem{std::move(labels)}, 1);
  }
  return std::unexpected(
      error(DiagnosticKind::UnexpectedToken, std::string(diag_text::kSetItem), current_span()));
}

ParseResult<Clause> Parser::parse_remove() {
  TRY_ASSIGN(Token kw, expect(TokenKind::KwRemove));
  RemoveClause remove;
  do {
    TRY_ASSIGN(RemoveItem item, parse_remove_item());
    remove.items.push_back(std::move(item));
  } while (accept(TokenKind::Comma));
  remove.span = Span{kw.span.start, remove.items.back().span().end};
  // The height is constant because remove items cannot nest: clause, item and the Variable target
  // of a property make three levels. parse_remove_item therefore records no height itself.
  return finish(Clause{std::move(remove)}, 3);
}

// Accepts v.key or v:A:B, told apart by the token after the variable; anything else is an error at
// that token.
ParseResult<RemoveItem> Parser::parse_remove_item() {
  TRY_ASSIGN(Identifier var, expect_identifier());
  const uint64_t start = var.span.start;
  if (at(TokenKind::Colon)) {
    RemoveLabels labels;
    while (accept(TokenKind::Colon)) {
      TRY_ASSIGN(Identifier label, expect_identifier());
      labels.labels.push_back(std::move(label));
    }
    labels.span = Span{start, labels.labels.back().span.end};
    labels.variable = std::move(var);
    return RemoveItem{std::move(labels)};
  }
  if (accept(TokenKind::Dot)) {
    TRY_ASSIGN(Identifier key, expect_identifier());
    Span span{start, key.span.end};
    return RemoveItem{RemoveProperty{make_variable(std::move(var)), std::move(key), span}};
  }
  return std::unexpected(
      error(DiagnosticKind::UnexpectedToken, std::string(diag_text::kRemoveItem), current_span()));
}

ParseResult<Clause> Parser::parse_delete() {
  DeleteClause del;
  // Taken before DETACH is tried, so the span covers that word when it is present.
  uint64_t start = current_span().start;
  if (accept(TokenKind::KwDetach)) del.detach = true;
  TRY(expect(TokenKind::KwDelete));
  uint32_t height = 0;
  do {
    TRY_ASSIGN(Expr e, parse_expression());
    height = std::max(height, height_);
    del.expressions.push_back(std::move(e));
  } while (accept(TokenKind::Comma));
  del.span = Span{start, del.expressions.back().span.end};
  return finish(Clause{std::move(del)}, height + 1);
}

// Parses FOREACH (v IN list | clauses). Body clauses go through parse_clause and may themselves be
// FOREACH or CALL subqueries, so the recursion is bounded by clause_depth_, a counter shared with
// parse_call_subquery.
ParseResult<Clause> Parser::parse_foreach() {
  // Runs before the counter is raised: at depth kMaxClauseNesting one more level is refused,
  // without consuming a token.
  if (clause_depth_ + 1 > kMaxClauseNesting) {
    return std::unexpected(error(DiagnosticKind::RecursionLimit,
                                 fill(diag_text::kClauseNesting, {dec(kMaxClauseNesting)}),
                                 current_span()));
  }
  NestingScope scope(clause_depth_);
  TRY_ASSIGN(Span kw, expect_word("FOREACH"));
  TRY(expect(TokenKind::LParen));
  ForeachClause foreach;
  TRY_ASSIGN(foreach.variable, expect_identifier());
  TRY(expect(TokenKind::KwIn));
  TRY_ASSIGN(foreach.list, parse_expression());
  uint32_t height = height_;
  TRY(expect(TokenKind::Pipe));
  Token close;
  while (true) {
    // Tested on every pass, so a missing ")" is reported as an unterminated FOREACH at the end of
    // the input.
    if (!current()) {
      return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                   std::string(diag_text::kForeachUnterminated), end_span()));
    }
    if (const Token* t = accept(TokenKind::RParen)) {
      close = *t;
      break;
    }
    TRY_ASSIGN(Clause c, parse_clause());
    // Body clauses sit one level deeper than the list expression. A list of height 1 and a body
    // clause of height 4 give max(1, 5), and the clause finishes at 6.
    height = std::max(height, height_ + 1);
    foreach
      .body.push_back(std::move(c));
  }
  foreach
    .span = Span{kw.start, close.span.end};
  // Checked after the closing parenthesis so that the error can span the whole clause.
  if (foreach.body.empty()) {
    return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                 std::string(diag_text::kForeachEmpty), foreach.span));
  }
  return finish(Clause{std::move(foreach)}, height + 1);
}

ParseResult<Clause> Parser::parse_call_procedure() {
  TRY_ASSIGN(Span kw, expect_word("CALL"));
  CallProcedureClause call;
  std::vector<std::string> parts;
  do {
    TRY_ASSIGN(Identifier part, expect_identifier());
    parts.push_back(std::move(part.name));
  } while (accept(TokenKind::Dot));
  // The loop above stores at least one part, so back() is valid. The last part is the procedure
  // name and whatever remains forms the namespace: a.b.c gives name "c" and namespace "a.b", while
  // a bare name leaves namespace_ unset.
  call.name = std::move(parts.back());
  parts.pop_back();
  if (!parts.empty()) {
    std::string ns = std::move(parts.front());
    for (size_t i = 1; i < parts.size(); ++i) {
      ns += '.';
      ns += parts[i];
    }
    call.namespace_ = std::move(ns);
  }
  // Stays 0 when there are no arguments, which makes the clause one level high.
  uint32_t height = 0;
  if (accept(TokenKind::LParen)) {
    if (!at(TokenKind::RParen)) {
      do {
        TRY_ASSIGN(Expr arg, parse_expression());
        height = std::max(height, height_);
        call.args.push_back(std::move(arg));
      } while (accept(TokenKind::Comma));
    }
    TRY(expect(TokenKind::RParen));
  }
  if (at_word("YIELD")) {
    next_token();
    TRY_ASSIGN(call.yields, parse_yield_items());
  }
  // The clause may end at its name, at ")" or at a yield item, so the end comes from the last
  // token consumed.
  call.span = Span{kw.start, previous_end_span().end};
  return finish(Clause{std::move(call)}, height + 1);
}

// Yield items contain only names, so no height is recorded; the caller derives its own from the
// arguments.
ParseResult<std::vector<YieldItem>> Parser::parse_yield_items() {
  std::vector<YieldItem> items;
  do {
    TRY_ASSIGN(YieldItem item, parse_yield_item());
    items.push_back(std::move(item));
  } while (accept(TokenKind::Comma));
  return items;
}

ParseResult<YieldItem> Parser::parse_yield_item() {
  YieldItem item;
  TRY_ASSIGN(item.name, expect_identifier());
  // Starts as the name's span and is stretched over an alias: "score AS s" at offset 0 goes from
  // 0..5 to 0..10.
  item.span = item.name.span;
  if (accept(TokenKind::KwAs)) {
    TRY_ASSIGN(Identifier alias, expect_identifier());
    item.span.end = alias.span.end;
    item.alias = std::move(alias);
  }
  return item;
}

// Applies the same depth limit as parse_foreach, then lets parse_union_chain fill the body, with
// parse_subquery_body as the reader for its branches.
ParseResult<Clause> Parser::parse_call_subquery() {
  if (clause_depth_ + 1 > kMaxClauseNesting) {
    return std::unexpected(error(DiagnosticKind::RecursionLimit,
                                 fill(diag_text::kClauseNesting, {dec(kMaxClauseNesting)}),
                                 current_span()));
  }
  NestingScope scope(clause_depth_);
  TRY_ASSIGN(Span kw, expect_word("CALL"));
  TRY(expect(TokenKind::LBrace));
  Statement body;
  TRY_ASSIGN(const UnionChain chain, parse_union_chain(body, &Parser::parse_subquery_body));
  TRY_ASSIGN(Token close, expect(TokenKind::RBrace));
  // Needs the finished chain: body.span covers the first branch, while chain.end is where the last
  // one stops.
  body.full_span = Span{body.span.start, chain.end};
  Span span{kw.start, close.span.end};
  return finish(Clause{CallSubqueryClause{box(std::move(body)), span}}, chain.height + 2);
}

// Reads clauses up to UNION or "}" and leaves that token unconsumed, for the union chain or for
// the caller's brace check.
ParseResult<Parser::Branch> Parser::parse_subquery_body() {
  uint64_t start = current_span().start;
  Branch branch;
  uint32_t height = 0;
  while (true) {
    if (!current()) {
      return std::unexpected(error(DiagnosticKind::UnexpectedEof,
                                   std::string(diag_text::kSubqueryUnterminated), end_span()));
    }
    if (at(TokenKind::KwUnion) || at(TokenKind::RBrace)) break;
    TRY_ASSIGN(Clause c, parse_clause());
    height = std::max(height, height_);
    branch.clauses.push_back(std::move(c));
  }
  // Also guards the back() call below. The error is an empty span where the branch should begin,
  // so "CALL { }" points at the brace.
  if (branch.clauses.empty()) {
    return std::unexpected(error(DiagnosticKind::UnexpectedToken,
                                 std::string(diag_text::kSubqueryEmpty), Span{start, start}));
  }
  branch.span = Span{start, branch.clauses.back().span().end};
  return finish(std::move(branch), height + 1);
}

}  // namespace tavrin
