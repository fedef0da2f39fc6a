// The statement printer: a whole Statement as Cypher text in one canonical
// form (expressions fully parenthesised, keywords upper case, single spaces).
// Parsing the printed text gives back the same tree apart from spans, so
// print → parse → print is stable; tests and debugging output rely on it.
#pragma once

#include <string>

#include "query/parser/ast.h"

namespace tavrin {

std::string format_statement(const Statement& statement);
std::string format_clause(const Clause& clause);

}  // namespace tavrin
