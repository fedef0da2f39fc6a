// Lexer: turns the text of one Cypher query into tokens before parsing starts.
// One pass over the bytes; stops at the first malformed input and reports it
// as one Diagnostic (no partial token list). Never aborts, whatever the bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "query/parser/diagnostic.h"
#include "query/parser/token.h"

namespace tavrin {

class Lexer {
 public:
  // All tokens of `text` in source order, without an end-of-input token, or
  // the first diagnostic. Text with no token at all fails with "query is
  // empty". The returned tokens point into `text`, which must outlive them.
  static ParseResult<TokenList> tokenize(std::string_view text);

  // Scans one numeric literal at `start`, which must hold a digit or a "."
  // followed by a digit. Letters after the number end it without error, except
  // an "e"/"E" that begins an exponent without digits.
  static ParseResult<Token> scan_number(std::string_view text, size_t start);
};

}  // namespace tavrin
