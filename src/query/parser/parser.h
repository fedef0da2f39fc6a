// The Cypher parser: hand-written recursive descent over the lexer's tokens,
// precedence climbing for operators. It stops at the first error and returns
// exactly one Diagnostic; no recovery.
//
// Entry point: parse_query(text). A Parser is made for one query and dropped
// with it; it keeps nothing between queries and is not shared across threads.
//
// Limits (diagnostic.h): expressions nest at most kMaxExpressionNesting
// levels, FOREACH bodies and CALL subqueries at most kMaxClauseNesting, and
// every returned tree is at most kMaxSyntaxTreeDepth levels deep, counting
// left-deep chains (a + b + ..., a AND b AND ..., n:A:B:..., a.b.c...) as
// well as nesting; past them the parse fails with RecursionLimit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/diagnostic.h"
#include "query/parser/token.h"

namespace tavrin {

// Tokenizes and parses one whole query: EXPLAIN [RAW] [VERBOSE], the first
// branch, UNION [ALL] branches, and the end-of-input check. The Statement
// owns everything it holds (it does not point into `text`).
ParseResult<Statement> parse_query(std::string_view text);

// Maps "cosine", "dot", "euclidean" in any ASCII case; nothing otherwise.
std::optional<VectorMetric> metric_from_name(std::string_view text);

class Parser {
 public:
  // `tokens` and `text` must outlive the parser.
  Parser(const TokenList& tokens, std::string_view text);

  // The query-level frame over the whole token list (see parse_query).
  ParseResult<Statement> parse_query();

  // ---- primitives ----
  // The current token, or null at the end of the list.
  const Token* current() const {
    return position_ < tokens_.size() ? &tokens_[position_] : nullptr;
  }
  // The token `ahead` places after the current one, or null.
  const Token* peek(size_t ahead) const {
    return position_ + ahead < tokens_.size() ? &tokens_[position_ + ahead] : nullptr;
  }
  // Returns the current token and advances; null (no move) at the end.
  const Token* next_token();
  // Consumes and returns the current token if it has `kind`; else null.
  const Token* accept(TokenKind kind);
  // Consumes a token of `kind` or fails with "expected `{}`, found `{}`".
  ParseResult<Token> expect(TokenKind kind);
  // As expect; a failure carries the hint "while parsing {context}".
  ParseResult<Token> expect_with_context(TokenKind kind, std::string_view context);
  // Consumes a PlainIdentifier equal to `word` under ASCII case folding.
  ParseResult<Span> expect_word(std::string_view word);
  // Reads a name; keywords fail with ReservedKeyword unless backtick-quoted.
  ParseResult<Identifier> expect_identifier();
  // An optional schema-command name: a PlainIdentifier other than IF / FOR.
  ParseResult<std::optional<Identifier>> parse_ddl_name();
  // IF NOT EXISTS; false (nothing consumed) when the word IF is absent.
  ParseResult<bool> parse_if_not_exists();
  // "(" name ":" label ")": returns the label.
  ParseResult<Identifier> parse_label_target();
  // name "." key: returns the key.
  ParseResult<Identifier> parse_property_target();

  // ---- statements and clauses ----
  struct Branch {
    std::vector<Clause> clauses;
    Span span;
  };
  // The tallest branch of a UNION chain and where its last branch ends.
  struct UnionChain {
    uint32_t height = 0;
    uint64_t end = 0;
  };
  // A branch read by `branch`, then every UNION [ALL] branch after it, into
  // the clauses, span and unions of `st`.
  ParseResult<UnionChain> parse_union_chain(Statement& st, ParseResult<Branch> (Parser::*branch)());
  ParseResult<Branch> parse_statement();
  ParseResult<Clause> parse_clause();
  ParseResult<MatchClause> parse_match(bool optional);
  ParseResult<Clause> parse_return();
  ParseResult<Clause> parse_with();
  ParseResult<Clause> parse_unwind();
  ParseResult<Clause> parse_create();
  ParseResult<Clause> parse_merge();
  ParseResult<Clause> parse_set();
  ParseResult<Clause> parse_remove();
  ParseResult<Clause> parse_delete();
  ParseResult<std::vector<SetItem>> parse_set_items();
  ParseResult<SetItem> parse_set_item();
  ParseResult<RemoveItem> parse_remove_item();
  ParseResult<Clause> parse_foreach();
  ParseResult<Clause> parse_call_procedure();
  ParseResult<std::vector<YieldItem>> parse_yield_items();
  ParseResult<YieldItem> parse_yield_item();
  ParseResult<Clause> parse_call_subquery();
  ParseResult<Branch> parse_subquery_body();

