// The statement printer: a whole Statement as Cypher text in one canonical
// form (expressions fully parenthesised, keywords upper case, single spaces).
// Parsing the printed text gives back the same tree apart from spans, so
// print → parse → print is stable; tests and debugging output rely on it.
// Every operator is parenthesised, so a tree whose operator chains are longer
// than the expression nesting limit (a + b + ... with more than 127 terms)
// prints text that the parser rejects with RecursionLimit.
#pragma once

#include <string>

#include "query/parser/ast.h"

namespace tavrin {

std::string format_statement(const Statement& statement);
std::string format_clause(const Clause& clause);

}  // namespace tavrin
