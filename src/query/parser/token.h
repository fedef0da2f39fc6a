// Tokens of the Cypher lexer.
//
// Only the 37 keywords below and TRUE, FALSE, NULL become dedicated tokens;
// every other word (CALL, YIELD, FOREACH, SHOW, function names, ...) is a
// PlainIdentifier that the parser recognises by its text.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/span.h"

namespace tavrin {

// The tag order is fixed: it indexes the display-name table.
enum class TokenKind : uint8_t {
  IntegerLiteral = 0,
  FloatLiteral,
  StringLiteral,
  True,
  False,
  Null,
  PlainIdentifier,
  QuotedIdentifier,
  Parameter,
  // Keywords, tags 9 to 45.
  KwMatch,
  KwOptional,
  KwWhere,
  KwReturn,
  KwWith,
  KwOrder,
  KwBy,
  KwAsc,
  KwDesc,
  KwSkip,
  KwLimit,
  KwDistinct,
  KwAs,
  KwUnwind,
  KwCreate,
  KwMerge,
  KwOn,
  KwSet,
  KwDelete,
  KwDetach,
  KwRemove,
  KwUnion,
  KwAll,
  KwAnd,
  KwOr,
  KwXor,
  KwNot,
  KwIn,
  KwIs,
  KwStarts,
  KwEnds,
  KwContains,
  KwCase,
  KwWhen,
  KwThen,
  KwElse,
  KwEnd,
  // Punctuation and operators, tags 46 to 73.
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Caret,
  Eq,
  NotEq,
  Lt,
  Gt,
  Le,
  Ge,
  RegexMatch,
  Dot,
  Comma,
  Semicolon,
  Colon,
  DoubleColon,
  Pipe,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Arrow,
  LeftArrow,
  DotDot,
};

inline constexpr size_t kTokenKindCount = 74;

// Display names, indexed by TokenKind; they appear in diagnostics.
inline constexpr std::string_view kTokenKindNames[kTokenKindCount] = {
    "integer literal",
    "float literal",
    "string literal",
    "TRUE",
    "FALSE",
    "NULL",
    "identifier",
    "identifier",
    "parameter",
    "MATCH",
    "OPTIONAL",
    "WHERE",
    "RETURN",
    "WITH",
    "ORDER",
    "BY",
    "ASC",
    "DESC",
    "SKIP",
    "LIMIT",
    "DISTINCT",
    "AS",
    "UNWIND",
    "CREATE",
    "MERGE",
    "ON",
    "SET",
    "DELETE",
    "DETACH",
    "REMOVE",
    "UNION",
    "ALL",
    "AND",
    "OR",
    "XOR",
    "NOT",
    "IN",
    "IS",
    "STARTS",
    "ENDS",
    "CONTAINS",
    "CASE",
    "WHEN",
    "THEN",
    "ELSE",
    "END",
    "+",
    "-",
    "*",
    "/",
    "%",
    "^",
    "=",
    "<>",
    "<",
    ">",
    "<=",
    ">=",
    "=~",
    ".",
    ",",
    ";",
    ":",
    "::",
    "|",
    "(",
    ")",
    "[",
    "]",
    "{",
    "}",
    "->",
    "<-",
    "..",
};

// The display name of a kind ("identifier", "MATCH", "(", ...).
inline std::string_view token_kind_name(TokenKind kind) {
  return kTokenKindNames[static_cast<size_t>(kind)];
}

// Keyword tokens (tags 9 to 45) and TRUE, FALSE, NULL: never usable as an
// unquoted name.
inline bool is_reserved_word(TokenKind kind) {
  auto t = static_cast<uint8_t>(kind);
  return (t >= static_cast<uint8_t>(TokenKind::KwMatch) &&
          t <= static_cast<uint8_t>(TokenKind::KwEnd)) ||
         kind == TokenKind::True || kind == TokenKind::False || kind == TokenKind::Null;
}

inline bool is_identifier(TokenKind kind) {
  return kind == TokenKind::PlainIdentifier || kind == TokenKind::QuotedIdentifier;
}

// One token. The payload depends on the kind: `integer` for IntegerLiteral,
// `number` for FloatLiteral, `text` for StringLiteral (decoded), the two
// identifier kinds (the name; backticks removed, doubled backticks undone)
// and Parameter (the name without "$"). `text` points into the query text or
// into the TokenList's decoded strings, so it lives as long as both.
struct Token {
  TokenKind kind = TokenKind::Semicolon;
  Span span;
  // Which member is set follows `kind`; the others must not be read.
  union {
    int64_t integer;
    double number;
    std::string_view text;
  };

  Token() : text() {}
};

// The lexer's output: the tokens in source order (no end-of-input token) and
// the storage of the strings that escapes or doubled backticks made differ
// from the query text. Move-only, so `text` views into `decoded` stay valid.
struct TokenList {
  std::vector<Token> tokens;
  std::deque<std::string> decoded;

  TokenList() = default;
  TokenList(TokenList&&) = default;
  TokenList& operator=(TokenList&&) = default;
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;
};

}  // namespace tavrin