  // ---- schema commands ----
  ParseResult<Clause> parse_create_vector_index();
  ParseResult<Clause> parse_create_fulltext_index();
  // DROP [VECTOR | FULLTEXT] INDEX name [IF EXISTS]
  ParseResult<Clause> parse_drop_index();
  ParseResult<Clause> parse_create_constraint();
  ParseResult<Clause> parse_create_index();
  ParseResult<Clause> parse_show();

  // ---- expressions ----
  ParseResult<Expr> parse_expression();
  ParseResult<Expr> parse_expression_bp(uint32_t min_bp);
  ParseResult<Expr> parse_primary();
  ParseResult<ProjectionItem> parse_projection_item();
  ParseResult<SortItem> parse_sort_item();
  // ORDER BY / SKIP / LIMIT into `projection`.
  ParseResult<bool> parse_projection_tail(Projection& projection);
  ParseResult<std::vector<MapEntry>> parse_map_literal();

  // ---- patterns ----
  ParseResult<PathPattern> parse_path_pattern();
  ParseResult<PatternPart> parse_pattern_part();
  ParseResult<NodePattern> parse_node_pattern();
  struct LabelList {
    std::vector<Identifier> labels;
    bool any_of = false;
  };
  ParseResult<LabelList> parse_label_list(bool allow_pipe);
  ParseResult<PatternProperties> parse_pattern_properties();
  struct HopBound {
    std::optional<uint32_t> literal;
    std::optional<std::string> parameter;
  };
  ParseResult<HopBound> parse_hop_bound();

 private:
  // Diagnostics.
  Span end_span() const { return Span{end_offset_, end_offset_}; }
  Span current_span() const { return current() ? current()->span : end_span(); }
  Span previous_end_span() const;
  Diagnostic error(DiagnosticKind kind, std::string message, Span span) const;
  Diagnostic expected_error(std::string_view expected) const;
  Diagnostic nesting_error() const;
  Diagnostic depth_error() const;
  bool at(TokenKind kind) const { return current() && current()->kind == kind; }
  bool at_word(std::string_view word) const;
  bool peek_is(size_t ahead, TokenKind kind) const {
    const Token* t = peek(ahead);
    return t && t->kind == kind;
  }
  bool peek_is_word(size_t ahead, std::string_view word) const;
  static bool is_name_token(const Token* t);

  // Expression helpers.
  template <class F>
  auto guarded(F&& parse) -> decltype(parse());
  ParseResult<Expr> parse_guarded_expression_bp(uint32_t min_bp);
  ParseResult<Expr> parse_postfix(Expr&& base, uint32_t height);
  ParseResult<Expr> parse_name_expression();
  ParseResult<Expr> parse_function_call(std::vector<Identifier> name);
  ParseResult<Expr> parse_list_quantifier(QuantifierKind kind, Span name_span);
  ParseResult<Expr> parse_reduce(Span name_span);
  ParseResult<Expr> parse_case();
  ParseResult<Expr> parse_bracket();
  ParseResult<Expr> parse_parenthesized_or_pattern();
  ParseResult<Expr> parse_exists_pattern(Span name_span);
  ParseResult<Expr> parse_exists_subquery(Span name_span);
  ParseResult<Expr> label_test(Expr base, uint32_t base_height, const LabelList& labels);
  bool paren_starts_pattern() const;
  ParseResult<bool> parse_projection_into(Projection& projection);

  // Schema helpers.
  ParseResult<VectorMetric> parse_metric_token();
  ParseResult<uint32_t> parse_dimension_token();
  struct ForOptions {
    std::optional<VectorMetric> metric;
    std::optional<uint32_t> dimension;
  };
  ParseResult<bool> parse_for_options_map(ForOptions& options);

  // Height of the tree node most recently returned by a parse function; used
  // to bound the depth of the whole tree. `finish` records it.
  template <class T>
  ParseResult<std::decay_t<T>> finish(T&& value, uint32_t height);

  std::span<const Token> tokens_;
  std::string_view text_;
  uint64_t end_offset_ = 0;
  size_t position_ = 0;
  uint32_t depth_ = 0;         // expression nesting
  uint32_t clause_depth_ = 0;  // FOREACH / CALL subquery nesting
  uint32_t height_ = 0;
  uint64_t label_copy_nodes_ = 0;
  uint64_t label_copy_budget_ = 0;
};

}  // namespace tavrin
